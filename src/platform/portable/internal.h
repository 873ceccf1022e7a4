// Shared internals of the stand-in platform. Included first by every source but guids.cpp.
#pragma once

#include <atomic>
#include <string>

#include "platform/platform.h"
#include "platform/testing.h"

namespace plat {

using platform::testing::ObjectKind;

// Live-object counters, one per kind, changed by every object's constructor and destructor.
extern std::atomic<long> g_live[static_cast<unsigned>(ObjectKind::Count)];
extern std::atomic<long> g_liveKernelEvents;

// Counts one object of its kind for as long as it lives.
template <ObjectKind K>
struct LiveCount {
    LiveCount() noexcept { g_live[static_cast<unsigned>(K)].fetch_add(1, std::memory_order_relaxed); }
    LiveCount(const LiveCount&) noexcept : LiveCount() {}
    ~LiveCount() { g_live[static_cast<unsigned>(K)].fetch_sub(1, std::memory_order_relaxed); }
};

// The reference count and IUnknown plumbing of a stand-in object.
class RefCounted {
public:
    ULONG AddRefImpl() noexcept { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    template <class Self>
    ULONG ReleaseImpl(Self* self) noexcept {
        const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete self;
        return left;
    }

private:
    std::atomic<ULONG> refs_{1};
};

// Text helpers (UTF-8 on the narrow side, UTF-32 on the wide side).
std::string ToUtf8(const wchar_t* s, size_t n);
std::wstring FromUtf8(const char* s, size_t n);

// The stand-in's own clock in 100-ns units (monotonic).
uint64_t Now100ns() noexcept;

// Objects that QueueEventParamVar and the work queue build without going through the fault seam.
HRESULT CreateMediaEventNoFault(MediaEventType met, REFGUID ext, HRESULT status, const PROPVARIANT* value,
                                IMFMediaEvent** out) noexcept;
HRESULT CreateMemoryBufferNoFault(DWORD cbMaxLength, IMFMediaBuffer** out) noexcept;

// Posts a callback to the platform's work queue: Invoke(result) runs later on a work-queue thread.
// Takes a reference on both; never calls back from within the call (a callback that posts may
// find its item run on its own thread once it has returned).
void PostWorkItem(IMFAsyncCallback* callback, IMFAsyncResult* result) noexcept;
HRESULT CreateAsyncResult(IUnknown* state, IMFAsyncResult** out) noexcept;
// A result whose GetObject answers object (one reference held on it).
HRESULT CreateAsyncResult(IUnknown* object, IUnknown* state, IMFAsyncResult** out) noexcept;

// Equality of two attribute values as the platform compares them (type and value).
bool PropVariantEqual(const PROPVARIANT& a, const PROPVARIANT& b) noexcept;

}  // namespace plat
