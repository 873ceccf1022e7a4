// What a pin needs of the transform that owns it, and nothing more.
#pragma once

#include "platform/platform.h"

class IPinOwner {
public:
    // Construction of a pin: the lock that serialises the pins' sample calls with everything else
    // that touches their queues and links.
    virtual CritSec& SampleLock() = 0;
    // Any thread, also under the owner's lock: an event carrying MF_EVENT_MFT_INPUT_STREAM_ID.
    virtual HRESULT QueueInputStreamEvent(MediaEventType type, REFGUID extendedType, DWORD streamId) = 0;
    // Any thread: Shutdown has begun (it may still be running).
    virtual bool IsShuttingDown() const noexcept = 0;

protected:
    IPinOwner() noexcept = default;
    ~IPinOwner() = default;
    IPinOwner(const IPinOwner&) = delete;
    IPinOwner& operator=(const IPinOwner&) = delete;
};
