// What a run counted and measured, per stream and per format, and the accumulator that counts it
// as the driver reports what happened. The accumulator has no lock: the driver calls it under
// its own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/contract/histogram.h"
#include "host/contract/violation.h"

namespace host {

// The frames of one output stream while it ran one media type.
struct FormatReport {
    std::string type;
    uint64_t framesIn = 0;
    uint64_t framesOut = 0;
    uint64_t dropped = 0;
    LatencyHistogram latency;
};

struct OutputReport {
    DWORD output = 0;
    DWORD input = 0;
    std::optional<UINT32> profileStreamId;  // the source stream's MF_DEVICESTREAM_STREAM_ID
    std::string category;
    std::string type;  // the last type set
    uint64_t framesIn = 0;   // ProcessInput calls on the bound input stream
    uint64_t framesOut = 0;  // samples that came out
    uint64_t dropped = 0;    // released by the transform without coming out (flushes, changes, stopped stream)
    uint64_t inFlightAtStop = 0;  // delivered, neither out nor released, when a stop began (released by it)
    uint64_t discontinuities = 0;
    uint64_t stateChanges = 0;
    double fps = 0;  // frames out per second between the first and the last one out
    LatencyHistogram latency;          // ProcessInput to ProcessOutput
    std::vector<int64_t> handshakeNs;  // SetOutputStreamState durations
    std::vector<FormatReport> formats;  // in the order the types first ran
};

// An input stream with no output stream (custom streams, and streams nothing was started on).
struct InputReport {
    DWORD input = 0;
    std::optional<UINT32> profileStreamId;
    std::string category;
    uint64_t framesIn = 0;
    uint64_t dropped = 0;
};

struct Report {
    std::string module;
    std::string profile;
    std::vector<OutputReport> outputs;
    std::vector<InputReport> inputs;
    std::vector<int64_t> answerNs;  // the event thread's answers to input-stream handshakes
    std::optional<int64_t> beginStreamingNs;
    std::optional<int64_t> endStreamingNs;
    std::array<uint64_t, kViolationKinds> violationCounts{};
    std::vector<Violation> violations;  // the first ones of each kind, with details
    std::vector<FailedCall> failedCalls;
    std::vector<HRESULT> errorEvents;  // MEError statuses
    std::map<std::string, uint64_t> events;  // events read, by name
    uint64_t traceEvents = 0;
    double seconds = 0;
    std::string setupError;  // set when the run could not start
    bool hung = false;       // a call never returned; the driver abandoned the transform
    bool interrupted = false;  // an interrupt (Ctrl-C) ended the run early; what ran is reported
    uint64_t flushes = 0;      // output streams flushed by the run (--flush)

    uint64_t TotalViolations() const;
    bool Passed() const { return setupError.empty() && !hung && TotalViolations() == 0; }
};

class Statistics {
public:
    using Clock = std::chrono::steady_clock;

    void AddOutput(OutputReport stream);
    // Every input, before it can deliver; the report lists those that Bind never names.
    void AddInput(InputReport stream);
    void Bind(DWORD input) { bound_.insert(input); }

    // The index of a type in the output's formats, added when it first runs.
    size_t FormatOf(DWORD output, const std::string& type);
    void Delivered(DWORD output, size_t format);
    void Collected(DWORD output, size_t format, int64_t latencyNs, bool discontinuity, Clock::time_point at);
    // A delivered sample the transform let go without handing it out.
    void Released(DWORD output, size_t format, bool atStop);
    void UnboundDelivered(DWORD input);
    void UnboundDropped(DWORD input);

    void StateChangeReturned(DWORD output, int64_t ns);
    // The change is in force; type: the one it set, if any; counted: it changed the stream.
    void StateChanged(DWORD output, const std::optional<std::string>& type, bool counted);
    void Answered(int64_t ns) { answerNs_.push_back(ns); }
    void StreamingMessage(bool begin, int64_t ns) { (begin ? beginStreamingNs_ : endStreamingNs_) = ns; }
    void Event(const std::string& name) { ++events_[name]; }
    void ErrorEvent(HRESULT status) { errorEvents_.push_back(status); }
    void CallFailed(FailedCall call) { failedCalls_.push_back(std::move(call)); }

    uint64_t FramesOut() const { return framesOut_; }
    // Each output stream's samples out so far, in the outputs' order.
    std::vector<std::pair<DWORD, uint64_t>> FramesOutByOutput() const;
    // Streams, answers, messages, events and failures into the report.
    void Fill(Report& report) const;

private:
    struct Output {
        OutputReport report;
        std::optional<Clock::time_point> firstOut, lastOut;
    };
    Output* Find(DWORD output);
    InputReport* FindInput(DWORD input);

    std::vector<Output> outputs_;
    std::vector<InputReport> inputs_;
    std::set<DWORD> bound_;
    std::vector<int64_t> answerNs_;
    std::optional<int64_t> beginStreamingNs_, endStreamingNs_;
    std::map<std::string, uint64_t> events_;
    std::vector<HRESULT> errorEvents_;
    std::vector<FailedCall> failedCalls_;
    uint64_t framesOut_ = 0;
};

}  // namespace host
