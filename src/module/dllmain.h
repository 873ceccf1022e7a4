// Module entry, class factory, object counting, trace registration and self-registration.
#pragma once

#include "platform/platform.h"
#include "util/lifetime.h"

// Module instance handle, stored at process attach; read by self-registration.
extern HINSTANCE g_hModule;
// Live class factories plus outstanding LockServer(TRUE) calls; interlocked only.
extern LONG volatile g_LockCount;

using CreateInstanceFunction = HRESULT (*)(REFIID riid, void** ppv);

struct ClassTableEntry {
    const CLSID* clsid;
    CreateInstanceFunction createFunction;
};
extern const ClassTableEntry g_ClassTable[1];

class CClassFactory final : public IClassFactory {
public:
    explicit CClassFactory(CreateInstanceFunction function) noexcept;
    CClassFactory(const CClassFactory&) = delete;
    CClassFactory& operator=(const CClassFactory&) = delete;

    // Any thread; no lock.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    // Any thread; interlocked.
    STDMETHODIMP_(ULONG) AddRef() override;
    // Any thread; interlocked; the last release frees the factory and its lock count.
    STDMETHODIMP_(ULONG) Release() override;
    // Any thread; no lock. Refuses aggregation.
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
    // Any thread; interlocked.
    STDMETHODIMP LockServer(BOOL lock) override;

private:
    ~CClassFactory();

    LONG volatile refCount = 1;
    CreateInstanceFunction createFunction;
};

// The class table's creation function for the transform.
HRESULT CreateMultipinMftInstance(REFIID riid, void** ppv);

// The trace provider's control callback: records the consumer's logger handle, level and flags
// in the trace control block given as context.
ULONG WINAPI TraceControlCallback(WMIDPREQUESTCODE requestCode, PVOID context, ULONG* bufferSize, PVOID buffer);

// The error kit's logging callback: writes each failure record's text as an error-level event.
void LogFailureToTrace(const errkit::FailureInfo& failure) noexcept;

// Writes the class registration under HKEY_LOCAL_MACHINE.
HRESULT RegisterInProcServer(HINSTANCE module, REFCLSID clsid, LPCWSTR description, LPCWSTR threadingModel);

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
STDAPI DllCanUnloadNow(void);
STDAPI DllRegisterServer(void);
STDAPI DllUnregisterServer(void);
