// The pipeline model's condition: waits on the platform's kernel events, each waiter on an
// event of its own, so that the controlled scheduler sees every wait and every wake-up and a
// NotifyAll reaches every thread that was waiting when it came.
//
// Use: the state a wait depends on is guarded by a CritSec; the waiter holds it (once) when it
// checks and calls Wait; the notifier changes the state under it and calls NotifyAll (with or
// without it held).
#pragma once

#include <vector>

#include "platform/platform.h"
// after the platform: the critical section comes from it
#include "platform/lock.h"

namespace host::model {

// Milliseconds left until a GetTickCount64 deadline (0 once it passed).
DWORD Remaining(ULONGLONG deadline);
ULONGLONG DeadlineIn(DWORD ms);

class Signal {
public:
    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    // Leaves `lock` (held exactly once) until a NotifyAll or the time-out, then takes it again.
    // False on the time-out.
    bool Wait(CritSec& lock, DWORD ms) REQUIRES(lock) EXCLUDES(waitersLock_);
    // Waits as Wait does, at most until the deadline; false, without waiting, once it passed.
    // Callers loop: while (!condition) if (!signal.WaitBefore(lock, deadline)) break;
    bool WaitBefore(CritSec& lock, ULONGLONG deadline) REQUIRES(lock) EXCLUDES(waitersLock_) {
        const DWORD left = Remaining(deadline);
        if (left == 0) return false;
        Wait(lock, left);
        return true;
    }
    void NotifyAll() EXCLUDES(waitersLock_);

private:
    CritSec waitersLock_;
    std::vector<HANDLE> waiters_ GUARDED_BY(waitersLock_);
};

}  // namespace host::model
