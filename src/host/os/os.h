// What the host needs from the operating system beyond the platform interfaces: loading the
// transform module, the trace consumer, live-object counters and the terminal. One source file
// per system (os_posix.cpp, os_windows.cpp), chosen by the build.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "module/ids.h"
#include "platform/platform.h"

namespace host::os {

// Where a transform's creation stands: the module call under way (written by the creating
// thread, read by the one that bounds it), and how the last one ended.
struct CreationTrace {
    std::atomic<const char*> call{"the module"};
    HRESULT hr = S_OK;
    bool nullPointer = false;  // the call succeeded and handed back no pointer
};

// The loaded transform module, as the camera pipeline reaches it.
class TransformModule {
public:
    virtual ~TransformModule() = default;
    // A new transform with one reference for the caller; the calls it makes go to trace.
    virtual HRESULT CreateTransform(IMFDeviceTransform** transform, CreationTrace* trace) = 0;
    HRESULT CreateTransform(IMFDeviceTransform** transform) {
        CreationTrace trace;
        return CreateTransform(transform, &trace);
    }
    // The module's DllCanUnloadNow.
    virtual HRESULT CanUnloadNow() = 0;
    // How the module was reached, for example "dlopen /x/bin/dmft.so".
    virtual std::string Description() const = 0;
};

using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using CanUnloadNowFn = HRESULT(STDAPICALLTYPE*)();

// A module reached through its two exports, without COM activation; the system's loader handle
// stays with the derived class. A call that succeeds without its pointer fails with E_POINTER.
class ExportedModule : public TransformModule {
public:
    ExportedModule(GetClassObjectFn getClassObject, CanUnloadNowFn canUnloadNow, const CLSID& clsid = CLSID_MultipinMft)
        : getClassObject_(getClassObject), canUnloadNow_(canUnloadNow), clsid_(clsid) {}

    using TransformModule::CreateTransform;
    HRESULT CreateTransform(IMFDeviceTransform** transform, CreationTrace* trace) override {
        *transform = nullptr;
        ComPtr<IClassFactory> factory;
        trace->call = "DllGetClassObject";
        HRESULT hr = getClassObject_(clsid_, IID_IClassFactory, factory.ReleaseAndGetVoidAddressOf());
        if (SUCCEEDED(hr) && !factory) return Null(trace);
        if (FAILED(hr)) return Failed(trace, hr);
        trace->call = "IClassFactory::CreateInstance";
        hr = factory->CreateInstance(nullptr, IID_IMFDeviceTransform, reinterpret_cast<void**>(transform));
        if (SUCCEEDED(hr) && !*transform) return Null(trace);
        if (FAILED(hr)) {
            if (*transform) (*transform)->Release();
            *transform = nullptr;
            return Failed(trace, hr);
        }
        trace->call = "IClassFactory::Release";
        factory.Reset();
        trace->hr = S_OK;
        return S_OK;
    }
    HRESULT CanUnloadNow() override { return canUnloadNow_(); }

private:
    static HRESULT Failed(CreationTrace* trace, HRESULT hr) {
        trace->hr = hr;
        return hr;
    }
    static HRESULT Null(CreationTrace* trace) {
        trace->nullPointer = true;
        return Failed(trace, E_POINTER);
    }

    GetClassObjectFn getClassObject_;
    CanUnloadNowFn canUnloadNow_;
    CLSID clsid_;
};

// Loads the module from path, or (path empty) the way the pipeline does: Linux, dmft.so next to
// the executable; Windows, COM activation of the registered class, else dmft.dll next to the
// executable. Null with *error set when it cannot be loaded. Another class than ours (any Device
// MFT): its module's DllGetClassObject is asked for it. comOnly (a class named on the command
// line, no path): on Windows only the COM activation of the registered class, never a file;
// the portable build has no COM runtime and asks the default module file for the class.
std::unique_ptr<TransformModule> LoadTransformModule(const std::string& path, std::string* error,
                                                     const CLSID& clsid = CLSID_MultipinMft, bool comOnly = false);

// The module file next to the running executable.
std::string DefaultModulePath();

// Process-wide set-up of COM and Media Foundation for the host's threads; false with *error set.
bool StartPlatform(std::string* error);
void StopPlatform();

// One trace event as the consumer receives it.
struct TraceEvent {
    GUID messageGuid;
    USHORT number;
    std::vector<std::vector<BYTE>> values;
    DWORD threadId;
    uint64_t timestamp;  // 100-ns units
};
using TraceCallback = std::function<void(const TraceEvent&)>;

// Enables the module's trace provider at level with flags; events reach the callback on the
// writing thread. False with *error set where no consumer is available (Wine's tracing is a stub).
bool EnableTrace(UCHAR level, ULONG flags, TraceCallback callback, std::string* error);
void DisableTrace();

// Live platform objects and kernel events, when the platform counts them.
struct LiveCounts {
    bool available = false;
    long objects = 0;
    long kernelEvents = 0;
};
LiveCounts CountLiveObjects();

// Suspends the platform's fault injection on this thread for the host's own platform calls
// (samples, media types and attribute stores the host creates). Does nothing where the platform
// injects no faults.
class FaultSuspend {
public:
    FaultSuspend();
    ~FaultSuspend();
    FaultSuspend(const FaultSuspend&) = delete;
    FaultSuspend& operator=(const FaultSuspend&) = delete;

private:
    // Unused where the platform injects no faults (Windows).
    [[maybe_unused]] alignas(alignof(std::max_align_t)) unsigned char storage_[16];
};

bool StderrIsTerminal();

// Ends the process at once with code, running no module's unload: for a thread still inside a
// module, or inside the system's loader (which on Windows an ordinary exit waits for).
[[noreturn]] void ExitNow(int code);

// Joins a thread the host starts to call into a module to the process's COM apartment, where the
// system has one, for the life of the object.
class ThreadApartment {
public:
    ThreadApartment();
    ~ThreadApartment();
    ThreadApartment(const ThreadApartment&) = delete;
    ThreadApartment& operator=(const ThreadApartment&) = delete;

private:
    [[maybe_unused]] bool joined_ = false;  // the portable build has no apartment to join
};

// How many times slower than a native optimized build this process runs (sanitizers, Wine), so
// that a bound which only decides a hang stays generous everywhere. At least 1.
double SlownessFactor();

}  // namespace host::os
