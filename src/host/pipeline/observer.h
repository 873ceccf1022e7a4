// What the driver tells those who watch a run (the timeline, tests, tools). Each call comes on the
// thread named, without the driver's locks unless said otherwise, and must not call back into
// the pipeline.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/contract/violation.h"

namespace host {

struct InputChangeAnswer;

struct ObservedStream {
    DWORD id = 0;
    std::string category;
};

// A call the control thread made on the transform.
struct ObservedCall {
    std::string name;
    std::string category;  // "setup", "handshake", "flush", "message"
    std::chrono::steady_clock::time_point begin, end;
    std::vector<std::pair<std::string, std::string>> args;
};

struct ObservedSampleIn {
    DWORD input = 0;
    size_t index = 0;               // the input's position in the profile
    std::optional<DWORD> output;    // the output bound to the input
    uint64_t seq = 0;
    std::chrono::steady_clock::time_point begin, end;  // ProcessInput
    uint64_t depth = 0;             // the output's samples in the transform
};

struct ObservedSampleOut {
    DWORD output = 0;
    DWORD input = 0;
    uint64_t seq = 0;
    int64_t latencyNs = 0;  // ProcessInput to ProcessOutput
    std::chrono::steady_clock::time_point asked, at;  // ProcessOutput
    uint64_t depth = 0;
};

class PipelineObserver {
public:
    virtual ~PipelineObserver() = default;
    // Orchestrator thread, once the transform is initialized: inputs in profile order.
    virtual void OnStarted(const std::vector<ObservedStream>& /*inputs*/, const std::vector<ObservedStream>& /*outputs*/) {}
    virtual void OnCall(const ObservedCall&) {}                       // orchestrator thread
    // Delivery thread, once ProcessInput returned: it may come after the sample's OnSampleOut.
    virtual void OnSampleIn(const ObservedSampleIn&) {}
    virtual void OnSampleOut(const ObservedSampleOut&) {}             // event reader
    // Event reader: every sample collected, with the type it was delivered under (null for a
    // sample that is no object delivered); valid for the call only (AddRef to keep it).
    virtual void OnOutputSample(DWORD /*output*/, IMFSample* /*sample*/, IMFMediaType* /*type*/) {}
    virtual void OnEvent(MediaEventType, REFGUID /*extended*/, HRESULT /*status*/, std::optional<UINT32> /*stream*/) {}  // event reader
    // Event reader: the answer to an input-stream handshake, and how long it took.
    virtual void OnAnswer(const InputChangeAnswer&, std::chrono::steady_clock::time_point /*begin*/,
                          std::chrono::steady_clock::time_point /*end*/) {}
    virtual void OnCallFailed(const FailedCall&) {}  // any driver thread
    // Any driver thread, with the driver's lock held.
    virtual void OnViolation(const Violation&) {}
};

}  // namespace host
