// Module entry, class factory, object counting and trace registration.
#include "module/dllmain.h"

#include "module/ids.h"
#include "transform/multipinmft.h"

DMFT_TRACE_FILE(0xb7973f0d, 0x97e0, 0x4aa7, 0xa4, 0xc5, 0xc4, 0x91, 0xa9, 0xe8, 0xdd, 0xed);

HINSTANCE g_hModule = nullptr;
LONG volatile g_ObjectCount = 0;
LONG volatile g_LockCount = 0;

// DllGetClassObject scans this table for the requested class. The bound of 1 is repeated in the
// extern declaration, so a new row needs both changed.
const ClassTableEntry g_ClassTable[1] = {
    {&CLSID_MultipinMft, &CreateMultipinMftInstance},
};

namespace {
// The module's file name as the error kit shows it in failure texts.
char g_ModuleName[MAX_PATH] = "dmft";

// Cuts the file name off the module's full path and hands it to the error kit. Each early return
// skips that call, so a failed lookup changes nothing in the kit.
void SetModuleNameFromHandle(HINSTANCE instance) {
    WCHAR path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(instance, path, MAX_PATH);
    // On truncation GetModuleFileNameW returns the buffer size, so a length equal to MAX_PATH
    // means a path cut short.
    if (length == 0 || length >= MAX_PATH) return;
    const WCHAR* name = path;
    // name moves behind each separator and so ends at the last part: for C:\cam\x.dll it passes
    // cam\x.dll and stops at x.dll.
    for (const WCHAR* p = path; *p; ++p) {
        if (*p == L'\\' || *p == L'/') name = p + 1;
    }
    // The length of -1 makes the conversion include the terminator, so success returns at least 1.
    const int written = WideCharToMultiByte(CP_ACP, 0, name, -1, g_ModuleName, MAX_PATH, nullptr, nullptr);
    if (written <= 0) return;
    g_ModuleName[MAX_PATH - 1] = '\0';
    errkit::SetModuleName(g_ModuleName);
}
}  // namespace

// ---- Module entry -----------------------------------------------------------------------------

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_hModule = instance;
        DisableThreadLibraryCalls(instance);
        SetModuleNameFromHandle(instance);

        // Cleared before the registration: RegisterTraceGuidsW can run the callback before it
        // returns when a session has already enabled the provider, and clearing afterwards would
        // wipe the logger it stored.
        g_TraceControl.loggerHandle = 0;
        g_TraceControl.level = 0;
        g_TraceControl.flags = 0;
        TRACE_GUID_REGISTRATION registration = {&DMFT_TRACE_CONTROL_GUID, nullptr};
        // Tracing stays silent when the registration fails.
        const ULONG status = RegisterTraceGuidsW(TraceControlCallback, &g_TraceControl, &DMFT_TRACE_CONTROL_GUID, 1,
                                                 &registration, nullptr, nullptr, &g_TraceControl.registrationHandle);
        g_TraceControl.registered = status == ERROR_SUCCESS ? 1 : 0;

        // A different callback already installed ends the process inside the kit.
        errkit::SetResultLoggingCallback(&LogFailureToTrace);
    } else if (reason == DLL_PROCESS_DETACH) {
        // Taken down in reverse order: first the failure callback, which writes trace events, then
        // the registration.
        errkit::SetResultLoggingCallback(nullptr);
        if (g_TraceControl.registered) {
            if (g_TraceControl.registrationHandle != 0) UnregisterTraceGuids(g_TraceControl.registrationHandle);
            g_TraceControl.registrationHandle = 0;
            g_TraceControl.loggerHandle = 0;
            g_TraceControl.registered = 0;
        }
    }
    return TRUE;
}

// A new factory starts with one reference. A successful query adds the caller's and the Release
// below drops the first, leaving 1; after a failed query that Release takes the count from 1 to 0
// and frees the factory.
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    const ClassTableEntry* entry = nullptr;
    for (const ClassTableEntry& row : g_ClassTable) {
        if (std::memcmp(row.clsid, &rclsid, sizeof(CLSID)) == 0) {
            entry = &row;
            break;
        }
    }
    if (!entry) return CLASS_E_CLASSNOTAVAILABLE;
    CClassFactory* factory = NewNoThrow<CClassFactory>(entry->createFunction);
    if (!factory) return E_OUTOFMEMORY;
    const HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
}

STDAPI DllCanUnloadNow(void) {
    // Each counter is read atomically; the pair is not a snapshot.
    const LONG locks = InterlockedCompareExchange(&g_LockCount, 0, 0);
    // Exchanging 0 for 0 returns the value without changing it. While a client holds a factory,
    // locks is at least 1 and the answer is S_FALSE even with no object alive.
    const LONG objects = InterlockedCompareExchange(&g_ObjectCount, 0, 0);
    const HRESULT hr = (locks == 0 && objects == 0) ? S_OK : S_FALSE;
    TRACE_INFO(locks, objects, hr);
    return hr;
}

// ---- Class factory ----------------------------------------------------------------------------

CClassFactory::CClassFactory(CreateInstanceFunction function) noexcept : createFunction(function) {
    // Held for the factory's whole life, so the module stays loaded for a client that has a
    // factory but no object yet.
    InterlockedIncrement(&g_LockCount);
}

CClassFactory::~CClassFactory() { InterlockedDecrement(&g_LockCount); }

STDMETHODIMP CClassFactory::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) CClassFactory::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refCount)); }

STDMETHODIMP_(ULONG) CClassFactory::Release() {
    // The result is kept in a local because refCount is gone once the object is deleted.
    const LONG count = InterlockedDecrement(&refCount);
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

STDMETHODIMP CClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
    if (outer) return CLASS_E_NOAGGREGATION;
    return createFunction(riid, ppv);
}

STDMETHODIMP CClassFactory::LockServer(BOOL lockServer) {
    if (lockServer) {
        InterlockedIncrement(&g_LockCount);
    } else {
        InterlockedDecrement(&g_LockCount);
    }
    return S_OK;
}

// The new transform has no reference of its own, so a failed query has to end in delete rather
// than Release.
HRESULT CreateMultipinMftInstance(REFIID riid, void** ppv) {
    if (!ppv) RETURN_IF_FAILED_TRACED(E_POINTER);
    CMultipinMft* transform = NewNoThrow<CMultipinMft>();
    if (!transform) RETURN_IF_FAILED_TRACED(E_OUTOFMEMORY);
    // The query takes the object's first reference, which belongs to the caller.
    const HRESULT hr = transform->QueryInterface(riid, ppv);
    if (FAILED(hr)) {
        TRACE_ERROR(hr);
        delete transform;
        return hr;
    }
    TRACE_INFO(hr);
    return hr;
}

// ---- Tracing ----------------------------------------------------------------------------------

ULONG WINAPI TraceControlCallback(WMIDPREQUESTCODE requestCode, PVOID context, ULONG* bufferSize, PVOID buffer) {
    if (bufferSize) *bufferSize = 0;
    TraceControlBlock* const control = static_cast<TraceControlBlock*>(context);
    if (!control) return ERROR_INVALID_PARAMETER;
    if (requestCode == WMI_ENABLE_EVENTS) {
        const TRACEHANDLE logger = GetTraceLoggerHandle(buffer);
        // Level and flags first: a statement that sees the logger sees what it asked for.
        control->level = GetTraceEnableLevel(logger);
        control->flags = GetTraceEnableFlags(logger);
        control->loggerHandle = logger;
        return ERROR_SUCCESS;
    }
    if (requestCode == WMI_DISABLE_EVENTS) {
        // The logger goes first here, so the level and flags are not cleared while a logger is
        // still in place.
        control->loggerHandle = 0;
        control->level = 0;
        control->flags = 0;
        return ERROR_SUCCESS;
    }
    return ERROR_INVALID_PARAMETER;
}

void LogFailureToTrace(const errkit::FailureInfo& failure) noexcept {
    // Checked first, so that no text is formatted when no consumer listens at error level.
    if (!TraceLevelEnabled(TRACE_LEVEL_ERROR)) return;
    WCHAR text[errkit::kMaxFailureText];
    errkit::GetFailureLogString(text, errkit::kMaxFailureText, failure);
    // __LINE__ is the line of this call, so the event's line number does not locate the failure;
    // its details travel in the text.
    trace_detail::Emit(kTraceFileGuid, static_cast<USHORT>(__LINE__), static_cast<const wchar_t*>(text));
}
