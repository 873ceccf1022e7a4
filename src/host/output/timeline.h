// A timeline of one run in Chrome's trace-event JSON (opened by Perfetto and chrome://tracing):
// handshakes on the control track, handshake answers on the event track, per input stream its
// deliveries and per output stream its collections (one named track each, joined by flow arrows),
// each output's latency spans and queue depth. Track ids stay below 2^31: Perfetto's JSON
// importer keeps only 32 bits of a thread id. Any thread may add events.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/os/sync.h"

namespace host {

class Timeline {
public:
    using Clock = std::chrono::steady_clock;
    using Args = std::vector<std::pair<std::string, std::string>>;

    static constexpr int64_t kControlTrack = 1;
    static constexpr int64_t kEventTrack = 2;
    // index: the stream's position in the profile; output: the transform's output stream id.
    static int64_t InputTrack(uint32_t index) { return 0x100 + int64_t(index % 0x10000); }
    static int64_t OutputTrack(uint32_t output) { return 0x10100 + int64_t(output % 0x10000); }

    // Keeps at most maxEvents: the first half of them, and of the rest the latest (what one
    // wants after a hang); the events between are counted as dropped.
    explicit Timeline(size_t maxEvents = 1000000);

    void NameTrack(int64_t track, std::string name) EXCLUDES(mutex_);
    // A slice from begin to end on one track.
    void Span(std::string name, std::string category, int64_t track, Clock::time_point begin, Clock::time_point end,
              Args args = {});
    void Instant(std::string name, std::string category, int64_t track, Clock::time_point at, Args args = {});
    // An asynchronous slice (may overlap others on its track), such as one frame's way through.
    void AsyncSpan(std::string name, std::string category, uint64_t id, int64_t track, Clock::time_point begin,
                   Clock::time_point end, Args args = {});

    // The two ends of an arrow from the slice at `at` on one track to the slice at `at` on another.
    void FlowStart(std::string name, uint64_t id, int64_t track, Clock::time_point at);
    void FlowEnd(std::string name, uint64_t id, int64_t track, Clock::time_point at);
    // A value of a counter track (such as a queue depth).
    void Counter(std::string name, Clock::time_point at, std::string series, int64_t value);

    // The run was interrupted at `at`: a marker on the control track (kept whatever the cap)
    // and "interrupted" in the file's otherData. The first call counts.
    void MarkInterrupted(Clock::time_point at) EXCLUDES(mutex_);

    std::string ToJson() const EXCLUDES(mutex_);
    bool Write(const std::string& path, std::string* error) const;
    size_t EventCount() const EXCLUDES(mutex_);
    size_t Dropped() const EXCLUDES(mutex_);
    size_t Capacity() const { return maxEvents_; }

private:
    struct Event {
        char phase;
        std::string name;
        std::string category;
        int64_t track;
        int64_t ts;   // microseconds since the timeline began
        int64_t dur;  // 'X' only; 'C': the value
        uint64_t id;  // 'b', 'e', 's' and 'f' only
        Args args;
    };
    void Add(Event e) EXCLUDES(mutex_);
    void Push(Event e) REQUIRES(mutex_);
    int64_t Micro(Clock::time_point t) const;

    const Clock::time_point origin_;
    const size_t maxEvents_;
    mutable Mutex mutex_;
    std::vector<Event> events_ GUARDED_BY(mutex_);  // the first ones, up to half the capacity
    std::vector<Event> ring_ GUARDED_BY(mutex_);    // then the latest; ringNext_ is the oldest once it is full
    size_t ringNext_ GUARDED_BY(mutex_) = 0;
    std::vector<std::pair<int64_t, std::string>> tracks_ GUARDED_BY(mutex_);
    size_t dropped_ GUARDED_BY(mutex_) = 0;
    std::optional<int64_t> interruptedAt_ GUARDED_BY(mutex_);
};

}  // namespace host
