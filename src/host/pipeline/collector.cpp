/*
 * Turns output announcements into ProcessOutput calls and keeps the books of both. An announcement
 * is put off while paused, used up by an earlier call's surplus, or answered by a call on the same
 * thread. The call asks the owner for its streams, hands each sample over, releases it, and only
 * then books the result and wakes waiters. lock_ covers the books, the pause flag and the surplus,
 * but is not held across ProcessOutput or the callbacks in Options; the predicate of WaitFor does
 * run under it.
 */
#include "host/pipeline/collector.h"

namespace host::model {

Collector::Collector(IMFDeviceTransform* transform, Options options) : transform_(transform), options_(std::move(options)) {}

void Collector::SetStreams(std::vector<DWORD> streams) {
    AutoLock guard(lock_);
    streams_ = std::move(streams);
}

Collector::Call Collector::Announced() {
    // Deferred or collected, decided once: a Resume in between already counts a deferred one.
    bool deferred = false;
    {
        AutoLock guard(lock_);
        ++books_.announced;
        if (paused_) {
            ++books_.deferred;
            deferred = true;
        } else if (ahead_ > 0) {
            --ahead_;
            changed_.NotifyAll();
            return Call{};
        }
    }
    changed_.NotifyAll();
    if (deferred) return Call{};
    return Collect();
}

void Collector::Pause() {
    AutoLock guard(lock_);
    paused_ = true;
}

size_t Collector::Resume() {
    uint64_t deferred;
    {
        AutoLock guard(lock_);
        paused_ = false;
        deferred = books_.deferred;
        books_.deferred = 0;
    }
    // Goes to Collect directly: these announcements were booked when they arrived, and Announced
    // would count them twice.
    for (uint64_t i = 0; i < deferred; ++i) Collect();
    return size_t(deferred);
}

Collector::Call Collector::Collect() {
    std::vector<DWORD> streams;
    std::vector<uint64_t> tags;
    if (options_.streams) {
        streams = options_.streams(&tags);
    } else {
        AutoLock guard(lock_);
        streams = streams_;
    }
    Call call;
    // Nothing to ask: made stays false, the books do not move and done is not called.
    if (streams.empty()) return call;
    std::vector<MFT_OUTPUT_DATA_BUFFER> buffers;
    buffers.reserve(streams.size());
    for (DWORD id : streams) buffers.push_back(MFT_OUTPUT_DATA_BUFFER{id, nullptr, 0, nullptr});
    DWORD status = 0;
    call.made = true;
    call.beginTick = GetTickCount64();
    call.hr = transform_->ProcessOutput(0, DWORD(buffers.size()), buffers.data(), &status);
    call.endTick = GetTickCount64();
    std::vector<DWORD> outs;
    for (size_t i = 0; i < buffers.size(); ++i) {
        MFT_OUTPUT_DATA_BUFFER& b = buffers[i];
        if (b.pEvents) b.pEvents->Release();
        if (!b.pSample) continue;
        ++call.collected;
        outs.push_back(b.dwStreamID);
        // Tags pair with buffers by position; a list shorter than the streams gives 0 for the
        // rest.
        if (options_.sample) options_.sample(b.dwStreamID, b.pSample, i < tags.size() ? tags[i] : 0);
        b.pSample->Release();
    }
    {
        AutoLock guard(lock_);
        ++books_.calls;
        if (call.collected == 0 && SUCCEEDED(call.hr)) ++books_.empty;
        books_.collected += call.collected;
        for (DWORD id : outs) ++books_.perOutput[id];
        // Three samples from one call add 2, so the next two announcements return without a call
        // unless collection is paused.
        if (options_.answerAhead && call.collected > 1) ahead_ += call.collected - 1;
    }
    changed_.NotifyAll();
    if (options_.done) options_.done(call);
    return call;
}

Collector::Books Collector::Read() const {
    AutoLock guard(lock_);
    return books_;
}

bool Collector::WaitFor(const std::function<bool(const Books&)>& done, DWORD stallMs) {
    AutoLock guard(lock_);
    ULONGLONG deadline = DeadlineIn(stallMs);
    uint64_t seen = books_.announced + books_.collected;
    while (!done(books_)) {
        if (!changed_.WaitBefore(lock_, deadline)) return false;
        // Either count moving starts the time-out afresh, so a slow but steady flow does not end
        // the wait.
        if (books_.announced + books_.collected != seen) {
            seen = books_.announced + books_.collected;
            deadline = DeadlineIn(stallMs);
        }
    }
    return true;
}

}  // namespace host::model
