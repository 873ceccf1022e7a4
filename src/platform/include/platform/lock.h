// Re-entrant critical section with a lock-order rank, and scoped guards.
//
// The system's lock order is transform, input pin, output pin, event generator. In debug builds
// (DMFT_LOCK_ORDER_CHECKS) every acquisition of a lock the thread does not already hold is
// checked against the ranks the thread holds, and a violation ends the process with a message.
#pragma once

#include "platform/thread_annotations.h"

enum class LockRank : int {
    Transform = 1,
    InputPin = 2,
    OutputPin = 3,
    EventGenerator = 4,
    Unranked = 100,  // leaf locks outside the system's order
};

namespace platform::lockorder {
#if defined(DMFT_LOCK_ORDER_CHECKS)
void OnAcquire(const void* lock, LockRank rank) noexcept;
void OnRelease(const void* lock) noexcept;
// How often the calling thread holds the lock (0: not at all).
unsigned HeldDepth(const void* lock) noexcept;
// Ends the process with the message unless the calling thread holds the lock exactly `depth`
// times (any depth above 0 when `depth` is 0).
void ExpectHeld(const void* lock, unsigned depth, const char* what) noexcept;
#else
inline void OnAcquire(const void*, LockRank) noexcept {}
inline void OnRelease(const void*) noexcept {}
inline void ExpectHeld(const void*, unsigned, const char*) noexcept {}
#endif
}  // namespace platform::lockorder

class CAPABILITY("mutex") CritSec {
public:
    explicit CritSec(LockRank rank = LockRank::Unranked) noexcept : rank_(rank) { InitializeCriticalSection(&cs_); }
    ~CritSec() { DeleteCriticalSection(&cs_); }
    CritSec(const CritSec&) = delete;
    CritSec& operator=(const CritSec&) = delete;

    void Lock() ACQUIRE() {
        platform::lockorder::OnAcquire(this, rank_);
        EnterCriticalSection(&cs_);
    }
    void Unlock() RELEASE() {
        LeaveCriticalSection(&cs_);
        platform::lockorder::OnRelease(this);
    }
    LockRank Rank() const noexcept { return rank_; }
    // Tells the analysis that the calling thread holds this lock, where it cannot see the
    // acquisition (a pin relying on its transform's lock); builds with lock-order checks verify it.
    void AssertHeld() const ASSERT_CAPABILITY(this) {
        platform::lockorder::ExpectHeld(this, 0, "a lock the caller must hold is not held");
    }

private:
    CRITICAL_SECTION cs_;
    LockRank rank_;
};

class SCOPED_CAPABILITY AutoLock {
public:
    explicit AutoLock(CritSec& cs) ACQUIRE(cs) : cs_(cs) { cs_.Lock(); }
    ~AutoLock() RELEASE() { cs_.Unlock(); }
    AutoLock(const AutoLock&) = delete;
    AutoLock& operator=(const AutoLock&) = delete;

private:
    CritSec& cs_;
};

// Leaves a held lock for the guard's scope and enters it again after. The lock must be held exactly
// once (checked in builds with lock-order checks): leaving one level of a re-entered lock would
// start a wait for another thread with the lock still held.
class SCOPED_CAPABILITY AutoUnlock {
public:
    explicit AutoUnlock(CritSec& cs) RELEASE(cs) : cs_(cs) {
        platform::lockorder::ExpectHeld(&cs_, 1, "AutoUnlock of a lock not held exactly once");
        cs_.Unlock();
    }
    // Annotated as the end of a scoped capability, as clang models unlock guards.
    ~AutoUnlock() RELEASE() { cs_.Lock(); }
    AutoUnlock(const AutoUnlock&) = delete;
    AutoUnlock& operator=(const AutoUnlock&) = delete;

private:
    CritSec& cs_;
};
