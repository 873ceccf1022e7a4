// What the contract checker finds: the kinds of violation, one found violation, and a failed call.
#pragma once

#include <cstddef>
#include <string>

#include "platform/platform.h"

namespace host {

enum class ViolationKind : unsigned {
    LostSample,               // delivered into a running stream, never came out
    UnknownSample,            // came out but is no object that went in (a copy, or a second time)
    WrongStream,              // came out on an output stream not bound to its input stream
    OutOfOrder,               // came out before a sample delivered earlier on the same stream
    StaleSample,              // queued before a state change or flush, handed out after it
    MissingDiscontinuity,     // first sample after a type change without the discontinuity mark
    UnexpectedDiscontinuity,  // discontinuity mark on any other sample
    MissingTimestamp,         // came out without a sample time
    KeptSample,               // a sample the transform must drop is still referenced after ProcessInput
    WrongEventStream,         // an event names a stream no pending change concerns
    MissingStreamCreated,     // a completed change without MEDeviceStreamCreated
    StateMismatch,            // the stream reports another state than the one just set
    StreamLayout,             // streams or types differ from what the source offers
    HandshakeTimeout,         // a state change or message did not return within the bound
    Stall,                    // streaming made no progress
    CallFailed,               // a call on the transform failed in a run that gave it no reason to
    ErrorEvent,               // the transform reported MEError
    Leak,                     // references, objects or the module still live after the release
    ExcessAnnouncement,       // more METransformHaveOutput than samples queued, beyond what drops explain
    ContentChanged,           // came out with another payload, time, duration or camera attribute than it went in with
    Count
};
inline constexpr size_t kViolationKinds = size_t(ViolationKind::Count);
const char* ViolationName(ViolationKind kind);

struct Violation {
    ViolationKind kind;
    std::string detail;
};

// A call on the transform (or answer of the event thread) that failed.
struct FailedCall {
    std::string call;
    HRESULT hr;
};

}  // namespace host
