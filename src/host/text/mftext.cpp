/*
 * Turns Media Foundation values into text, and GUID text back into a GUID. GuidName searches one
 * constant table that ends with a null entry, while GuidText and ParseGuid are each other's
 * inverse in registry form. AttributeValueText reads a PROPVARIANT only after its tag agrees with
 * the announced type, and the media type functions work on the type object they are given. Apart
 * from the table nothing is kept between calls, and unknown or missing values yield a fallback
 * text, an empty result or null instead of an error.
 */
#include "host/text/mftext.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>

#include "host/camera/profile.h"
#include "host/text/hresult_names.h"
#include "util/multipinmftutils.h"

namespace host {

namespace {

struct Named {
    const GUID* guid;
    const char* name;
};

// The # operator takes the argument as it is spelled, so the shown name cannot drift from the
// constant it points to.
#define HOST_NAME(g) {&g, #g}

// Keys and values the host shows by name; anything else appears in registry form.
const Named* NameTable() {
    // Built once, on the first call. New entries belong above the null pair, which is what stops
    // GuidName; the custom category is written out by hand because its shown name differs from its
    // identifier.
    static const Named table[] = {
        HOST_NAME(MF_MT_MAJOR_TYPE),
        HOST_NAME(MF_MT_SUBTYPE),
        HOST_NAME(MF_MT_ALL_SAMPLES_INDEPENDENT),
        HOST_NAME(MF_MT_FIXED_SIZE_SAMPLES),
        HOST_NAME(MF_MT_COMPRESSED),
        HOST_NAME(MF_MT_SAMPLE_SIZE),
        HOST_NAME(MF_MT_FRAME_SIZE),
        HOST_NAME(MF_MT_FRAME_RATE),
        HOST_NAME(MF_MT_FRAME_RATE_RANGE_MAX),
        HOST_NAME(MF_MT_FRAME_RATE_RANGE_MIN),
        HOST_NAME(MF_MT_PIXEL_ASPECT_RATIO),
        HOST_NAME(MF_MT_INTERLACE_MODE),
        HOST_NAME(MF_MT_DEFAULT_STRIDE),
        HOST_NAME(MF_MT_AVG_BITRATE),
        HOST_NAME(MF_MT_VIDEO_NOMINAL_RANGE),
        HOST_NAME(MF_XVP_DISABLE_FRC),
        HOST_NAME(MFMediaType_Video),
        HOST_NAME(MFMediaType_Audio),
        HOST_NAME(MFMediaType_Binary),
        HOST_NAME(MFVideoFormat_NV12),
        HOST_NAME(MFVideoFormat_YUY2),
        HOST_NAME(MFVideoFormat_MJPG),
        HOST_NAME(MFVideoFormat_H264),
        HOST_NAME(MFVideoFormat_RGB32),
        HOST_NAME(MFVideoFormat_RGB24),
        HOST_NAME(MFVideoFormat_YV12),
        HOST_NAME(MFVideoFormat_I420),
        HOST_NAME(MFVideoFormat_IYUV),
        HOST_NAME(MFVideoFormat_UYVY),
        HOST_NAME(MFVideoFormat_P010),
        HOST_NAME(MF_DEVICESTREAM_STREAM_CATEGORY),
        HOST_NAME(MF_DEVICESTREAM_STREAM_ID),
        HOST_NAME(MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES),
        HOST_NAME(MF_DEVICESTREAM_EXTENSION_PLUGIN_CLSID),
        HOST_NAME(MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT),
        HOST_NAME(MF_TRANSFORM_ASYNC),
        HOST_NAME(MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE),
        HOST_NAME(MF_SA_D3D_AWARE),
        HOST_NAME(MFT_ENUM_HARDWARE_URL_Attribute),
        HOST_NAME(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK),
        HOST_NAME(PINNAME_VIDEO_PREVIEW),
        HOST_NAME(PINNAME_VIDEO_CAPTURE),
        HOST_NAME(PINNAME_VIDEO_STILL),
        {&kCustomStreamCategory, "CUSTOM_STREAM_CATEGORY"},
        {nullptr, nullptr},
    };
    return table;
}

#undef HOST_NAME

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Narrow(const wchar_t* text) {
    std::string out;
    if (!text) return out;
    // With length -1 the count includes the terminator, so 1 means an empty text and 0 a failed
    // conversion; both give an empty result.
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return out;
    // The second call writes the terminator too, so the string is first made one longer and then
    // cut: "Hi" needs 3 bytes and ends with 2.
    out.resize(size_t(n));
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(size_t(n - 1));
    return out;
}

}  // namespace

std::string GuidText(REFGUID g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.Data1),
                  unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

std::optional<GUID> ParseGuid(std::string_view text) {
    // Braces are removed only as a pair; with a single one the length is 37 and the next test
    // refuses it.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() != 36) return std::nullopt;
    uint8_t bytes[16];
    size_t b = 0;
    // The groups have 8, 4, 4, 4 and 12 digits, all even, so a pair never straddles a hyphen, i +
    // 1 stays below 36 and exactly 16 bytes are filled.
    for (size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[b++] = uint8_t(hi << 4 | lo);
        i += 2;
    }
    // The first three fields are put together from the most significant byte down, so the result
    // does not depend on the machine's byte order: "3231564E" becomes 0x3231564E.
    GUID g;
    g.Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    g.Data2 = uint16_t(bytes[4] << 8 | bytes[5]);
    g.Data3 = uint16_t(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
    return g;
}

const char* GuidName(REFGUID guid) {
    for (const Named* n = NameTable(); n->guid; ++n)
        if (IsEqualGUID(*n->guid, guid)) return n->name;
    return nullptr;
}

std::string AttributeValueText(MF_ATTRIBUTE_TYPE type, const PROPVARIANT& v) {
    char buf[256];
    // Each case checks the variant's own tag before it reads the union, since reading another
    // member would give a meaningless value or pointer.
    switch (type) {
    case MF_ATTRIBUTE_UINT32:
        if (v.vt != VT_UI4) return {};
        std::snprintf(buf, sizeof buf, "%u", unsigned(v.ulVal));
        return buf;
    case MF_ATTRIBUTE_UINT64:
        if (v.vt != VT_UI8) return {};
        // Frame sizes and rates pack two 32-bit numbers into one value, hence the halves: 640x480
        // is 2748779069920, high 640, low 480.
        std::snprintf(buf, sizeof buf, "%" PRId64 "  (high: %d low: %d)", int64_t(v.uhVal.QuadPart),
                      int32_t(uint32_t(v.uhVal.QuadPart >> 32)), int32_t(uint32_t(v.uhVal.QuadPart)));
        return buf;
    case MF_ATTRIBUTE_DOUBLE:
        if (v.vt != VT_R8) return {};
        std::snprintf(buf, sizeof buf, "%.4f", v.dblVal);
        return buf;
    case MF_ATTRIBUTE_STRING:
        if (v.vt != VT_LPWSTR) return {};
        return Narrow(v.pwszVal);
    case MF_ATTRIBUTE_GUID:
        if (v.vt != VT_CLSID || !v.puuid) return {};
        return GuidText(*v.puuid);
    default:
        return {};
    }
}

// The module's own printer, so that the line reads exactly as the transform's trace events write it.
std::string MediaTypeText(IMFAttributes* type) {
    if (!type) return {};
    // The text is copied into the result before the printer goes out of scope.
    CMediaTypePrinter printer(type);
    const char* text = printer.ToString();
    return text ? text : std::string();
}

std::string MediaTypeSummary(IMFAttributes* type) {
    if (!type) return "(none)";
    GUID subtype = GUID_NULL;
    // A type without a subtype leaves GUID_NULL here, and the summary goes on with that.
    type->GetGUID(MF_MT_SUBTYPE, &subtype);
    std::string s = SubtypeName(subtype);
    UINT64 size = 0, rate = 0;
    char buf[64];
    if (SUCCEEDED(type->GetUINT64(MF_MT_FRAME_SIZE, &size))) {
        std::snprintf(buf, sizeof buf, " %ux%u", unsigned(size >> 32), unsigned(uint32_t(size)));
        s += buf;
    }
    if (SUCCEEDED(type->GetUINT64(MF_MT_FRAME_RATE, &rate))) {
        // Numerator and denominator are shown unreduced, for example 30000/1001.
        std::snprintf(buf, sizeof buf, " @ %u/%u fps", unsigned(rate >> 32), unsigned(uint32_t(rate)));
        s += buf;
    }
    return s;
}

std::string StreamStateName(DeviceStreamState state) {
    // No default label: a value outside the enumeration leaves the switch and is shown as its
    // number.
    switch (state) {
    case DeviceStreamState_Stop: return "DeviceStreamState_Stop";
    case DeviceStreamState_Pause: return "DeviceStreamState_Pause";
    case DeviceStreamState_Run: return "DeviceStreamState_Run";
    case DeviceStreamState_Disabled: return "DeviceStreamState_Disabled";
    }
    return std::to_string(int(state));
}

const char* ShortStateName(DeviceStreamState state) {
    switch (state) {
    case DeviceStreamState_Stop: return "Stop";
    case DeviceStreamState_Pause: return "Pause";
    case DeviceStreamState_Run: return "Run";
    case DeviceStreamState_Disabled: return "Disabled";
    }
    return "?";
}

std::string HrText(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", unsigned(hr));
    const std::string name = HresultName(hr);
    return name.empty() ? std::string(buf) : name + " (" + buf + ")";
}

}  // namespace host
