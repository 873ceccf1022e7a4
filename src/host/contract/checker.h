// The transform's contract as rules over what the pipeline sees: deliveries, collections and
// returns of samples, the state changes, flushes and streaming messages as they begin and
// return, and the transform's events. Violations come out, counted by kind, the first ones of
// each kind with their details.
//
// The checker has no threads and no lock: the driver calls it under its own lock, tests call it
// from one thread. Samples are known only by their address; no reference is held, as a sample's
// return to its pool is what tells that the transform let it go.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/contract/content.h"
#include "host/contract/violation.h"

namespace host {

class ContractChecker {
public:
    using Clock = std::chrono::steady_clock;
    using SampleKey = const void*;
    static constexpr size_t kDetailsPerKind = 10;

    // onViolation sees every violation as it is found, in the caller's context.
    explicit ContractChecker(std::function<void(const Violation&)> onViolation = {});

    // An output stream of the transform; input: the input stream bound to it, if any.
    void AddOutput(DWORD output, std::optional<DWORD> input);

    // ---- Samples
    // A sample delivered to the input bound to output. running: into a stream that runs (it must
    // come out unless a change, flush, stop or end of streaming comes first). The depth of the
    // output's queue as the pipeline sees it; empty when the sample could not be booked.
    // content: what the sample carried at delivery, when its content is checked.
    std::optional<uint64_t> Delivered(SampleKey sample, DWORD input, DWORD output, uint64_t seq, size_t format,
                                      bool running, Clock::time_point at,
                                      std::optional<SampleContent> content = std::nullopt);
    struct Collected {
        DWORD input;
        uint64_t seq;
        size_t format;
        Clock::time_point delivered;
        uint64_t depth;  // what the output still has in the transform
    };
    // A sample ProcessOutput handed out on output. staleBefore: StaleBefore(output) as it stood
    // before the call. content: what it carries now, compared with what it was delivered with
    // (null: not checked). Empty when the sample is none that went in and is still out.
    std::optional<Collected> Collect(DWORD output, SampleKey sample, bool discontinuity, bool timed,
                                     uint64_t staleBefore, const SampleContent* content = nullptr);
    struct Released {
        DWORD output;
        size_t format;
        bool atStop;  // was in the transform when a stop of its output began
    };
    // A delivered sample came back to the camera without coming out. Empty for samples not booked
    // (collected ones, those of unbound inputs).
    std::optional<Released> Returned(SampleKey sample);
    // A sample of an input no output is bound to, after ProcessInput: kept if the transform still
    // holds a reference.
    void UnboundSampleDropped(DWORD input, uint64_t seq, bool kept);
    uint64_t StaleBefore(DWORD output) const;

    // ---- Control calls: each Begins before the call, Returned after it.
    // A SetOutputStreamState; repeat: a request for the type and state the output has (no change).
    uint64_t ChangeBegins(DWORD output, bool repeat, bool stopping);
    void ChangeReturned(DWORD output, uint64_t change, bool repeat, bool succeeded, const std::string& what);
    // The change and its state check are over: its input's events are no longer expected.
    void ChangeOver();
    uint64_t FlushBegins(DWORD output);
    void FlushReturned(DWORD output, uint64_t flush, bool succeeded);
    // begin: MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, else END; customs: the custom inputs, which follow it.
    void StreamingBegins(bool begin, const std::vector<DWORD>& customs);
    void StreamingReturned(bool begin, bool succeeded);
    // The transform is shut down while streaming: what is queued goes with it.
    void AbandonQueued();

    // ---- Events
    // METransformInputStreamStateChanged; false when it names no stream (nothing to answer).
    bool InputChangeEvent(std::optional<UINT32> input);
    // MEDeviceStreamCreated; true when it was paired with a change.
    bool StreamCreatedEvent(std::optional<UINT32> output);
    // Some completed change still waits for its MEDeviceStreamCreated.
    bool CreatedOwed() const;
    // No more events will come: every change still owed one is a violation.
    void CloseCreatedEvents();

    // ---- Draining and the end
    // Samples that must still come out.
    uint64_t Due() const { return due_; }
    // Streaming stalled: every sample due counts as lost.
    void DueLost();

    // ---- Announcements: one METransformHaveOutput per sample queued
    void Announced() { ++announcements_; }
    // An announcement whose ProcessOutput yielded nothing; true when that makes the excess
    // beyond what drops explain (found once, as it only grows).
    bool EmptyAnnouncement();
    // How the announcements stand, for a reason.
    std::string Books() const;
    // The transform is released: every sample still booked is leaked. Clears the books.
    void ReleasedTransform();

    void Add(ViolationKind kind, std::string detail);
    const std::array<uint64_t, kViolationKinds>& Counts() const { return counts_; }
    const std::vector<Violation>& Details() const { return details_; }
    uint64_t Total() const;

private:
    struct Outstanding {
        DWORD input;
        DWORD output;
        uint64_t seq;
        uint64_t gen;
        size_t format;
        bool mustArrive;   // delivered into a running stream while streaming, no change or flush since
        bool afterChange;  // delivered once the last change or flush had returned
        bool atStop;       // still in the transform when a stop of its output began
        Clock::time_point in;
        std::optional<SampleContent> content;
    };
    struct OutputBooks {
        std::optional<DWORD> input;
        uint64_t gen = 0;           // bumped when a change or flush begins
        uint64_t completedGen = 0;  // gen of the last change or flush that has returned
        uint64_t staleBefore = 0;
        std::optional<uint64_t> pendingDiscontinuity;
        uint64_t lastSeqOut = 0;
        // MEDeviceStreamCreated pairing, in order: changes under way, completed changes still owed
        // their event, and events that came before their change returned.
        unsigned changesUnderWay = 0;
        uint64_t createdOwed = 0;
        uint64_t createdEarly = 0;
        std::vector<std::string> owedBy;  // the changes owed an event, oldest first
        uint64_t inTransform = 0;
    };

    OutputBooks* Find(DWORD output);
    const OutputBooks* Find(DWORD output) const;
    void Erase(std::unordered_map<SampleKey, Outstanding>::iterator it);
    void ReleaseDue(DWORD output, bool stopping);

    std::function<void(const Violation&)> onViolation_;
    std::vector<std::pair<DWORD, OutputBooks>> outputs_;
    std::unordered_map<SampleKey, Outstanding> outstanding_;
    std::set<DWORD> pendingInputs_;  // inputs whose METransformInputStreamStateChanged a call under way explains
    uint64_t due_ = 0;               // outstanding samples with mustArrive
    uint64_t releasedUnseen_ = 0;    // delivered samples the transform let go of without handing them out
    uint64_t announcements_ = 0;
    uint64_t emptyAnnouncements_ = 0;
    uint64_t collected_ = 0;  // samples that came out
    bool gateOpen_ = false;          // between a successful begin and the start of end streaming
    std::array<uint64_t, kViolationKinds> counts_{};
    std::vector<Violation> details_;
};

}  // namespace host
