// A camera profile: the streams, media types and camera controls the virtual camera presents.
// Built in (a typical webcam) or loaded from a JSON file; a loaded profile is either complete and
// consistent or rejected with a message that names the offending field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace host {

// The stream category that makes a source stream a custom stream.
inline constexpr GUID kCustomStreamCategory = {
    0x888c4105, 0xb328, 0x4ed6, {0xa3, 0xca, 0x2f, 0xf4, 0xc0, 0x3a, 0x9f, 0x33}};

struct TypeSpec {
    GUID subtype{};
    std::string subtypeName;  // "NV12", or the GUID's registry form
    UINT32 width = 0;
    UINT32 height = 0;
    UINT32 fpsNumerator = 30;
    UINT32 fpsDenominator = 1;
    UINT32 sampleSize = 0;
    std::optional<INT32> stride;  // absent for compressed formats unless the profile gives one

    double Fps() const { return fpsDenominator ? double(fpsNumerator) / fpsDenominator : 0.0; }
};

// The camera's buffers per stream: a typical driver's pool, and the most a profile may ask for.
inline constexpr UINT32 kDefaultBuffers = 8;
inline constexpr UINT32 kMaxBuffers = 64;
// The largest sample a type may describe.
inline constexpr UINT32 kMaxSampleSize = 512u << 20;

struct StreamSpec {
    DWORD id = 0;
    GUID category{};
    std::string categoryName;  // "preview", "record", "photo", "custom" or the GUID's registry form
    std::optional<UINT32> streamIdAttribute;  // MF_DEVICESTREAM_STREAM_ID
    std::optional<UINT32> frameSourceTypes;   // MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES
    std::optional<GUID> pluginClsid;          // MF_DEVICESTREAM_EXTENSION_PLUGIN_CLSID
    bool timestamps = true;                   // frames carry a sample time
    UINT32 buffers = kDefaultBuffers;         // samples in the stream's pool
    std::vector<TypeSpec> types;

    bool IsCustom() const { return IsEqualGUID(category, kCustomStreamCategory); }
};

// One camera control answered by the virtual camera's property store (value as a LONG).
struct ControlSpec {
    GUID set{};
    std::string setName;  // "videoprocamp", "cameracontrol" or the GUID's registry form
    ULONG id = 0;
    LONG value = 0;
    LONG min = 0;
    LONG max = 0;
    // What users type ("brightness"): the standard name of the property, unless the profile names
    // it; "<set>.<id>" for an unnamed control of another set.
    std::string name;
    std::optional<LONG> defaultValue;  // empty: the initial value

    LONG Default() const { return defaultValue.value_or(value); }
};

struct CameraProfile {
    std::string name;
    std::string symbolicLink;  // UTF-8; empty: the pipeline passes none
    std::vector<StreamSpec> streams;
    std::vector<ControlSpec> controls;

    const StreamSpec* FindStream(DWORD id) const;
    const ControlSpec* FindControl(std::string_view name) const;
};

// The built-in profile: a webcam with preview (NV12, MJPG and YUY2 from 640x480 to 1920x1080 at
// 30 and 60 fps, with an extension plug-in), record and a custom metadata stream.
CameraProfile DefaultProfile();

// Parses and validates a JSON profile. On failure returns nothing and sets *error to
// "<field>: <what is wrong>", for example "streams[1].types[0].width: must be a positive integer".
std::optional<CameraProfile> ParseProfile(std::string_view json, std::string* error);
std::optional<CameraProfile> LoadProfileFile(const std::string& path, std::string* error);

// The profile as JSON that ParseProfile reads back unchanged (a starting point for own profiles).
std::string ProfileToJson(const CameraProfile& profile);

// Subtype names the profile understands besides four-character codes and braced GUIDs.
bool SubtypeFromName(std::string_view name, GUID* subtype);
// The short name of a subtype ("NV12"), or its registry form.
std::string SubtypeName(REFGUID subtype);
// Bytes of one frame of a raw format, 0 for compressed or unknown subtypes.
UINT32 RawFrameBytes(REFGUID subtype, UINT32 width, UINT32 height);
// Bytes per row of a raw format (the default stride), 0 for compressed or unknown subtypes.
UINT32 RawRowBytes(REFGUID subtype, UINT32 width);

}  // namespace host
