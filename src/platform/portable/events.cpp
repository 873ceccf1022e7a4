// Media events, asynchronous results and the media event queue.
#include <condition_variable>
#include <deque>
#include <new>

#include "attributes.h"
#include "sched.h"

namespace plat {
namespace {

// Builds media events and asynchronous results, and passes events from producers to consumers
// through a first-in, first-out queue under one mutex. A consumer either takes an event directly
// with GetEvent or registers one callback with BeginGetEvent. Push and BeginGetEvent both ask
// TakeDispatch whether to post that callback, so it is posted whichever comes first, the event or
// the subscription. A successful EndGetEvent ends the subscription, so the consumer must call
// BeginGetEvent again for the next event. Shutdown is final: it drops the queued events and the
// subscription, and later attempts to queue or take an event fail.
class MediaEvent final : public AttributeObject<IMFMediaEvent, IID_IMFMediaEvent, ObjectKind::Event> {
public:
    MediaEvent(MediaEventType met, REFGUID ext, HRESULT status) : type_(met), ext_(ext), status_(status) {
        // Makes value_ a valid empty variant, so the destructor may clear it even when SetValue
        // was not called or failed.
        PropVariantInit(&value_);
    }
    ~MediaEvent() { PropVariantClear(&value_); }
    // Called once by the creator, before the event is handed out. A null value leaves the variant
    // empty and succeeds.
    HRESULT SetValue(const PROPVARIANT* value) { return value ? PropVariantCopy(&value_, value) : S_OK; }


    // Type, extended type, status and value are fixed at creation: no lock needed.
    STDMETHODIMP GetType(MediaEventType* met) override {
        if (!met) return E_POINTER;
        *met = type_;
        return S_OK;
    }
    STDMETHODIMP GetExtendedType(GUID* ext) override {
        if (!ext) return E_POINTER;
        *ext = ext_;
        return S_OK;
    }
    STDMETHODIMP GetStatus(HRESULT* status) override {
        if (!status) return E_POINTER;
        *status = status_;
        return S_OK;
    }
    STDMETHODIMP GetValue(PROPVARIANT* value) override {
        if (!value) return E_POINTER;
        // The caller gets its own copy and must clear it; for an interface value that copy holds
        // its own reference.
        return PropVariantCopy(value, &value_);
    }

private:
    const MediaEventType type_;
    const GUID ext_;
    const HRESULT status_;
    PROPVARIANT value_;
};

// Carries an optional object, an optional state and a status to a callback. Both pointers are
// fixed at construction and hold a reference until destruction, so reading them needs no lock;
// only the status can change.
class AsyncResult final : public IMFAsyncResult {
public:
    AsyncResult(IUnknown* object, IUnknown* state) : object_(object), state_(state) {
        if (object_) object_->AddRef();
        if (state_) state_->AddRef();
    }
    ~AsyncResult() {
        if (state_) state_->Release();
        if (object_) object_->Release();
    }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IMFAsyncResult) {
            *ppv = static_cast<IMFAsyncResult*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return refs_.AddRefImpl(); }
    STDMETHODIMP_(ULONG) Release() override { return refs_.ReleaseImpl(this); }
    STDMETHODIMP GetState(IUnknown** state) override {
        if (!state) return E_POINTER;
        // The out pointer is nulled before the error, so a caller that ignores the result does not
        // read a stale pointer.
        if (!state_) {
            *state = nullptr;
            return E_POINTER;  // the platform's answer when there is no state object
        }
        *state = state_;
        state_->AddRef();
        return S_OK;
    }
    // Relaxed order is enough for the status value alone; it does not make other data written
    // before SetStatus visible to the reader.
    STDMETHODIMP GetStatus() override { return status_.load(std::memory_order_relaxed); }
    STDMETHODIMP SetStatus(HRESULT status) override {
        status_.store(status, std::memory_order_relaxed);
        return S_OK;
    }
    STDMETHODIMP GetObject(IUnknown** object) override {
        if (!object) return E_POINTER;
        *object = object_;
        if (!object_) return E_POINTER;  // the platform's answer when there is no object
        object_->AddRef();
        return S_OK;
    }
    // The pointer is borrowed: it stays valid only as long as this result does, and it is null
    // when there is no state.
    STDMETHODIMP_(IUnknown*) GetStateNoAddRef() override { return state_; }

private:
    RefCounted refs_;
    IUnknown* const object_;
    IUnknown* const state_;
    std::atomic<HRESULT> status_{S_OK};
};

// The media event queue. GetEvent blocks on a condition variable; a BeginGetEvent subscriber is
// called back on the work queue once an event is there, and takes that event with EndGetEvent.
class EventQueue final : public IMFMediaEventQueue {
public:
    // Releases whatever is still queued or subscribed when the last reference goes without a
    // Shutdown.
    ~EventQueue() { Clear(); }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IMFMediaEventQueue) {
            *ppv = static_cast<IMFMediaEventQueue*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return refs_.AddRefImpl(); }
    STDMETHODIMP_(ULONG) Release() override { return refs_.ReleaseImpl(this); }

    // Any thread; blocks (without a time-out) until an event is queued or the queue is shut down.
    STDMETHODIMP GetEvent(DWORD flags, IMFMediaEvent** event) override {
        if (!event) return E_POINTER;
        PLAT_SCHED_AT(QueueOp, this);
        std::unique_lock<std::mutex> guard(lock_);
        if (shutDown_) return MF_E_SHUTDOWN;
        // Blocking and callback delivery exclude each other here: while a subscription is open,
        // its callback has the claim on the next event.
        if (subscriber_) return MF_E_MULTIPLE_SUBSCRIBERS;
        if (events_.empty()) {
            if (flags & MF_EVENT_FLAG_NO_WAIT) return MF_E_NO_EVENTS_AVAILABLE;
            auto ready = [this] { return shutDown_ || !events_.empty(); };
#if defined(DMFT_EXPLORE)
            if (plat::sched::Controlled()) {
                // The lock must be free during the scheduler's wait, or the thread that is to
                // queue the event or shut down could not take it.
                guard.unlock();
                plat::sched::WaitUntil(plat::sched::PointKind::QueueOp, this, ready);
                guard.lock();
            }
#endif
            // The predicate is tested before sleeping and after each wake-up, so a spurious
            // wake-up, or an event that another consumer took first, just leads to more waiting.
            changed_.wait(guard, ready);
            // Shutdown wins over delivery: a woken waiter gets the error even if an event is still
            // in the deque.
            if (shutDown_) return MF_E_SHUTDOWN;
        }
        *event = events_.front();
        // The queue's reference passes to the caller with the pointer, so there is neither an
        // AddRef nor a Release.
        events_.pop_front();
        return S_OK;
    }

    // Any thread; the callback runs later on a work-queue thread, never on this one.
    STDMETHODIMP BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override {
        if (!callback) return E_INVALIDARG;
        PLAT_SCHED_AT(QueueOp, this);
        IMFAsyncResult* result = nullptr;
        bool dispatch = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (shutDown_) return MF_E_SHUTDOWN;
            if (subscriber_) {
                // With callback A and state S subscribed, another callback gets
                // MF_E_MULTIPLE_SUBSCRIBERS, A with S again gets the success code
                // MF_S_MULTIPLE_BEGIN, and A with a different state gets MF_E_MULTIPLE_BEGIN. The
                // open subscription is unchanged in all three cases.
                if (subscriber_ != callback) return MF_E_MULTIPLE_SUBSCRIBERS;
                return subscriberState_ == state ? MF_S_MULTIPLE_BEGIN : MF_E_MULTIPLE_BEGIN;
            }
            if (HRESULT hr = CreateAsyncResult(state, &result); FAILED(hr)) return hr;
            subscriber_ = callback;
            subscriber_->AddRef();
            subscriberState_ = state;
            // pending_ takes over the result's creation reference, and EndGetEvent or Clear
            // releases it.
            pending_ = result;
            // Events may have been queued before anyone subscribed; without this check the
            // callback would wait for the next Push.
            dispatch = TakeDispatch();
            if (dispatch) {
                // Kept alive for the post below, even if Shutdown drops the subscription meanwhile.
                result->AddRef();
                callback->AddRef();
            }
        }
        if (dispatch) {
            PostWorkItem(callback, result);
            result->Release();
            callback->Release();
        }
        return S_OK;
    }

    // Any thread, usually the callback's: hands out the event that the callback announced.
    STDMETHODIMP EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override {
        if (!event) return E_POINTER;
        PLAT_SCHED_AT(QueueOp, this);
        IMFAsyncCallback* callback = nullptr;
        IMFAsyncResult* pending = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (shutDown_) return MF_E_SHUTDOWN;
            // Only the result of the current subscription is accepted, and only after its callback
            // was posted. A result from an earlier, finished subscription no longer equals
            // pending_ and is refused.
            if (!result || !pending_ || pending_ != result || !notified_ || events_.empty()) return E_INVALIDARG;
            *event = events_.front();
            events_.pop_front();
            callback = subscriber_;
            pending = pending_;
            subscriber_ = nullptr;
            subscriberState_ = nullptr;
            pending_ = nullptr;
            notified_ = false;
        }
        // Released outside the lock, because a last Release can run a destructor of the callback
        // or state that calls into this queue, and lock_ is not recursive.
        callback->Release();
        pending->Release();
        return S_OK;
    }

    STDMETHODIMP QueueEvent(IMFMediaEvent* event) override {
        if (HRESULT hr = platform::faults::Check(platform::faults::Site::EventQueue); FAILED(hr)) return hr;
        if (!event) return E_POINTER;
        PLAT_SCHED_AT(QueueOp, this);
        // This reference belongs to Push, which stores it on success and releases it on failure;
        // the caller keeps its own.
        event->AddRef();
        return Push(event);
    }

    STDMETHODIMP QueueEventParamVar(MediaEventType met, REFGUID ext, HRESULT status, const PROPVARIANT* value) override {
        if (HRESULT hr = platform::faults::Check(platform::faults::Site::EventQueue); FAILED(hr)) return hr;
        PLAT_SCHED_AT(QueueOp, this);
        {
            // Avoids building an event for a queue that is already shut down. Push tests again,
            // since Shutdown can run between the two locks.
            std::lock_guard<std::mutex> guard(lock_);
            if (shutDown_) return MF_E_SHUTDOWN;
        }
        IMFMediaEvent* event = nullptr;
        // This variant skips the EventCreation fault site, so one call meets only the EventQueue
        // site checked above.
        if (HRESULT hr = CreateMediaEventNoFault(met, ext, status, value, &event); FAILED(hr)) return hr;
        return Push(event);
    }

    STDMETHODIMP QueueEventParamUnk(MediaEventType met, REFGUID ext, HRESULT status, IUnknown* unk) override {
        PROPVARIANT value;
        PropVariantInit(&value);
        value.vt = VT_UNKNOWN;
        // The pointer is lent without AddRef, so value must not be cleared here: that would
        // release the caller's reference. The event takes its own when it copies the value.
        value.punkVal = unk;
        return QueueEventParamVar(met, ext, status, &value);
    }

    // Any thread: wakes every blocked GetEvent; a pending BeginGetEvent is never called back.
    // Shutting down again succeeds without effect, as on the platform.
    STDMETHODIMP Shutdown() override {
        PLAT_SCHED_AT(QueueOp, this);
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (shutDown_) return S_OK;
            // Set before Clear runs, so that no Push can add an event after the deque has been
            // emptied.
            shutDown_ = true;
        }
        changed_.notify_all();
        // Clear locks lock_ itself, so it must stay outside the block above.
        Clear();
        return S_OK;
    }

private:
    // Takes ownership of one reference on event.
    HRESULT Push(IMFMediaEvent* event) {
        IMFAsyncCallback* callback = nullptr;
        IMFAsyncResult* result = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (shutDown_) {
                // Released below, outside the lock.
                result = nullptr;
            } else {
                try {
                    events_.push_back(event);
                } catch (...) {
                    event->Release();
                    return E_OUTOFMEMORY;
                }
                // Null now means that the deque owns the reference; a non-null event after the
                // block means that the queue was shut down.
                event = nullptr;
                if (TakeDispatch()) {
                    callback = subscriber_;
                    // Extra references keep both objects alive until PostWorkItem has taken its
                    // own, even if EndGetEvent or Shutdown ends the subscription once the lock is
                    // left.
                    callback->AddRef();
                    result = pending_;
                    result->AddRef();
                }
            }
        }
        if (event) {
            event->Release();
            return MF_E_SHUTDOWN;
        }
        // One new event can satisfy only one blocked GetEvent, so waking one waiter is enough.
        changed_.notify_one();
        if (callback) {
            PostWorkItem(callback, result);
            result->Release();
            callback->Release();
        }
        return S_OK;
    }

    // True once per subscription, when there is a subscriber and an event for it; requires lock_.
    bool TakeDispatch() {
        // Example: with a subscriber waiting, two pushes post one callback, as the second finds
        // notified_ set. EndGetEvent takes the first event and resets the flag, and the next
        // BeginGetEvent posts at once for the second.
        if (!subscriber_ || notified_ || events_.empty()) return false;
        notified_ = true;
        return true;
    }

    // Detaches everything under the lock and releases it afterwards, so foreign destructors never
    // run with lock_ held. Running it again, as the destructor does after Shutdown, finds nothing
    // left to release.
    void Clear() {
        std::deque<IMFMediaEvent*> events;
        IMFAsyncCallback* callback = nullptr;
        IMFAsyncResult* pending = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock_);
            events.swap(events_);
            callback = std::exchange(subscriber_, nullptr);
            pending = std::exchange(pending_, nullptr);
            subscriberState_ = nullptr;
            notified_ = false;
        }
        for (IMFMediaEvent* e : events) e->Release();
        if (callback) callback->Release();
        if (pending) pending->Release();
    }

    RefCounted refs_;
    LiveCount<ObjectKind::EventQueue> live_;
    std::mutex lock_;  // guards every field below
    std::condition_variable changed_;
    // Oldest event first; each entry owns one reference.
    std::deque<IMFMediaEvent*> events_;
    // Owns a reference, and is set and cleared together with pending_.
    IMFAsyncCallback* subscriber_ = nullptr;
    IUnknown* subscriberState_ = nullptr;  // identity only, no reference (the result holds one)
    IMFAsyncResult* pending_ = nullptr;
    bool notified_ = false;  // the subscriber's callback has been posted
    bool shutDown_ = false;
};

}  // namespace

HRESULT CreateMediaEventNoFault(MediaEventType met, REFGUID ext, HRESULT status, const PROPVARIANT* value,
                                IMFMediaEvent** out) noexcept {
    auto* event = new (std::nothrow) MediaEvent(met, ext, status);
    if (!event) return E_OUTOFMEMORY;
    if (HRESULT hr = event->SetValue(value); FAILED(hr)) {
        // Drops the creation reference, which destroys the event; out is left untouched on
        // failure.
        event->Release();
        return hr;
    }
    *out = event;
    return S_OK;
}

// For results without an object, such as those of BeginGetEvent: their GetObject answers
// E_POINTER.
HRESULT CreateAsyncResult(IUnknown* state, IMFAsyncResult** out) noexcept { return CreateAsyncResult(nullptr, state, out); }

HRESULT CreateAsyncResult(IUnknown* object, IUnknown* state, IMFAsyncResult** out) noexcept {
    auto* result = new (std::nothrow) AsyncResult(object, state);
    if (!result) return E_OUTOFMEMORY;
    *out = result;
    return S_OK;
}

}  // namespace plat

extern "C" {

HRESULT MFCreateMediaEvent(MediaEventType met, REFGUID ext, HRESULT status, const PROPVARIANT* value,
                           IMFMediaEvent** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Checked after out is nulled, so an injected failure also leaves the caller with a null
    // pointer.
    if (HRESULT hr = platform::faults::Check(platform::faults::Site::EventCreation); FAILED(hr)) return hr;
    return plat::CreateMediaEventNoFault(met, ext, status, value, out);
}

HRESULT MFCreateEventQueue(IMFMediaEventQueue** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT hr = platform::faults::Check(platform::faults::Site::ObjectCreation); FAILED(hr)) return hr;
    // The reference count starts at 1, and that reference goes to the caller.
    auto* queue = new (std::nothrow) plat::EventQueue();
    if (!queue) return E_OUTOFMEMORY;
    *out = queue;
    return S_OK;
}

}  // extern "C"

