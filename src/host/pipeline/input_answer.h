// The pipeline's side of an input-stream handshake: after METransformInputStreamStateChanged it
// reads the state and type the transform prefers for the input, lets the source apply them and
// tells the transform how that went with SetInputStreamState. The host driver, the check suite,
// the test support and the benchmarks all answer through this one function.
//
// Header-only and free of the host's other pieces, so that code linking only the module's core
// (test support, benchmarks) can use it. Any thread; holds no lock.
#pragma once

#include <functional>

#include "host/pipeline/answer.h"

namespace host {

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
