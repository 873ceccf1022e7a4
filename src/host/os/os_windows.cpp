#include "host/os/os.h"

#include <io.h>

#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "module/ids.h"

namespace host::os {

namespace {

std::wstring Wide(const std::string& s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    std::wstring w(n > 0 ? size_t(n) : 0, L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
    if (!w.empty()) w.pop_back();
    return w;
}

std::string Narrow(const std::wstring& w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
    if (!s.empty()) s.pop_back();
    return s;
}

template <class F>
F Export(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The server file registered for a class, or empty.
std::wstring RegisteredServer(const CLSID& clsid) {
    wchar_t guid[40];
    if (StringFromGUID2(clsid, guid, 40) == 0) return {};
    const std::wstring key = std::wstring(L"CLSID\\") + guid + L"\\InprocServer32";
    wchar_t path[MAX_PATH];
    DWORD bytes = sizeof path;
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, path, &bytes) != ERROR_SUCCESS)
        return {};
    return path;
}

// Activated through COM: the runtime owns the module; DllCanUnloadNow is read from the loaded DLL.
class ComModule final : public TransformModule {
public:
    explicit ComModule(const CLSID& clsid) : clsid_(clsid) {}
    using TransformModule::CreateTransform;
    HRESULT CreateTransform(IMFDeviceTransform** transform, CreationTrace* trace) override {
        *transform = nullptr;
        trace->call = "CoCreateInstance";
        HRESULT hr = CoCreateInstance(clsid_, nullptr, CLSCTX_INPROC_SERVER, IID_IMFDeviceTransform,
                                      reinterpret_cast<void**>(transform));
        if (SUCCEEDED(hr) && !*transform) {
            trace->nullPointer = true;
            hr = E_POINTER;
        } else if (FAILED(hr) && *transform) {
            (*transform)->Release();
            *transform = nullptr;
        }
        trace->hr = hr;
        return hr;
    }
    HRESULT CanUnloadNow() override {
        std::wstring server = RegisteredServer(clsid_);
        HMODULE module = GetModuleHandleW(server.empty() ? L"dmft.dll" : server.c_str());
        if (!module) return S_OK;  // the runtime has unloaded it already
        auto fn = Export<CanUnloadNowFn>(module, "DllCanUnloadNow");
        return fn ? fn() : E_NOTIMPL;
    }
    std::string Description() const override {
        wchar_t guid[40] = L"?";
        StringFromGUID2(clsid_, guid, 40);
        const std::wstring server = RegisteredServer(clsid_);
        return "CoCreateInstance " + Narrow(guid) + " (registered class" +
               (server.empty() ? std::string() : ", " + Narrow(server)) + ")";
    }

private:
    CLSID clsid_;
};

class LibraryModule final : public ExportedModule {
public:
    LibraryModule(HMODULE module, std::string path, GetClassObjectFn getClassObject, CanUnloadNowFn canUnloadNow,
                  const CLSID& clsid)
        : ExportedModule(getClassObject, canUnloadNow, clsid), module_(module), path_(std::move(path)) {}
    ~LibraryModule() override { FreeLibrary(module_); }

    std::string Description() const override { return "LoadLibrary " + path_; }

private:
    HMODULE module_;
    std::string path_;
};

std::unique_ptr<TransformModule> LoadLibraryModule(const std::string& path, std::string* error, const CLSID& clsid) {
    HMODULE module = LoadLibraryW(Wide(path).c_str());
    if (!module) {
        *error = "cannot load the transform module " + path + " (error " + std::to_string(GetLastError()) + ")";
        return nullptr;
    }
    auto getClassObject = Export<GetClassObjectFn>(module, "DllGetClassObject");
    auto canUnloadNow = Export<CanUnloadNowFn>(module, "DllCanUnloadNow");
    if (!getClassObject || !canUnloadNow) {
        *error = path + " does not export DllGetClassObject and DllCanUnloadNow";
        FreeLibrary(module);
        return nullptr;
    }
    return std::make_unique<LibraryModule>(module, path, getClassObject, canUnloadNow, clsid);
}

}  // namespace

std::string DefaultModulePath() {
    wchar_t buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    std::wstring exe(buf, n);
    auto slash = exe.find_last_of(L"\\/");
    return Narrow(slash == std::wstring::npos ? std::wstring(L".") : exe.substr(0, slash)) + "\\dmft.dll";
}

std::unique_ptr<TransformModule> LoadTransformModule(const std::string& path, std::string* error, const CLSID& clsid,
                                                     bool comOnly) {
    if (!path.empty()) return LoadLibraryModule(path, error, clsid);
    // The pipeline's way first: the registered class through the COM runtime. The probe's
    // transform is let go at once; CoCreateInstance is bounded with every later creation.
    const std::wstring server = RegisteredServer(clsid);
    if (!server.empty()) return std::make_unique<ComModule>(clsid);
    wchar_t guid[40] = L"?";
    StringFromGUID2(clsid, guid, 40);
    if (comOnly || !IsEqualGUID(clsid, CLSID_MultipinMft)) {
        // A class named on the command line is tested as the pipeline finds it, or not at all.
        *error = "class " + Narrow(guid) +
                 " is not registered (no InprocServer32 under HKEY_CLASSES_ROOT\\CLSID; CoCreateInstance would return "
                 "REGDB_E_CLASSNOTREG (0x80040154)); register its DLL with regsvr32, or give --module FILE";
        return nullptr;
    }
    return LoadLibraryModule(DefaultModulePath(), error, clsid);
}

void ExitNow(int code) {
    // ExitProcess would wait for the loader lock a thread stuck in a DllMain holds.
    TerminateProcess(GetCurrentProcess(), UINT(code));
    std::_Exit(code);
}

ThreadApartment::ThreadApartment() { joined_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)); }
ThreadApartment::~ThreadApartment() {
    if (joined_) CoUninitialize();
}

namespace {

bool UnderWine();

// The threads of this process, by identifier.
std::vector<DWORD> ProcessThreads() {
    std::vector<DWORD> ids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self) ids.push_back(entry.th32ThreadID);
    }
    CloseHandle(snapshot);
    return ids;
}

// The threads MFStartup started (its work queue's), which StopPlatform waits for; both run on the
// main thread.
std::vector<HANDLE> g_platformThreads;

}  // namespace

bool StartPlatform(std::string* error) {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        *error = "CoInitializeEx failed";
        return false;
    }
    const std::vector<DWORD> before = UnderWine() ? ProcessThreads() : std::vector<DWORD>{};
    hr = MFStartup(MF_VERSION, MFSTARTUP_FULL);
    if (FAILED(hr)) {
        CoUninitialize();
        *error = "MFStartup failed";
        return false;
    }
    if (UnderWine()) {
        for (DWORD id : ProcessThreads()) {
            if (std::find(before.begin(), before.end(), id) != before.end()) continue;
            if (g_platformThreads.size() == MAXIMUM_WAIT_OBJECTS) break;
            if (HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, id)) g_platformThreads.push_back(thread);
        }
    }
    return true;
}

// Under Wine, a process that leaves while one of its threads is still starting or ending (the work
// queue's thread, which MFStartup starts and MFShutdown ends, both without waiting) is at times
// killed by Wine's server at exit: the exit code is lost to 137, mostly on a busy machine and on
// the paths that give up early. Waiting for those threads after MFShutdown leaves the process
// with none of them. Bounded: a thread that does not end costs the wait, nothing else. On Windows
// nothing waits: the fault is Wine's, and whether MFShutdown ends those threads there at once is
// not documented.
void StopPlatform() {
    MFShutdown();
    if (!g_platformThreads.empty()) {
        WaitForMultipleObjects(DWORD(g_platformThreads.size()), g_platformThreads.data(), TRUE,
                               DWORD(2000 * SlownessFactor()));
        for (HANDLE thread : g_platformThreads) CloseHandle(thread);
        g_platformThreads.clear();
    }
    CoUninitialize();
}

namespace {
bool UnderWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}
}  // namespace

bool EnableTrace(UCHAR, ULONG, TraceCallback, std::string* error) {
    *error = UnderWine() ? "no trace events under Wine: Wine's event tracing is a stub (registration succeeds, no "
                           "consumer is ever called); use the portable build for --trace"
                         : "tracing is unavailable on Windows builds of the host (the system's event tracing has no "
                           "in-process consumer here)";
    return false;
}

void DisableTrace() {}

LiveCounts CountLiveObjects() { return LiveCounts{}; }

FaultSuspend::FaultSuspend() {}
FaultSuspend::~FaultSuspend() {}

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

}  // namespace host::os

namespace host::os {

double SlownessFactor() {
    // Wine's loader, thread pool and page faults make every step slower than on Windows.
    return UnderWine() ? 5 : 1;
}

}  // namespace host::os
