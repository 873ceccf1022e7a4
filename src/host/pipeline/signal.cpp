#include "host/pipeline/signal.h"

#include <algorithm>

namespace host::model {

ULONGLONG DeadlineIn(DWORD ms) { return ms == INFINITE ? ~ULONGLONG(0) : GetTickCount64() + ms; }

DWORD Remaining(ULONGLONG deadline) {
    if (deadline == ~ULONGLONG(0)) return INFINITE;
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return 0;
    const ULONGLONG left = deadline - now;
    return left >= INFINITE ? INFINITE - 1 : DWORD(left);
}

bool Signal::Wait(CritSec& lock, DWORD ms) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!event) {
        // No event to wait on: give the lock up for a moment rather than spin inside it.
        AutoUnlock open(lock);
        Sleep(1);
        return true;
    }
    {
        AutoLock guard(waitersLock_);
        waiters_.push_back(event);
    }
    DWORD result;
    {
        // Registered before the lock is left: a change made after this point is notified to us.
        AutoUnlock open(lock);
        result = WaitForSingleObject(event, ms);
    }
    {
        AutoLock guard(waitersLock_);
        waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), event), waiters_.end());
    }
    CloseHandle(event);
    return result == WAIT_OBJECT_0;
}

void Signal::NotifyAll() {
    AutoLock guard(waitersLock_);
    for (HANDLE event : waiters_) SetEvent(event);
}

}  // namespace host::model
