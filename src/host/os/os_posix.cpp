/*
 * Implements the host's system layer on the portable build with dlopen and the platform's own
 * testing hooks. A module is loaded, its two exports are looked up, and both go into an object
 * that keeps the loader handle until it is destroyed. Tracing, live counts and fault suspension
 * are passed straight to platform::testing, and COM apartments come down to nothing.
 */
#include "host/os/os.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <new>

#include "module/ids.h"
#include "platform/testing.h"

namespace host::os {

namespace {

class DlopenModule final : public ExportedModule {
public:
    DlopenModule(void* handle, std::string path, GetClassObjectFn getClassObject, CanUnloadNowFn canUnloadNow,
                 const CLSID& clsid)
        : ExportedModule(getClassObject, canUnloadNow, clsid), handle_(handle), path_(std::move(path)) {}
    // Unmaps the code the base class's two function pointers lead to, so transforms from this
    // module must be released before it goes.
    ~DlopenModule() override { dlclose(handle_); }

    std::string Description() const override { return "dlopen " + path_; }

private:
    void* handle_;
    std::string path_;
};

}  // namespace

std::string DefaultModulePath() {
    char buf[PATH_MAX];
    // readlink writes no terminator, so the string is built from the returned length:
    // "/x/bin/host" gives n = 11, the last slash at 6, and "/x/bin/dmft.so".
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "dmft.so";
    std::string exe(buf, size_t(n));
    auto slash = exe.rfind('/');
    return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/dmft.so";
}

// The unnamed flag is comOnly, which changes nothing here: an empty path means the default file,
// whatever the class.
std::unique_ptr<TransformModule> LoadTransformModule(const std::string& requested, std::string* error,
                                                     const CLSID& clsid, bool) {
    const std::string path = requested.empty() ? DefaultModulePath() : requested;
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a run; RTLD_LOCAL
    // keeps the module's symbols from resolving those of libraries loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // Read once and kept, since dlerror clears its message when called.
        const char* why = dlerror();
        *error = "cannot load the transform module " + path + ": " + (why ? why : "unknown error");
        return nullptr;
    }
    auto getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
    auto canUnloadNow = reinterpret_cast<CanUnloadNowFn>(dlsym(handle, "DllCanUnloadNow"));
    if (!getClassObject || !canUnloadNow) {
        *error = path + " does not export DllGetClassObject and DllCanUnloadNow";
        // No DlopenModule owns the handle yet, so it is closed by hand.
        dlclose(handle);
        return nullptr;
    }
    return std::make_unique<DlopenModule>(handle, path, getClassObject, canUnloadNow, clsid);
}

bool StartPlatform(std::string* error) {
    HRESULT hr = MFStartup(MF_VERSION, MFSTARTUP_FULL);
    if (FAILED(hr)) {
        *error = "MFStartup failed";
        return false;
    }
    return true;
}

void StopPlatform() { MFShutdown(); }

bool EnableTrace(UCHAR level, ULONG flags, TraceCallback callback, std::string* error) {
    bool enabled = platform::testing::EnableProvider(
        DMFT_TRACE_CONTROL_GUID, level, flags, [cb = std::move(callback)](const platform::testing::TraceRecord& r) {
            cb(TraceEvent{r.messageGuid, r.number, r.values, r.threadId, r.timestamp});
        });
    if (!enabled) *error = "the transform module registered no trace provider";
    return enabled;
}

void DisableTrace() { platform::testing::DisableProvider(DMFT_TRACE_CONTROL_GUID); }

LiveCounts CountLiveObjects() {
    return LiveCounts{true, platform::testing::LiveObjectsTotal(), platform::testing::LiveKernelEvents()};
}

static_assert(sizeof(platform::testing::ScopedFaultSuspend) <= 16, "FaultSuspend storage");

// Built in place in the header's raw bytes, so os.h need not include the testing header; the
// destructor must therefore be called explicitly.
FaultSuspend::FaultSuspend() { new (storage_) platform::testing::ScopedFaultSuspend(); }
FaultSuspend::~FaultSuspend() {
    std::launder(reinterpret_cast<platform::testing::ScopedFaultSuspend*>(storage_))->~ScopedFaultSuspend();
}

bool StderrIsTerminal() { return isatty(STDERR_FILENO) != 0; }

// Skips atexit handlers and static destructors, and need not flush stdio buffers.
void ExitNow(int code) { std::_Exit(code); }

ThreadApartment::ThreadApartment() {}
ThreadApartment::~ThreadApartment() {}

}  // namespace host::os

namespace host::os {

double SlownessFactor() {
#if defined(__SANITIZE_THREAD__)
    return 10;
#elif defined(__SANITIZE_ADDRESS__)
    return 4;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    // Asked in a nested #if because a preprocessor lacking __has_feature could not parse the call
    // in the #elif above.
    return 10;
#elif __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
    return 4;
#else
    return 1;
#endif
#else
    return 1;
#endif
}

}  // namespace host::os
