// Names of the standard camera controls: the video-processing-amplifier and camera-control
// property sets and their property identifiers, as a camera-driver engineer types them
// ("brightness", "exposure").
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace host {

// "videoprocamp", "cameracontrol", "extendedcameracontrol", or null for another set.
const char* PropertySetName(REFGUID set);

// The standard name of a property of one of the two standard sets ("brightness"), or null.
const char* StandardControlName(REFGUID set, ULONG id);

// The set and identifier of a standard name; false for a name that is none.
bool StandardControlByName(std::string_view name, GUID* set, ULONG* id);

// Every standard name, comma-separated, for messages.
std::string StandardControlNames();

}  // namespace host
