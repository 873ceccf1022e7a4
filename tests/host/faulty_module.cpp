// dmft_faulty: a module to learn `dmft-host check` from, and the hostile modules of the tool's
// tests. DMFT_FAULT names what it breaks: one of the faulty transforms of faulty_transform.h
// (each transform is the real one, loaded from DMFT_FAULTY_INNER or the dmft module next to the
// running program, wrapped), or a module that breaks before any transform exists:
//   hang-load            loading the module never returns (a static constructor, run by DllMain)
//   hang-class-object    DllGetClassObject never returns
//   null-class-object    DllGetClassObject returns S_OK and no class factory
//   class-unavailable    DllGetClassObject returns CLASS_E_CLASSNOTAVAILABLE
//   null-instance        IClassFactory::CreateInstance returns S_OK and no object
//   null-type            GetOutputAvailableType returns S_OK and no type
// Unset, it is the real module behind a forwarding wrapper.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "faulty_transform.h"
#include "host/os/os.h"
#include "module/ids.h"

namespace {

enum class Breaks { Nothing, Transform, HangClassObject, NullClassObject, ClassUnavailable, NullInstance, NullType };

struct Choice {
    Breaks breaks = Breaks::Nothing;
    hosttest::Fault fault{};
    bool known = true;
};

Choice Chosen() {
    const char* name = std::getenv("DMFT_FAULT");
    Choice c;
    if (!name || !*name || std::strcmp(name, "none") == 0) return c;
    const struct {
        const char* name;
        Breaks breaks;
    } hostile[] = {{"hang-class-object", Breaks::HangClassObject},
                   {"null-class-object", Breaks::NullClassObject},
                   {"class-unavailable", Breaks::ClassUnavailable},
                   {"null-instance", Breaks::NullInstance},
                   {"null-type", Breaks::NullType},
                   {"hang-load", Breaks::Nothing}};
    for (const auto& h : hostile)
        if (std::strcmp(name, h.name) == 0) {
            c.breaks = h.breaks;
            return c;
        }
    for (const auto& f : hosttest::kFaults)
        if (std::strcmp(name, f.name) == 0) {
            c.breaks = Breaks::Transform;
            c.fault = f.fault;
            return c;
        }
    c.known = false;
    return c;
}

// Runs while the module loads, as a DllMain that waits on something that never comes would.
struct HangOnLoad {
    HangOnLoad() {
        const char* name = std::getenv("DMFT_FAULT");
        if (name && std::strcmp(name, "hang-load") == 0)
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
} g_hangOnLoad;

std::mutex g_innerMutex;  // guards g_inner and g_innerError
host::os::TransformModule* g_inner = nullptr;
std::string g_innerError;
std::atomic<long> g_factories{0};

host::os::TransformModule* Inner() {
    std::lock_guard lock(g_innerMutex);
    if (!g_inner && g_innerError.empty()) {
        const char* path = std::getenv("DMFT_FAULTY_INNER");
        g_inner = host::os::LoadTransformModule(path && *path ? path : host::os::DefaultModulePath(), &g_innerError)
                      .release();
        if (!g_inner) std::fprintf(stderr, "dmft_faulty: %s\n", g_innerError.c_str());
    }
    return g_inner;
}

// A transform that answers S_OK without the type it was asked for.
class NullTypeTransform final : public hosttest::ForwardingTransform {
public:
    using ForwardingTransform::ForwardingTransform;
    STDMETHODIMP GetOutputAvailableType(DWORD, DWORD, IMFMediaType** type) override {
        if (type) *type = nullptr;
        return S_OK;
    }
};

class Factory final : public IClassFactory {
public:
    explicit Factory(Choice choice) : choice_(choice) { ++g_factories; }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        if (choice_.breaks == Breaks::NullInstance) return S_OK;
        host::os::TransformModule* inner = Inner();
        if (!inner) return E_FAIL;
        ComPtr<IMFDeviceTransform> real;
        HRESULT hr = inner->CreateTransform(real.GetAddressOf());
        if (FAILED(hr)) return hr;
        ComPtr<IMFDeviceTransform> wrapped;
        if (choice_.breaks == Breaks::Transform)
            wrapped.Attach(new hosttest::FaultyTransform(real.Get(), choice_.fault));
        else if (choice_.breaks == Breaks::NullType)
            wrapped.Attach(new NullTypeTransform(real.Get()));
        else
            wrapped.Attach(new hosttest::ForwardingTransform(real.Get()));
        return wrapped->QueryInterface(riid, ppv);
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

private:
    ~Factory() { --g_factories; }

    const Choice choice_;
    std::atomic<ULONG> refs_{1};
};

}  // namespace

// The module's own entry (on Windows the loader calls it): nothing to do, and it keeps the real
// module's entry, in the archive the host's code comes with, out of this one.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    const Choice choice = Chosen();
    if (!choice.known) {
        std::string names = "hang-class-object, null-class-object, class-unavailable, null-instance, null-type, hang-load";
        for (const auto& f : hosttest::kFaults) names += std::string(", ") + f.name;
        std::fprintf(stderr, "dmft_faulty: DMFT_FAULT=%s is no fault; the faults are %s\n", std::getenv("DMFT_FAULT"),
                     names.c_str());
        return E_INVALIDARG;
    }
    switch (choice.breaks) {
    case Breaks::HangClassObject:
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    case Breaks::NullClassObject: return S_OK;
    case Breaks::ClassUnavailable: return CLASS_E_CLASSNOTAVAILABLE;
    default: break;
    }
    if (!IsEqualGUID(clsid, CLSID_MultipinMft)) return CLASS_E_CLASSNOTAVAILABLE;
    Factory* factory = new Factory(choice);
    const HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
}

// Once nothing of the real module is in use, it is let go of here, where COM asks, rather than
// while this module unloads (where letting go of another module is not safe on Windows).
STDAPI DllCanUnloadNow(void) {
    if (g_factories.load() != 0) return S_FALSE;
    std::lock_guard lock(g_innerMutex);
    if (!g_inner) return S_OK;
    const HRESULT hr = g_inner->CanUnloadNow();
    if (hr == S_OK) {
        delete g_inner;
        g_inner = nullptr;
    }
    return hr;
}
