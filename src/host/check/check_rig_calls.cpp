// The rig's calls into the transform: each on a worker thread of the rig's, waited for within
// the handshake bound, so that a call that never returns is a finding, not a hung check.
#include "host/check/check_rig.h"

#include "host/text/mftext.h"

namespace host::checksuite {

// Runs calls that may block on reusable worker threads and hands their results back under a time
// bound. Start wraps a call in a job that fills a shared Pending; Run gives the job to a worker,
// and Wait reads the result once done is set. Past the bound, Wait shuts the transform down and
// waits once more before marking the rig hung. The Pending is shared, so a late worker can still
// write to it after the waiter gave up.
struct Rig::Pending {
    std::string what;
    Mutex mutex;
    CondVar changed;
    bool done GUARDED_BY(mutex) = false;
    HRESULT hr GUARDED_BY(mutex) = E_UNEXPECTED;
};

// ---- Calls --------------------------------------------------------------------------------------

Rig::PendingPtr Rig::Start(std::string what, std::function<HRESULT(IMFDeviceTransform*)> fn) {
    auto call = std::make_shared<Pending>();
    call->what = std::move(what);
    // The job holds a plain this, so the rig must outlive every worker still inside a call.
    Run([this, call, fn = std::move(fn)] {
        const HRESULT hr = fn(transform_.Get());
        {
            MutexLock lock(call->mutex);
            call->hr = hr;
            call->done = true;
        }
        call->changed.NotifyAll();
    });
    return call;
}

void Rig::Run(std::function<void()> job) {
    MutexLock lock(workMutex_);
    jobs_.push_back(std::move(job));
    ++busy_;
    if (idle_ > 0) {
        // The claim is made here, not when the worker wakes: with one idle worker and two quick
        // jobs, the second sees zero and gets its own thread instead of queueing behind a call
        // that may block.
        --idle_;
        workChanged_.NotifyOne();
    } else {
        workers_.emplace_back([this] { WorkerLoop(); });
    }
}

void Rig::WorkerLoop() {
    MutexLock lock(workMutex_);
    for (;;) {
        workChanged_.Wait(lock, [&]() REQUIRES(workMutex_) { return !jobs_.empty() || stopWorkers_; });
        // Reached with an empty queue only on stop, so queued jobs still run first.
        if (jobs_.empty()) return;
        auto job = std::move(jobs_.front());
        jobs_.erase(jobs_.begin());
        lock.Unlock();
        job();
        // Drops the job's captures, such as media type references, before busy_ falls and without
        // holding workMutex_.
        job = nullptr;
        lock.Lock();
        --busy_;
        ++idle_;
        workChanged_.NotifyAll();
    }
}

bool Rig::Returned(const PendingPtr& call, std::chrono::milliseconds within) const {
    MutexLock lock(call->mutex);
    return call->changed.WaitFor(lock, within, [&]() REQUIRES(call->mutex) { return call->done; });
}

std::optional<HRESULT> Rig::Wait(const PendingPtr& call) {
    if (Returned(call, bound_)) {
        MutexLock lock(call->mutex);
        return call->hr;
    }
    Problem(call->what + " did not return within " + std::to_string(bound_.count()) + " ms");
    // Shutdown ends every handshake wait; what does not end then never will.
    Shutdown();
    // A call that only Shutdown released still yields its own result, though the problem stays
    // recorded.
    if (Returned(call, bound_)) {
        MutexLock lock(call->mutex);
        return call->hr;
    }
    MutexLock lock(mutex_);
    hung_ = true;
    return std::nullopt;
}

Rig::PendingPtr Rig::StartSetOutput(DWORD output, IMFMediaType* type, DeviceStreamState state) {
    // Keeps the type referenced until the worker has run, as the caller may release it first; null
    // stays null.
    ComPtr<IMFMediaType> t(type);
    std::string what = "SetOutputStreamState(" + std::to_string(output) + ", " +
                       (type ? MediaTypeSummary(type) : std::string("no type")) + ", " + StreamStateName(state) + ")";
    return Start(std::move(what),
                 [t, output, state](IMFDeviceTransform* x) { return x->SetOutputStreamState(output, t.Get(), state, 0); });
}

std::optional<HRESULT> Rig::SetOutput(DWORD output, IMFMediaType* type, DeviceStreamState state) {
    return Wait(StartSetOutput(output, type, state));
}

std::optional<HRESULT> Rig::Message(MFT_MESSAGE_TYPE message) {
    const char* name = message == MFT_MESSAGE_NOTIFY_BEGIN_STREAMING ? "MFT_MESSAGE_NOTIFY_BEGIN_STREAMING"
                       : message == MFT_MESSAGE_NOTIFY_END_STREAMING ? "MFT_MESSAGE_NOTIFY_END_STREAMING"
                                                                      : "a message";
    return Call(std::string("ProcessMessage(") + name + ")",
                [message](IMFDeviceTransform* x) { return x->ProcessMessage(message, 0); });
}

HRESULT Rig::Shutdown() {
    {
        MutexLock lock(mutex_);
        if (shutDown_) return S_OK;
        // Set before the call, so a later or concurrent caller gets S_OK at once without waiting
        // for the outcome.
        shutDown_ = true;
    }
    if (!shutdown_) return E_NOINTERFACE;
    // On a thread of its own, as it may block too; waited for within the bound.
    auto call = std::make_shared<Pending>();
    Run([s = shutdown_.Get(), call] {
        const HRESULT hr = s->Shutdown();
        {
            MutexLock lock(call->mutex);
            call->hr = hr;
            call->done = true;
        }
        call->changed.NotifyAll();
    });
    if (!Returned(call, bound_)) {
        MutexLock lock(mutex_);
        hung_ = true;
        ProblemLocked("Shutdown did not return within " + std::to_string(bound_.count()) + " ms");
        return E_ABORT;
    }
    MutexLock lock(call->mutex);
    return call->hr;
}

}  // namespace host::checksuite
