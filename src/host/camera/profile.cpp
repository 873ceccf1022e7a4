#include "host/camera/profile.h"

#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "host/text/ks_names.h"
#include "host/text/mftext.h"

namespace host {

namespace {

using nlohmann::json;

// {3E5A1D3C-6B3B-4C09-9D6C-2B7A55C1F0E1}: the plug-in class identifier of the built-in webcam.
constexpr GUID kDefaultPluginClsid = {0x3e5a1d3c, 0x6b3b, 0x4c09, {0x9d, 0x6c, 0x2b, 0x7a, 0x55, 0xc1, 0xf0, 0xe1}};
// {5D2C7CB4-59AA-4D3B-8D2E-4A1F1B0C6E21}: the metadata subtype of the built-in custom stream.
constexpr GUID kDefaultMetadataSubtype = {0x5d2c7cb4, 0x59aa, 0x4d3b, {0x8d, 0x2e, 0x4a, 0x1f, 0x1b, 0x0c, 0x6e, 0x21}};

constexpr DWORD kFrameSourceColor = 1;  // MFFrameSourceTypes_Color

// Video subtypes are FOURCC codes in the Media Foundation base GUID, except the RGB formats,
// which carry a Direct3D format number instead.
GUID FourccGuid(uint32_t code) {
    return GUID{code, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
}
constexpr uint32_t Fourcc(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

struct SubtypeInfo {
    const char* name;
    uint32_t code;
    unsigned rowNumerator;  // bytes per row = width * rowNumerator / rowDenominator; 0: compressed
    unsigned rowDenominator;
    unsigned frameNumerator;  // bytes per frame = row bytes * height * frameNumerator / frameDenominator
    unsigned frameDenominator;
};

constexpr SubtypeInfo kSubtypes[] = {
    {"NV12", Fourcc("NV12"), 1, 1, 3, 2},
    {"YV12", Fourcc("YV12"), 1, 1, 3, 2},
    {"I420", Fourcc("I420"), 1, 1, 3, 2},
    {"IYUV", Fourcc("IYUV"), 1, 1, 3, 2},
    {"P010", Fourcc("P010"), 2, 1, 3, 2},
    {"YUY2", Fourcc("YUY2"), 2, 1, 1, 1},
    {"UYVY", Fourcc("UYVY"), 2, 1, 1, 1},
    {"RGB32", 22, 4, 1, 1, 1},
    {"RGB24", 20, 3, 1, 1, 1},
    {"MJPG", Fourcc("MJPG"), 0, 1, 0, 1},
    {"H264", Fourcc("H264"), 0, 1, 0, 1},
};

const SubtypeInfo* FindSubtype(REFGUID subtype) {
    for (const auto& s : kSubtypes)
        if (IsEqualGUID(subtype, FourccGuid(s.code))) return &s;
    return nullptr;
}

struct NamedGuid {
    const char* name;
    const GUID* guid;
};

const NamedGuid* Categories() {
    static const NamedGuid table[] = {
        {"preview", &PINNAME_VIDEO_PREVIEW},
        {"record", &PINNAME_VIDEO_CAPTURE},
        {"photo", &PINNAME_VIDEO_STILL},
        {"custom", &kCustomStreamCategory},
        {nullptr, nullptr},
    };
    return table;
}

const NamedGuid* ControlSets() {
    static const NamedGuid table[] = {
        {"videoprocamp", &PROPSETID_VIDCAP_VIDEOPROCAMP},
        {"cameracontrol", &PROPSETID_VIDCAP_CAMERACONTROL},
        {"extendedcameracontrol", &KSPROPERTYSETID_ExtendedCameraControl},
        {nullptr, nullptr},
    };
    return table;
}

bool LookupNamed(const NamedGuid* table, std::string_view text, GUID* out, std::string* canonical) {
    for (; table->name; ++table) {
        if (text == table->name) {
            *out = *table->guid;
            *canonical = table->name;
            return true;
        }
    }
    if (auto g = ParseGuid(text)) {
        *out = *g;
        *canonical = GuidText(*g);
        for (const NamedGuid* t = table; t->name; ++t)
            if (IsEqualGUID(*g, *t->guid)) *canonical = t->name;
        return true;
    }
    return false;
}

std::string NameOf(const NamedGuid* table, REFGUID guid) {
    for (; table->name; ++table)
        if (IsEqualGUID(guid, *table->guid)) return table->name;
    return GuidText(guid);
}

TypeSpec MakeType(const char* subtype, UINT32 w, UINT32 h, UINT32 fps, UINT32 sampleSize = 0) {
    TypeSpec t;
    SubtypeFromName(subtype, &t.subtype);
    t.subtypeName = subtype;
    t.width = w;
    t.height = h;
    t.fpsNumerator = fps;
    t.fpsDenominator = 1;
    t.sampleSize = sampleSize ? sampleSize : RawFrameBytes(t.subtype, w, h);
    if (UINT32 row = RawRowBytes(t.subtype, w)) t.stride = INT32(row);
    return t;
}

// ---- Validation ---------------------------------------------------------------------------------

// Thrown inside the parser only; ParseProfile turns it into the error text.
struct ProfileFault {
    std::string field;
    std::string message;
};

[[noreturn]] void Fail(const std::string& field, const std::string& message) { throw ProfileFault{field, message}; }

void CheckKeys(const json& object, const std::string& field, std::initializer_list<const char*> allowed) {
    if (!object.is_object()) Fail(field.empty() ? "(profile)" : field, "must be an object");
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool known = false;
        for (const char* a : allowed) known = known || it.key() == a;
        if (!known) Fail(field.empty() ? it.key() : field + "." + it.key(), "unknown field");
    }
}

std::string Join(const std::string& field, const char* key) { return field.empty() ? key : field + "." + key; }

uint64_t ReadUnsigned(const json& v, const std::string& field, uint64_t max, bool positive) {
    if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0))
        Fail(field, positive ? "must be a positive integer" : "must be a non-negative integer");
    uint64_t n = v.get<uint64_t>();
    if (positive && n == 0) Fail(field, "must be a positive integer");
    if (n > max) Fail(field, "must be at most " + std::to_string(max));
    return n;
}

int64_t ReadSigned(const json& v, const std::string& field, int64_t min, int64_t max) {
    if (!v.is_number_integer()) Fail(field, "must be an integer");
    int64_t n = v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX) ? INT64_MAX : v.get<int64_t>();
    if (n < min || n > max) Fail(field, "must be between " + std::to_string(min) + " and " + std::to_string(max));
    return n;
}

std::string ReadString(const json& v, const std::string& field) {
    if (!v.is_string()) Fail(field, "must be a string");
    return v.get<std::string>();
}

const json& Require(const json& object, const std::string& field, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) Fail(Join(field, key), "is required");
    return *it;
}

TypeSpec ParseType(const json& j, const std::string& field) {
    CheckKeys(j, field, {"subtype", "width", "height", "fps", "sampleSize", "stride"});
    TypeSpec t;
    std::string name = ReadString(Require(j, field, "subtype"), Join(field, "subtype"));
    if (!SubtypeFromName(name, &t.subtype))
        Fail(Join(field, "subtype"), "\"" + name + "\" is neither a known format, a four-character code nor a GUID");
    t.subtypeName = SubtypeName(t.subtype);
    t.width = UINT32(ReadUnsigned(Require(j, field, "width"), Join(field, "width"), 65536, true));
    t.height = UINT32(ReadUnsigned(Require(j, field, "height"), Join(field, "height"), 65536, true));
    if (auto it = j.find("fps"); it != j.end()) {
        const std::string f = Join(field, "fps");
        if (it->is_array()) {
            if (it->size() != 2) Fail(f, "must be a number or [numerator, denominator]");
            t.fpsNumerator = UINT32(ReadUnsigned((*it)[0], f + "[0]", 1000000, true));
            t.fpsDenominator = UINT32(ReadUnsigned((*it)[1], f + "[1]", 1000000, true));
        } else {
            if (it->is_number_float())
                Fail(f, "must be a whole number or [numerator, denominator], for example [30000, 1001] for 29.97");
            t.fpsNumerator = UINT32(ReadUnsigned(*it, f, 1000000, true));
            t.fpsDenominator = 1;
        }
    }
    const UINT32 minFrame = RawFrameBytes(t.subtype, t.width, t.height);
    if (minFrame > kMaxSampleSize)
        Fail(field, "one " + std::to_string(t.width) + "x" + std::to_string(t.height) + " " + t.subtypeName +
                        " frame is larger than the " + std::to_string(kMaxSampleSize >> 20) + " MiB a sample may hold");
    if (auto it = j.find("sampleSize"); it != j.end()) {
        t.sampleSize = UINT32(ReadUnsigned(*it, Join(field, "sampleSize"), kMaxSampleSize, true));
        if (t.sampleSize < minFrame)
            Fail(Join(field, "sampleSize"), std::to_string(t.sampleSize) + " is smaller than one " +
                                                std::to_string(t.width) + "x" + std::to_string(t.height) + " " +
                                                t.subtypeName + " frame (" + std::to_string(minFrame) + " bytes)");
    } else {
        if (minFrame == 0) Fail(Join(field, "sampleSize"), "is required for " + t.subtypeName);
        t.sampleSize = minFrame;
    }
    const UINT32 minRow = RawRowBytes(t.subtype, t.width);
    if (auto it = j.find("stride"); it != j.end()) {
        int64_t s = ReadSigned(*it, Join(field, "stride"), INT32_MIN + 1, INT32_MAX);
        if (s == 0 || uint64_t(s < 0 ? -s : s) < minRow)
            Fail(Join(field, "stride"), std::to_string(s) + " is shorter than one row (" + std::to_string(minRow) +
                                            " bytes)");
        t.stride = INT32(s);
    } else if (minRow) {
        t.stride = INT32(minRow);
    }
    return t;
}

bool SameType(const TypeSpec& a, const TypeSpec& b) {
    return IsEqualGUID(a.subtype, b.subtype) && a.width == b.width && a.height == b.height &&
           uint64_t(a.fpsNumerator) * b.fpsDenominator == uint64_t(b.fpsNumerator) * a.fpsDenominator;
}

StreamSpec ParseStream(const json& j, const std::string& field) {
    CheckKeys(j, field,
              {"id", "category", "streamId", "frameSourceTypes", "pluginClsid", "timestamps", "buffers", "types"});
    StreamSpec s;
    s.id = DWORD(ReadUnsigned(Require(j, field, "id"), Join(field, "id"), UINT32_MAX, false));
    std::string category = ReadString(Require(j, field, "category"), Join(field, "category"));
    if (!LookupNamed(Categories(), category, &s.category, &s.categoryName))
        Fail(Join(field, "category"), "\"" + category + "\" is not preview, record, photo, custom or a GUID");
    if (auto it = j.find("streamId"); it != j.end())
        s.streamIdAttribute = UINT32(ReadUnsigned(*it, Join(field, "streamId"), UINT32_MAX, false));
    if (auto it = j.find("frameSourceTypes"); it != j.end())
        s.frameSourceTypes = UINT32(ReadUnsigned(*it, Join(field, "frameSourceTypes"), UINT32_MAX, false));
    if (auto it = j.find("pluginClsid"); it != j.end()) {
        std::string text = ReadString(*it, Join(field, "pluginClsid"));
        auto g = ParseGuid(text);
        if (!g) Fail(Join(field, "pluginClsid"), "\"" + text + "\" is not a GUID");
        if (IsEqualGUID(*g, GUID_NULL)) Fail(Join(field, "pluginClsid"), "must not be the null GUID");
        s.pluginClsid = *g;
    }
    if (auto it = j.find("timestamps"); it != j.end()) {
        if (!it->is_boolean()) Fail(Join(field, "timestamps"), "must be true or false");
        s.timestamps = it->get<bool>();
    }
    if (auto it = j.find("buffers"); it != j.end())
        s.buffers = UINT32(ReadUnsigned(*it, Join(field, "buffers"), kMaxBuffers, true));
    const json& types = Require(j, field, "types");
    const std::string tf = Join(field, "types");
    if (!types.is_array()) Fail(tf, "must be an array");
    if (types.empty()) Fail(tf, "must name at least one media type");
    for (size_t i = 0; i < types.size(); ++i) {
        const std::string f = tf + "[" + std::to_string(i) + "]";
        TypeSpec t = ParseType(types[i], f);
        for (size_t k = 0; k < s.types.size(); ++k)
            if (SameType(t, s.types[k])) Fail(f, "repeats " + tf + "[" + std::to_string(k) + "]");
        s.types.push_back(std::move(t));
    }
    return s;
}

std::string DefaultControlName(REFGUID set, const std::string& setName, ULONG id) {
    if (const char* standard = StandardControlName(set, id)) return standard;
    return setName + "." + std::to_string(id);
}

ControlSpec ParseControl(const json& j, const std::string& field) {
    CheckKeys(j, field, {"set", "id", "name", "value", "default", "min", "max"});
    ControlSpec c;
    std::string set = ReadString(Require(j, field, "set"), Join(field, "set"));
    if (!LookupNamed(ControlSets(), set, &c.set, &c.setName))
        Fail(Join(field, "set"), "\"" + set + "\" is not videoprocamp, cameracontrol, extendedcameracontrol or a GUID");
    c.id = ULONG(ReadUnsigned(Require(j, field, "id"), Join(field, "id"), UINT32_MAX, false));
    c.min = LONG(ReadSigned(Require(j, field, "min"), Join(field, "min"), INT32_MIN, INT32_MAX));
    c.max = LONG(ReadSigned(Require(j, field, "max"), Join(field, "max"), INT32_MIN, INT32_MAX));
    c.value = LONG(ReadSigned(Require(j, field, "value"), Join(field, "value"), INT32_MIN, INT32_MAX));
    if (c.min > c.max) Fail(Join(field, "min"), "is greater than max");
    if (c.value < c.min || c.value > c.max) Fail(Join(field, "value"), "lies outside [min, max]");
    if (auto it = j.find("default"); it != j.end()) {
        c.defaultValue = LONG(ReadSigned(*it, Join(field, "default"), INT32_MIN, INT32_MAX));
        if (*c.defaultValue < c.min || *c.defaultValue > c.max) Fail(Join(field, "default"), "lies outside [min, max]");
    }
    if (auto it = j.find("name"); it != j.end()) {
        c.name = ReadString(*it, Join(field, "name"));
        if (c.name.empty() || c.name.find_first_of(" =") != std::string::npos)
            Fail(Join(field, "name"), "must be a word without blanks or '='");
    } else {
        c.name = DefaultControlName(c.set, c.setName, c.id);
    }
    return c;
}

CameraProfile ParseRoot(const json& root) {
    CheckKeys(root, "", {"name", "symbolicLink", "streams", "controls"});
    CameraProfile p;
    if (auto it = root.find("name"); it != root.end()) p.name = ReadString(*it, "name");
    if (auto it = root.find("symbolicLink"); it != root.end()) p.symbolicLink = ReadString(*it, "symbolicLink");
    const json& streams = Require(root, "", "streams");
    if (!streams.is_array()) Fail("streams", "must be an array");
    if (streams.empty()) Fail("streams", "must name at least one stream");
    std::set<DWORD> ids;
    std::set<UINT32> streamIds;
    for (size_t i = 0; i < streams.size(); ++i) {
        const std::string f = "streams[" + std::to_string(i) + "]";
        StreamSpec s = ParseStream(streams[i], f);
        if (!ids.insert(s.id).second) Fail(f + ".id", "stream id " + std::to_string(s.id) + " is used twice");
        if (s.streamIdAttribute && !streamIds.insert(*s.streamIdAttribute).second)
            Fail(f + ".streamId", std::to_string(*s.streamIdAttribute) + " is used by another stream");
        p.streams.push_back(std::move(s));
    }
    if (auto it = root.find("controls"); it != root.end()) {
        if (!it->is_array()) Fail("controls", "must be an array");
        for (size_t i = 0; i < it->size(); ++i) {
            const std::string f = "controls[" + std::to_string(i) + "]";
            ControlSpec c = ParseControl((*it)[i], f);
            for (const auto& other : p.controls)
                if (IsEqualGUID(other.set, c.set) && other.id == c.id) Fail(f + ".id", "control is listed twice");
            for (const auto& other : p.controls)
                if (other.name == c.name) Fail(f + ".name", "\"" + c.name + "\" names two controls");
            p.controls.push_back(std::move(c));
        }
    }
    return p;
}

}  // namespace

const ControlSpec* CameraProfile::FindControl(std::string_view name) const {
    for (const auto& c : controls)
        if (c.name == name) return &c;
    return nullptr;
}

const StreamSpec* CameraProfile::FindStream(DWORD id) const {
    for (const auto& s : streams)
        if (s.id == id) return &s;
    return nullptr;
}

bool SubtypeFromName(std::string_view name, GUID* subtype) {
    for (const auto& s : kSubtypes) {
        if (name == s.name) {
            *subtype = FourccGuid(s.code);
            return true;
        }
    }
    if (auto g = ParseGuid(name)) {
        *subtype = *g;
        return true;
    }
    if (name.size() == 4) {
        for (char c : name)
            if (c < 0x20 || c > 0x7e) return false;
        *subtype = FourccGuid(uint32_t(uint8_t(name[0])) | uint32_t(uint8_t(name[1])) << 8 |
                              uint32_t(uint8_t(name[2])) << 16 | uint32_t(uint8_t(name[3])) << 24);
        return true;
    }
    return false;
}

std::string SubtypeName(REFGUID subtype) {
    if (const SubtypeInfo* s = FindSubtype(subtype)) return s->name;
    const GUID base = FourccGuid(0);
    if (std::memcmp(&subtype.Data2, &base.Data2, sizeof(GUID) - sizeof(uint32_t)) == 0) {
        std::string code;
        for (int i = 0; i < 4; ++i) {
            char c = char((subtype.Data1 >> (8 * i)) & 0xff);
            if (c < 0x20 || c > 0x7e) return GuidText(subtype);
            code += c;
        }
        return code;
    }
    return GuidText(subtype);
}

UINT32 RawRowBytes(REFGUID subtype, UINT32 width) {
    const SubtypeInfo* s = FindSubtype(subtype);
    if (!s || s->rowNumerator == 0) return 0;
    return UINT32(uint64_t(width) * s->rowNumerator / s->rowDenominator);
}

UINT32 RawFrameBytes(REFGUID subtype, UINT32 width, UINT32 height) {
    const SubtypeInfo* s = FindSubtype(subtype);
    if (!s || s->rowNumerator == 0) return 0;
    uint64_t bytes = uint64_t(RawRowBytes(subtype, width)) * height * s->frameNumerator / s->frameDenominator;
    return bytes > UINT32_MAX ? UINT32_MAX : UINT32(bytes);
}

CameraProfile DefaultProfile() {
    CameraProfile p;
    p.name = "Norvale virtual webcam";
    p.symbolicLink = "\\\\?\\usb#vid_1d6b&pid_0102&mi_00#norvale-virtual-webcam#{e5323777-f976-4f5b-9b55-b94699c46e44}\\global";

    StreamSpec preview;
    preview.id = 0;
    preview.category = PINNAME_VIDEO_PREVIEW;
    preview.categoryName = "preview";
    preview.streamIdAttribute = 0;
    preview.frameSourceTypes = kFrameSourceColor;
    preview.pluginClsid = kDefaultPluginClsid;
    const std::pair<UINT32, UINT32> sizes[] = {{640, 480}, {1280, 720}, {1920, 1080}};
    for (auto [w, h] : sizes) {
        for (UINT32 fps : {30u, 60u}) {
            preview.types.push_back(MakeType("NV12", w, h, fps));
            // USB bandwidth limits uncompressed YUY2 to 30 fps on a typical webcam.
            if (fps == 30) preview.types.push_back(MakeType("YUY2", w, h, fps));
            preview.types.push_back(MakeType("MJPG", w, h, fps, w * h * 2));
        }
    }

    StreamSpec record;
    record.id = 1;
    record.category = PINNAME_VIDEO_CAPTURE;
    record.categoryName = "record";
    record.streamIdAttribute = 1;
    record.frameSourceTypes = kFrameSourceColor;
    record.types = {MakeType("NV12", 1920, 1080, 30), MakeType("YUY2", 1920, 1080, 30),
                    MakeType("NV12", 1280, 720, 30), MakeType("MJPG", 1920, 1080, 30, 1920 * 1080 * 2)};

    StreamSpec metadata;
    metadata.id = 2;
    metadata.category = kCustomStreamCategory;
    metadata.categoryName = "custom";
    metadata.streamIdAttribute = 2;
    TypeSpec meta;
    meta.subtype = kDefaultMetadataSubtype;
    meta.subtypeName = GuidText(kDefaultMetadataSubtype);
    meta.width = 4096;
    meta.height = 1;
    meta.fpsNumerator = 30;
    meta.sampleSize = 4096;
    metadata.types = {meta};

    p.streams = {preview, record, metadata};
    p.controls = {
        {PROPSETID_VIDCAP_VIDEOPROCAMP, "videoprocamp", KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 128, 0, 255, "brightness", 128},
        {PROPSETID_VIDCAP_VIDEOPROCAMP, "videoprocamp", KSPROPERTY_VIDEOPROCAMP_CONTRAST, 32, 0, 95, "contrast", 32},
        {PROPSETID_VIDCAP_CAMERACONTROL, "cameracontrol", KSPROPERTY_CAMERACONTROL_EXPOSURE, -6, -13, -1, "exposure", -6},
        {PROPSETID_VIDCAP_CAMERACONTROL, "cameracontrol", KSPROPERTY_CAMERACONTROL_FOCUS, 0, 0, 255, "focus", 0},
        {PROPSETID_VIDCAP_CAMERACONTROL, "cameracontrol", KSPROPERTY_CAMERACONTROL_ZOOM, 100, 100, 400, "zoom", 100},
    };
    return p;
}

std::optional<CameraProfile> ParseProfile(std::string_view text, std::string* error) {
    json root;
    try {
        root = json::parse(text.begin(), text.end());
    } catch (const json::parse_error& e) {
        if (error) *error = std::string("(profile): not valid JSON: ") + e.what();
        return std::nullopt;
    }
    try {
        return ParseRoot(root);
    } catch (const ProfileFault& f) {
        if (error) *error = f.field + ": " + f.message;
    } catch (const json::exception& e) {
        if (error) *error = std::string("(profile): ") + e.what();
    }
    return std::nullopt;
}

std::optional<CameraProfile> LoadProfileFile(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = "cannot open profile file " + path;
        return std::nullopt;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    std::string message;
    auto profile = ParseProfile(buffer.str(), &message);
    if (!profile && error) *error = path + ": " + message;
    return profile;
}

std::string ProfileToJson(const CameraProfile& p) {
    using json = nlohmann::ordered_json;  // fields in the order a reader expects them
    json root = json::object();
    if (!p.name.empty()) root["name"] = p.name;
    if (!p.symbolicLink.empty()) root["symbolicLink"] = p.symbolicLink;
    json streams = json::array();
    for (const auto& s : p.streams) {
        json js = {{"id", s.id}, {"category", NameOf(Categories(), s.category)}};
        if (s.streamIdAttribute) js["streamId"] = *s.streamIdAttribute;
        if (s.frameSourceTypes) js["frameSourceTypes"] = *s.frameSourceTypes;
        if (s.pluginClsid) js["pluginClsid"] = GuidText(*s.pluginClsid);
        if (!s.timestamps) js["timestamps"] = false;
        if (s.buffers != kDefaultBuffers) js["buffers"] = s.buffers;
        json types = json::array();
        for (const auto& t : s.types) {
            json jt = {{"subtype", SubtypeName(t.subtype)}, {"width", t.width}, {"height", t.height}};
            if (t.fpsDenominator == 1)
                jt["fps"] = t.fpsNumerator;
            else
                jt["fps"] = {t.fpsNumerator, t.fpsDenominator};
            jt["sampleSize"] = t.sampleSize;
            if (t.stride) jt["stride"] = *t.stride;
            types.push_back(std::move(jt));
        }
        js["types"] = std::move(types);
        streams.push_back(std::move(js));
    }
    root["streams"] = std::move(streams);
    if (!p.controls.empty()) {
        json controls = json::array();
        for (const auto& c : p.controls)
            controls.push_back({{"set", NameOf(ControlSets(), c.set)},
                                {"id", c.id},
                                {"name", c.name},
                                {"value", c.value},
                                {"default", c.Default()},
                                {"min", c.min},
                                {"max", c.max}});
        root["controls"] = std::move(controls);
    }
    return root.dump(2) + "\n";
}

}  // namespace host
