// `dmft-host controls`: the camera controls the virtual camera declares, and single KS property
// requests sent through the transform (or one of its output streams) to the camera, with what
// the camera received and answered.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "host/pipeline/pipeline.h"
#include "host/camera/profile.h"
#include "host/camera/virtual_camera.h"

namespace host {

// One property request through the transform and what came of it.
struct ControlExchange {
    const ControlSpec* control = nullptr;
    std::optional<DWORD> output;  // empty: the transform's own IKsControl
    bool set = false;
    LONG value = 0;               // sent (set) or answered (get)
    HRESULT hr = E_FAIL;
    ULONG bytesReturned = 0;
    std::string failure;          // the request could not be sent: why
    std::vector<KsRequest> received;  // what the camera received meanwhile
    std::optional<LONG> deviceValue;  // the camera's value afterwards, asked directly
    bool noSuchStream = false;        // the transform has no output stream `output`

    // The camera itself answered the request with the failure the transform returned: the
    // transform forwarded it as it should, and the camera refused it.
    bool RefusedByCamera() const;
};

// Sends one get (no value) or set through the started pipeline's transform, or through output
// stream `output`. Orchestrator thread.
ControlExchange SendControl(Pipeline& pipeline, const ControlSpec& control, std::optional<LONG> setValue,
                            std::optional<DWORD> output);

// The camera's current value of a control, asked of the camera itself; empty when it fails.
std::optional<LONG> DeviceControlValue(VirtualCamera* camera, const ControlSpec& control);

// The declared controls as a table: name, set, id, range, default and (with a camera) current.
void PrintControls(std::ostream& out, const CameraProfile& profile, VirtualCamera* camera);

void PrintExchange(std::ostream& out, const ControlExchange& exchange);

// "NAME=VALUE" into its parts; false with *error set when it is not of that form.
bool ParseControlAssignment(const std::string& text, std::string* name, LONG* value, std::string* error);

}  // namespace host
