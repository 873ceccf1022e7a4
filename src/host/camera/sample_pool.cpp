#include "host/camera/sample_pool.h"

namespace host {

namespace {

// An early sample has no call back left to tell when its count settles: a waiting pool looks
// again after this long (the first return or call back that comes sooner looks too).
constexpr auto kEarlyRecheck = std::chrono::milliseconds(1);

}  // namespace

SamplePool::SamplePool(DWORD stream, size_t capacity) : stream_(stream), capacity_(capacity) {
    // Every buffer and every early sample is one of at most capacity_ slots: nothing later grows.
    MutexLock lock(mutex_);
    free_.reserve(capacity_);
    early_.reserve(capacity_);
}

STDMETHODIMP SamplePool::Invoke(IMFAsyncResult* result) {
    ComPtr<IUnknown> object;
    ComPtr<IMFSample> sample;
    if (FAILED(result->GetObject(object.GetAddressOf())) || !object ||
        FAILED(object->QueryInterface(IID_IMFSample, reinterpret_cast<void**>(sample.GetAddressOf()))))
        return S_OK;
    object.Reset();
    // Held now by this call and by the result only, unless the call back came early.
    const ULONG refs = sample->AddRef();
    sample->Release();
    if (refs <= 3) {
        Home(std::move(sample));
    } else {
        {
            MutexLock lock(mutex_);
            if (closed_)
                --out_;
            else
                early_.push_back(std::move(sample));
        }
        changed_.NotifyAll();
    }
    SettleEarly();
    return S_OK;
}

bool SamplePool::HeldByPoolAlone(IMFSample* sample) {
    const ULONG refs = sample->AddRef();
    sample->Release();
    return refs == 2;
}

void SamplePool::Home(ComPtr<IMFSample> sample) {
    ComPtr<IMFMediaBuffer> buffer;
    DWORD count = 0;
    if (SUCCEEDED(sample->GetBufferCount(&count)) && count > 0) sample->GetBufferByIndex(0, buffer.GetAddressOf());
    std::shared_ptr<ReturnSink> sink;
    {
        MutexLock lock(mutex_);
        sink = returnSink_;
    }
    if (sink && *sink) (*sink)(stream_, sample.Get());
    sample.Reset();
    {
        MutexLock lock(mutex_);
        --out_;
        if (!closed_) free_.push_back(std::move(buffer));  // empty when the sample had none: a slot to fill
    }
    changed_.NotifyAll();
}

ComPtr<IMFSample> SamplePool::TakeSettled() {
    for (size_t i = 0; i < early_.size(); ++i) {
        if (!HeldByPoolAlone(early_[i].Get())) continue;
        ComPtr<IMFSample> sample = std::move(early_[i]);
        early_.erase(early_.begin() + std::ptrdiff_t(i));
        return sample;
    }
    return nullptr;
}

void SamplePool::SettleEarly() {
    for (;;) {
        ComPtr<IMFSample> settled;
        {
            MutexLock lock(mutex_);
            if (early_.empty()) return;
            settled = TakeSettled();
        }
        if (!settled) return;
        Home(std::move(settled));
    }
}

bool SamplePool::Acquire(const std::atomic<bool>& stop, ComPtr<IMFMediaBuffer>* buffer) {
    for (;;) {
        SettleEarly();
        MutexLock lock(mutex_);
        if (stop.load()) return false;
        if (!free_.empty()) {
            *buffer = std::move(free_.back());
            free_.pop_back();
            ++out_;
            return true;
        }
        if (made_ < capacity_) {
            ++made_;
            ++out_;
            buffer->Reset();
            return true;
        }
        // Every buffer is out: the next return ends the wait (an early sample's, a while at most).
        auto ready = [&]() REQUIRES(mutex_) { return stop.load() || !free_.empty(); };
        if (early_.empty())
            changed_.Wait(lock, [&]() REQUIRES(mutex_) { return ready() || !early_.empty(); });
        else
            changed_.WaitFor(lock, kEarlyRecheck, ready);
    }
}

void SamplePool::GiveBack(ComPtr<IMFMediaBuffer> buffer) {
    {
        MutexLock lock(mutex_);
        --out_;
        if (!closed_) free_.push_back(std::move(buffer));
    }
    changed_.NotifyAll();
}

void SamplePool::Wake() {
    { MutexLock lock(mutex_); }
    changed_.NotifyAll();
}

void SamplePool::SetReturnSink(std::shared_ptr<ReturnSink> sink) {
    MutexLock lock(mutex_);
    returnSink_ = std::move(sink);
}

void SamplePool::Close() {
    std::vector<ComPtr<IMFMediaBuffer>> home;
    std::vector<ComPtr<IMFSample>> early;
    std::shared_ptr<ReturnSink> sink;
    {
        MutexLock lock(mutex_);
        closed_ = true;
        sink.swap(returnSink_);
        home.swap(free_);
        early.swap(early_);
        out_ -= early.size();
    }
    changed_.NotifyAll();
}

size_t SamplePool::Out() const {
    MutexLock lock(mutex_);
    return out_;
}

size_t SamplePool::Made() const {
    MutexLock lock(mutex_);
    return made_;
}

bool SamplePool::WaitHome(std::chrono::steady_clock::time_point until) {
    for (;;) {
        SettleEarly();
        MutexLock lock(mutex_);
        if (out_ == 0) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return false;
        auto home = [&]() REQUIRES(mutex_) { return out_ == 0; };
        if (early_.empty())
            changed_.WaitUntil(lock, until, [&]() REQUIRES(mutex_) { return home() || !early_.empty(); });
        else
            changed_.WaitUntil(lock, std::min(until, now + kEarlyRecheck), home);
    }
}

}  // namespace host
