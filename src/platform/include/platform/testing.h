// Test seams of the portable platform: fault injection, live-object counters, the registry
// store, the trace consumer and the debugger. Not available on Windows.
#pragma once

#include "platform/platform.h"

#if defined(_WIN32)
#error "platform/testing.h is part of the portable platform only"
#endif

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::testing {

// ---- Fault injection ---------------------------------------------------------------------------
// Counts every fallible call (faults::Check) while not suspended. When armed, the nth counted call
// from now (1-based) fails with hr; persistent makes every later call fail too.
PLATFORM_API void ArmFault(uint64_t nth, bool persistent, HRESULT hr = E_OUTOFMEMORY);
PLATFORM_API void DisarmFault();
// Runs hook once, on the thread that makes the nth counted call from now (1-based), before that
// call goes on; for making something happen at an exact point of a scenario. Empty disarms it.
PLATFORM_API void SetCallHook(uint64_t nth, std::function<void()> hook);
PLATFORM_API uint64_t FallibleCallCount();  // counted calls since the last ResetFallibleCallCount
PLATFORM_API void ResetFallibleCallCount();
PLATFORM_API uint64_t InjectedFailureCount();
// The site of the first injected failure since ArmFault, when there was one.
PLATFORM_API std::optional<faults::Site> FirstInjectedSite();

// Suspends counting and injection on the calling thread (for a host's own platform calls).
class PLATFORM_API ScopedFaultSuspend {
public:
    ScopedFaultSuspend();
    ~ScopedFaultSuspend();
    ScopedFaultSuspend(const ScopedFaultSuspend&) = delete;
    ScopedFaultSuspend& operator=(const ScopedFaultSuspend&) = delete;
};

// ---- Live objects ------------------------------------------------------------------------------
enum class ObjectKind : unsigned { Attributes, MediaType, Sample, Buffer, Event, EventQueue, Collection, Count };
PLATFORM_API long LiveObjects(ObjectKind kind);
PLATFORM_API long LiveObjectsTotal();
// Live kernel events (CreateEventW handles not closed).
PLATFORM_API long LiveKernelEvents();
// Threads blocked right now in a wait on this kernel event (0 for an unknown handle).
PLATFORM_API long KernelEventWaiters(HANDLE event);

// ---- Registry ----------------------------------------------------------------------------------
// Paths are relative to HKEY_LOCAL_MACHINE, with backslashes ("Software\\Classes\\CLSID\\{...}").
PLATFORM_API void RegistryDenyWrites(bool deny);
PLATFORM_API void RegistryClear();
// Key handles opened or created and not closed yet.
PLATFORM_API long RegistryOpenHandles();
PLATFORM_API bool RegistryKeyExists(const std::wstring& path);
// The value's data and type; valueName empty means the default value.
struct RegistryValue {
    DWORD type;
    std::vector<BYTE> data;
};
PLATFORM_API std::optional<RegistryValue> RegistryReadValue(const std::wstring& path, const std::wstring& valueName);
PLATFORM_API std::optional<std::wstring> RegistryReadString(const std::wstring& path, const std::wstring& valueName);

// ---- Trace consumer ----------------------------------------------------------------------------
struct PLATFORM_API TraceRecord {
    GUID messageGuid;
    USHORT number;
    ULONG messageFlags;
    std::vector<std::vector<BYTE>> values;
    DWORD threadId;
    uint64_t timestamp;  // 100-ns units
    uint64_t sequence;

    uint32_t U32(size_t i) const;
    uint64_t U64(size_t i) const;
    std::string Str(size_t i) const;
    std::wstring WStr(size_t i) const;
};
using TraceSink = std::function<void(const TraceRecord&)>;
// Enables a registered provider as a consumer session would (its control callback runs with
// WMI_ENABLE_EVENTS); events reach the sink on the writing thread. False when no provider is
// registered under that control GUID.
PLATFORM_API bool EnableProvider(const GUID& controlGuid, UCHAR level, ULONG flags, TraceSink sink);
PLATFORM_API void DisableProvider(const GUID& controlGuid);

// ---- Debugger ----------------------------------------------------------------------------------
PLATFORM_API void SetDebuggerPresent(bool present);
PLATFORM_API std::vector<std::wstring> TakeDebugOutput();

}  // namespace platform::testing
