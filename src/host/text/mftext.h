// Text for Media Foundation values as the host shows them: GUIDs in registry form, constant
// names, attribute values and the one-line media type description
// ("MF_MT_SUBTYPE=... : MF_MT_FRAME_SIZE=... : ...") that the transform's trace events use, built
// by the module's own printer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace host {

// "{3231564E-0000-0010-8000-00AA00389B71}"
std::string GuidText(REFGUID guid);
// Accepts the registry form with or without braces, any case.
std::optional<GUID> ParseGuid(std::string_view text);

// The constant's name for a GUID the host knows (attribute keys, major types, subtypes, stream
// categories), or null.
const char* GuidName(REFGUID guid);

// One attribute value: "%u" for UINT32, "%lld  (high: %d low: %d)" for UINT64, "%.4f" for
// doubles, the text of strings, the registry form of GUIDs; empty for other types.
std::string AttributeValueText(MF_ATTRIBUTE_TYPE type, const PROPVARIANT& value);

// The media type line: subtype, frame size, sample size, frame rate, default stride and
// MF_XVP_DISABLE_FRC, stopping at the first key the type lacks.
std::string MediaTypeText(IMFAttributes* type);

// A short summary such as "NV12 640x480 @ 30/1 fps".
std::string MediaTypeSummary(IMFAttributes* type);

// "DeviceStreamState_Run" and so on; the number for values outside the enumeration.
std::string StreamStateName(DeviceStreamState state);
// "Run", "Stop" and so on, for short lines.
const char* ShortStateName(DeviceStreamState state);
// "E_INVALIDARG (0x80070057)", or "0x80070057" for a value without a name.
std::string HrText(HRESULT hr);

}  // namespace host
