// Fault-injection seam. Every fallible call of the portable platform, and every allocation of
// the module's own objects (NewNoThrow), asks Check first; the Windows backend never injects.
#pragma once

namespace platform::faults {

enum class Site : unsigned {
    Allocation,      // the module's own objects and arrays
    ObjectCreation,  // MFCreate* of attribute stores, media types, samples, buffers, queues
    AttributeWrite,  // Set*, CopyAllItems, DeleteItem on attribute stores
    EventCreation,   // MFCreateMediaEvent
    EventQueue,      // QueueEvent, QueueEventParamVar, QueueEventParamUnk
    KernelObject,    // CreateEventW
    Registry,        // RegCreateKeyExW, RegSetValueExW, RegDeleteTreeW
    Count,
};

}  // namespace platform::faults

#if defined(_WIN32)
namespace platform::faults {
inline HRESULT Check(Site) noexcept { return S_OK; }
}  // namespace platform::faults
#else
namespace platform::faults {
// S_OK, or the HRESULT this call must fail with.
PLATFORM_API HRESULT Check(Site site) noexcept;
}  // namespace platform::faults
#endif
