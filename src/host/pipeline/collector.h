// The pipeline's collection: one ProcessOutput per METransformHaveOutput, with a buffer for every
// stream the pipeline asks (the event does not say which stream has output), each sample handed
// to the owner and released. Collection can be paused: announcements are then counted and
// answered on Resume, so that samples queue up in the transform. Its books are the
// announcements read, the calls made and the samples collected, per output.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "host/pipeline/signal.h"
#include "platform/platform.h"

namespace host::model {

class Collector {
public:
    struct Call {
        bool made = false;  // false: nothing to ask, or answered ahead
        HRESULT hr = S_OK;
        unsigned collected = 0;
        ULONGLONG beginTick = 0, endTick = 0;
    };
    struct Options {
        // Before each call, on its thread: the streams to ask (in order; empty asks nothing), each
        // with a tag of the owner's that comes back with its sample. Unset: the streams given to
        // SetStreams, tagged 0.
        std::function<std::vector<DWORD>(std::vector<uint64_t>* tags)> streams;
        // Each sample collected, valid for the call (AddRef to keep it), with its stream's tag.
        std::function<void(DWORD output, IMFSample* sample, uint64_t tag)> sample;
        // After each call.
        std::function<void(const Call&)> done;
        // A call that collects n samples answers the n - 1 announcements after it without a call: it
        // asked every stream, so those samples came out already. This keeps the event queue no
        // longer than the samples in the transform.
        bool answerAhead = false;
    };

    Collector(IMFDeviceTransform* transform, Options options);
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    void SetStreams(std::vector<DWORD> streams) EXCLUDES(lock_);
    // One METransformHaveOutput, on the reader's thread: booked, then collected unless paused.
    Call Announced() EXCLUDES(lock_);
    void Pause() EXCLUDES(lock_);
    // Collects what was announced while paused, on the calling thread; the calls made.
    size_t Resume() EXCLUDES(lock_);

    struct Books {
        uint64_t announced = 0;
        uint64_t deferred = 0;  // announced while paused, not yet collected
        uint64_t calls = 0;
        uint64_t empty = 0;  // calls that succeeded and found nothing
        uint64_t collected = 0;
        std::map<DWORD, uint64_t> perOutput;
    };
    Books Read() const EXCLUDES(lock_);
    // Waits until done(books) holds; the time-out counts from the last announcement or sample.
    // False on it.
    bool WaitFor(const std::function<bool(const Books&)>& done, DWORD stallMs) EXCLUDES(lock_);

private:
    Call Collect() EXCLUDES(lock_);

    IMFDeviceTransform* const transform_;
    const Options options_;
    mutable CritSec lock_;
    Signal changed_;
    std::vector<DWORD> streams_ GUARDED_BY(lock_);
    bool paused_ GUARDED_BY(lock_) = false;
    uint64_t ahead_ GUARDED_BY(lock_) = 0;
    Books books_ GUARDED_BY(lock_);
};

}  // namespace host::model
