// The pipeline's side of an input-stream handshake: after METransformInputStreamStateChanged it
// reads the state and type the transform prefers for the input, lets the source apply them and
// tells the transform how that went with SetInputStreamState. The host driver, the check suite,
// the test support and the benchmarks all answer through this one function.
//
// Header-only and free of the host's other pieces, so that code linking only the module's core
// (test support, benchmarks) can use it. Any thread; holds no lock.
#pragma once

#include <functional>

#include "platform/platform.h"

namespace host {

struct InputChangeAnswer {
    DWORD input = 0;
    HRESULT preferredResult = E_UNEXPECTED;  // of GetInputStreamPreferredState
    DeviceStreamState state = DeviceStreamState_Disabled;
    ComPtr<IMFMediaType> type;
    HRESULT applied = S_OK;            // the source's answer to the type and state: the status passed on
    HRESULT setResult = E_UNEXPECTED;  // of SetInputStreamState; not called when the preference could not be read
    bool setCalled = false;

    // The first failure of the transform's two calls, S_OK when both succeeded.
    HRESULT Result() const { return FAILED(preferredResult) ? preferredResult : setResult; }
};

// The source stream applying the preferred type and state; what it returns is passed to the
// transform as the handshake's status.
using ApplyAtSource = std::function<HRESULT(DWORD input, IMFMediaType* type, DeviceStreamState state)>;

struct AnswerOptions {
    // Empty: the source accepts everything (status S_OK).
    ApplyAtSource apply;
    // When the preference cannot be read, still call SetInputStreamState, with no type and the
    // read's failure as the status, so that a waiting change ends with that failure instead of
    // its timeout.
    bool reportPreferredFailure = false;
};

inline InputChangeAnswer AnswerInputChange(IMFDeviceTransform* transform, DWORD input,
                                           const AnswerOptions& options = {}) {
    InputChangeAnswer answer;
    answer.input = input;
    answer.preferredResult =
        transform->GetInputStreamPreferredState(input, &answer.state, answer.type.ReleaseAndGetAddressOf());
    if (FAILED(answer.preferredResult)) {
        if (options.reportPreferredFailure) {
            answer.setCalled = true;
            answer.setResult =
                transform->SetInputStreamState(input, nullptr, answer.state, DWORD(answer.preferredResult));
        }
        return answer;
    }
    if (options.apply) answer.applied = options.apply(input, answer.type.Get(), answer.state);
    answer.setCalled = true;
    answer.setResult = transform->SetInputStreamState(input, answer.type.Get(), answer.state, DWORD(answer.applied));
    return answer;
}

}  // namespace host
