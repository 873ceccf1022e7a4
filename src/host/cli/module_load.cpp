/*
 * Loads a transform module and calls into it on worker threads, with the caller waiting for each
 * answer only until a deadline. OpenModule does this for the load and wraps the result in a
 * GuardedModule, whose creation and unload query both go through Run. Worker and caller share one
 * heap record per call, so a worker that is given up on still has valid memory to write to. After
 * a call hangs, later ones are refused at once.
 */
#include "host/cli/module_load.h"

#include <functional>
#include <thread>

#include "host/os/sync.h"
#include "host/text/mftext.h"

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

// What every call returns once one hung: the module is not called again.
constexpr HRESULT kTimedOut = HRESULT(0x800705B4);  // HRESULT_FROM_WIN32(ERROR_TIMEOUT)

std::string Ms(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

}  // namespace

// What Run has learned about the module, read by Hung() and Failure(). hung goes from false to
// true once and is not reset, while failure is emptied by a later creation that succeeds.
struct GuardState {
    Mutex mutex;
    bool hung GUARDED_BY(mutex) = false;
    std::string failure GUARDED_BY(mutex);
};

// One call into the module, shared with the thread that makes it, which may outlive the wait.
struct GuardedModule::Call {
    // Gets the Call as a raw pointer: a shared_ptr captured here would make the record own itself
    // and never be freed.
    std::function<HRESULT(Call*)> fn;
    os::CreationTrace trace;
    ComPtr<IMFDeviceTransform> transform;  // the creation's result, written before done
    Mutex mutex;
    CondVar changed;
    bool done GUARDED_BY(mutex) = false;
    HRESULT hr GUARDED_BY(mutex) = E_FAIL;
};

GuardedModule::GuardedModule(std::unique_ptr<os::TransformModule> inner, std::chrono::milliseconds bound)
    : inner_(std::move(inner)), bound_(bound), state_(std::make_shared<GuardState>()) {}

GuardedModule::~GuardedModule() {
    if (Hung()) {
        (void)inner_.release();  // its thread is still inside the module
        return;
    }
    // Asked before the unload, as COM asks before it frees a library: a module may let go of
    // what it holds only then.
    CanUnloadNow();
}

bool GuardedModule::Hung() const {
    MutexLock lock(state_->mutex);
    return state_->hung;
}

std::string GuardedModule::Failure() const {
    MutexLock lock(state_->mutex);
    return state_->failure;
}

std::string GuardedModule::Description() const { return inner_->Description(); }

HRESULT GuardedModule::Run(const std::shared_ptr<Call>& call, bool creation) {
    {
        MutexLock lock(state_->mutex);
        if (state_->hung) return kTimedOut;
    }
    // The captured shared_ptr keeps the record alive after a detach, and fn runs without
    // call->mutex so that the waiter can reach its deadline.
    std::thread worker([call] {
        os::ThreadApartment apartment;
        const HRESULT hr = call->fn(call.get());
        MutexLock lock(call->mutex);
        call->hr = hr;
        call->done = true;
        call->changed.NotifyAll();
    });
    // One fixed deadline, so an early wake-up waits only for what is left instead of a full bound
    // again.
    const auto deadline = Clock::now() + bound_;
    bool done = false;
    HRESULT hr = E_FAIL;
    {
        MutexLock lock(call->mutex);
        while (!call->done && call->changed.WaitUntil(lock, deadline)) {
        }
        // Read again under the lock: a result that lands just as the wait times out still counts
        // as an answer.
        done = call->done;
        hr = call->hr;
    }
    // On a hang the worker may still be changing the trace; the load gives the step it had
    // reached.
    const std::string what = call->trace.call.load();
    MutexLock lock(state_->mutex);
    if (!done) {
        // A std::thread destroyed while joinable terminates the process, so the stuck one is
        // detached.
        worker.detach();
        state_->hung = true;
        state_->failure = what + " did not return within " + Ms(bound_);
        return kTimedOut;
    }
    worker.join();
    // An unload answer, even a failing one, leaves the reason kept for Failure() alone.
    if (!creation) return hr;
    if (FAILED(hr))
        state_->failure = call->trace.nullPointer ? what + " returned S_OK and a null pointer"
                                                  : what + " returned " + HrText(hr);
    else
        state_->failure.clear();
    return hr;
}

HRESULT GuardedModule::CreateTransform(IMFDeviceTransform** transform, os::CreationTrace* trace) {
    *transform = nullptr;
    auto call = std::make_shared<Call>();
    os::TransformModule* inner = inner_.get();
    call->fn = [inner](Call* c) {
        ComPtr<IMFDeviceTransform> t;
        HRESULT hr = inner->CreateTransform(t.GetAddressOf(), &c->trace);
        if (FAILED(hr)) return hr;
        // A QueryInterface that fails is the pipeline's to report; one that succeeds with nothing
        // would crash it.
        const struct {
            const char* call;
            const IID& iid;
        } faces[] = {{"QueryInterface(IMFMediaEventGenerator)", IID_IMFMediaEventGenerator},
                     {"QueryInterface(IMFShutdown)", IID_IMFShutdown}};
        for (const auto& face : faces) {
            // Named before the call, so that a hang inside it is reported under this interface.
            c->trace.call = face.call;
            ComPtr<IUnknown> p;
            if (SUCCEEDED(t->QueryInterface(face.iid, p.ReleaseAndGetVoidAddressOf())) && !p) {
                c->trace.nullPointer = true;
                c->trace.call = face.call;
                return E_POINTER;
            }
        }
        // Stored only after both interfaces passed; on an earlier return the local ComPtr releases
        // the transform.
        c->transform = std::move(t);
        return S_OK;
    };
    const HRESULT hr = Run(call, true);
    trace->call = call->trace.call.load();
    trace->hr = hr;
    trace->nullPointer = call->trace.nullPointer;
    // Touched only on success, since after a timeout the worker may still write call->transform.
    // Detach passes the reference to the caller, who must release it.
    if (SUCCEEDED(hr)) *transform = call->transform.Detach();
    return hr;
}

HRESULT GuardedModule::CanUnloadNow() {
    auto call = std::make_shared<Call>();
    os::TransformModule* inner = inner_.get();
    call->fn = [inner](Call* c) {
        c->trace.call = "DllCanUnloadNow";
        return inner->CanUnloadNow();
    };
    return Run(call, false);
}

std::unique_ptr<GuardedModule> OpenModule(const ModuleChoice& choice, std::string* error, bool* hung) {
    *hung = false;
    // Loading runs the module's own entry (DllMain, static constructors), the first code of it
    // that runs: bounded like every later call.
    struct Load {
        Mutex mutex;
        CondVar changed;
        bool done GUARDED_BY(mutex) = false;
        std::unique_ptr<os::TransformModule> module GUARDED_BY(mutex);
        std::string error GUARDED_BY(mutex);
    };
    auto load = std::make_shared<Load>();
    std::thread worker([load, choice] {
        os::ThreadApartment apartment;
        std::string why;
        // The last argument is true only for a class id given without a path.
        auto module = os::LoadTransformModule(choice.path, &why, choice.clsid, choice.clsidGiven && choice.path.empty());
        MutexLock lock(load->mutex);
        load->module = std::move(module);
        load->error = std::move(why);
        load->done = true;
        load->changed.NotifyAll();
    });
    const auto deadline = Clock::now() + choice.bound;
    std::unique_ptr<os::TransformModule> inner;
    {
        MutexLock lock(load->mutex);
        while (!load->done && load->changed.WaitUntil(lock, deadline)) {
        }
        if (!load->done) {
            worker.detach();
            *hung = true;
            *error = "loading " + (choice.path.empty() ? os::DefaultModulePath() : choice.path) +
                     " did not return within " + Ms(choice.bound);
            return nullptr;
        }
        inner = std::move(load->module);
        *error = load->error;
    }
    worker.join();
    if (!inner) return nullptr;
    return std::make_unique<GuardedModule>(std::move(inner), choice.bound);
}

// The module's own failure wins over setupError, for example "creating the transform failed:
// QueryInterface(IMFShutdown) returned S_OK and a null pointer".
std::string StartFailure(const std::string& setupError, const GuardedModule& module) {
    const std::string failure = module.Failure();
    return failure.empty() ? setupError : "creating the transform failed: " + failure;
}

}  // namespace host
