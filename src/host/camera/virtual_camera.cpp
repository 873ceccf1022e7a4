#include "host/camera/virtual_camera.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "host/pipeline/async_callback.h"
#include "host/os/os.h"
#include "host/camera/pattern.h"

namespace host {

namespace {

constexpr UINT32 kInterlaceProgressive = 2;  // MFVideoInterlace_Progressive

HRESULT CreateType(const TypeSpec& t, IMFMediaType** out) {
    ComPtr<IMFMediaType> type;
    HRESULT hr = MFCreateMediaType(type.ReleaseAndGetAddressOf());
    const bool raw = RawRowBytes(t.subtype, t.width) != 0;
    if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_SUBTYPE, t.subtype);
    if (SUCCEEDED(hr)) hr = MFSetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, t.width, t.height);
    if (SUCCEEDED(hr)) hr = MFSetAttributeRatio(type.Get(), MF_MT_FRAME_RATE, t.fpsNumerator, t.fpsDenominator);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_SAMPLE_SIZE, t.sampleSize);
    if (SUCCEEDED(hr) && t.stride) hr = type->SetUINT32(MF_MT_DEFAULT_STRIDE, UINT32(*t.stride));
    if (SUCCEEDED(hr)) hr = MFSetAttributeRatio(type.Get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_INTERLACE_MODE, kInterlaceProgressive);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, TRUE);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, raw ? TRUE : FALSE);
    if (SUCCEEDED(hr)) *out = type.Detach();
    return hr;
}

}  // namespace

// The per-stream attribute store the camera hands out: the stream's attributes, and the
// stream's kernel-streaming control on the same object.
class StreamAttributes final : public IMFAttributes, public IKsControl {
public:
    StreamAttributes(ComPtr<IMFAttributes> store, std::shared_ptr<PropertyStore> properties, DWORD stream)
        : store_(std::move(store)), properties_(std::move(properties)), stream_(stream) {}

    // IUnknown — any thread.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMFAttributes))
            *ppv = static_cast<IMFAttributes*>(this);
        else if (IsEqualIID(riid, IID_IKsControl))
            *ppv = static_cast<IKsControl*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

    // IMFAttributes — any thread; the platform's store is thread-safe.
    DMFT_FORWARD_IMFATTRIBUTES(store_.Get())

    // IKsControl of the stream — any thread.
    STDMETHODIMP KsProperty(PKSPROPERTY p, ULONG pl, LPVOID d, ULONG dl, ULONG* r) override {
        return properties_->Handle(KsRequest::Kind::Property, stream_, p, pl, d, dl, r);
    }
    STDMETHODIMP KsMethod(PKSMETHOD m, ULONG ml, LPVOID d, ULONG dl, ULONG* r) override {
        return properties_->Handle(KsRequest::Kind::Method, stream_, m, ml, d, dl, r);
    }
    STDMETHODIMP KsEvent(PKSEVENT e, ULONG el, LPVOID d, ULONG dl, ULONG* r) override {
        return properties_->Handle(KsRequest::Kind::Event, stream_, e, el, d, dl, r);
    }

private:
    ~StreamAttributes() = default;

    std::atomic<ULONG> refs_{1};
    ComPtr<IMFAttributes> store_;
    std::shared_ptr<PropertyStore> properties_;
    DWORD stream_;
};

// A stream's buffers: tracked samples that come back here when the pipeline releases them. It is
// the samples' allocator callback, so it lives (reference-counted) as long as a sample that may
// still come back; once closed, returning samples are let go.
class SamplePool final : public AsyncCallbackBase {
public:
    SamplePool(DWORD stream, size_t capacity) : stream_(stream), capacity_(capacity) {}


    // A platform work-queue thread: a sample's last outside reference went.
    STDMETHODIMP Invoke(IMFAsyncResult* result) override {
        ComPtr<IUnknown> object;
        ComPtr<IMFSample> sample;
        if (FAILED(result->GetObject(object.GetAddressOf())) || !object ||
            FAILED(object->QueryInterface(IID_IMFSample, reinterpret_cast<void**>(sample.GetAddressOf()))))
            return S_OK;
        object.Reset();
        // Held now by this call and by the result only, unless the call back came early: Wine's
        // mfplat now and then calls back while the pipeline still holds the sample. Such a
        // sample counts as back only once its references show it (Confirm).
        const ULONG refs = sample->AddRef();
        sample->Release();
        const bool home = refs <= 3;
        std::shared_ptr<VirtualCamera::ReturnSink> sink;
        {
            std::lock_guard lock(mutex_);
            sink = returnSink_;
        }
        if (home && sink && *sink) (*sink)(stream_, sample.Get());
        {
            std::lock_guard lock(mutex_);
            if (home || closed_) --out_;
            if (!closed_) {
                try {
                    free_.push_back({std::move(sample), home});
                } catch (const std::bad_alloc&) {
                    --made_;  // the sample goes; the pool makes another when it needs one
                    if (!home) --out_;
                }
            }
        }
        changed_.notify_all();
        return S_OK;
    }

    // The delivery thread: a sample of the pool with the pool's reference, a new one while the
    // pool is not yet full, or nothing once `stop` is set (wake it with Wake).
    ComPtr<IMFSample> Acquire(const std::atomic<bool>& stop, bool* made) {
        std::unique_lock lock(mutex_);
        unsigned spins = 0;
        for (;;) {
            changed_.wait(lock, [&] { return stop.load() || !free_.empty() || made_ < capacity_; });
            *made = false;
            if (stop.load()) return nullptr;
            if (ConfirmLocked(lock)) continue;
            // A sample is armed again only once the platform has let go of the result that
            // brought it back (the pool's is then the only reference): Wine's mfplat calls an
            // allocator back early when a sample is armed while its last result still holds it.
            for (size_t i = free_.size(); i-- > 0;) {
                if (!free_[i].confirmed || Refs(free_[i].sample.Get()) != 1) continue;
                ComPtr<IMFSample> sample = std::move(free_[i].sample);
                free_.erase(free_.begin() + std::ptrdiff_t(i));
                ++out_;
                return sample;
            }
            if (made_ < capacity_) {
                ++made_;
                ++out_;
                *made = true;
                return nullptr;
            }
            // Every sample at home is still held by a result on its way out, which the work queue
            // lets go of just after the call back: yield for that moment, then wait a little.
            if (++spins < 1000) {
                lock.unlock();
                std::this_thread::yield();
                lock.lock();
            } else {
                changed_.wait_for(lock, std::chrono::microseconds(200), [&] { return stop.load(); });
            }
        }
    }
    // The delivery thread: an acquired sample that was not handed out (or could not be made).
    void GiveBack(ComPtr<IMFSample> sample) {
        {
            std::lock_guard lock(mutex_);
            --out_;
            if (sample && !closed_)
                free_.push_back({std::move(sample), true});
            else if (!sample)
                --made_;
        }
        changed_.notify_all();
    }
    void Wake() {
        { std::lock_guard lock(mutex_); }
        changed_.notify_all();
    }
    void SetReturnSink(std::shared_ptr<VirtualCamera::ReturnSink> sink) {
        std::lock_guard lock(mutex_);
        returnSink_ = std::move(sink);
    }
    // The samples at home are let go; those still out are let go when they come back.
    void Close() {
        std::vector<Home> home;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            returnSink_.reset();
            home.swap(free_);
        }
        changed_.notify_all();
    }
    size_t Out() const {
        std::lock_guard lock(mutex_);
        return out_;
    }
    size_t Made() const {
        std::lock_guard lock(mutex_);
        return made_;
    }
    bool WaitHome(std::chrono::steady_clock::time_point until) {
        std::unique_lock lock(mutex_);
        for (;;) {
            ConfirmLocked(lock);
            if (out_ == 0) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            changed_.wait_for(lock, std::chrono::milliseconds(2));
        }
    }

private:
    struct Home {
        ComPtr<IMFSample> sample;
        bool confirmed;  // told to the return sink and counted back
    };

    ~SamplePool() = default;

    // References on a sample besides the caller's.
    static ULONG Refs(IMFSample* sample) {
        const ULONG refs = sample->AddRef();
        sample->Release();
        return refs - 1;
    }

    // Samples that came back early and are now held by the pool alone count as back; the return
    // sink hears of them with mutex_ left. True when one was confirmed (the lock was left).
    bool ConfirmLocked(std::unique_lock<std::mutex>& lock) {
        std::vector<ComPtr<IMFSample>> confirmed;
        for (auto& h : free_) {
            if (h.confirmed || Refs(h.sample.Get()) != 1) continue;
            h.confirmed = true;
            --out_;
            confirmed.push_back(h.sample);
        }
        if (confirmed.empty()) return false;
        std::shared_ptr<VirtualCamera::ReturnSink> sink = returnSink_;
        lock.unlock();
        if (sink && *sink)
            for (const auto& c : confirmed) (*sink)(stream_, c.Get());
        confirmed.clear();
        lock.lock();
        changed_.notify_all();
        return true;
    }

    const DWORD stream_;
    const size_t capacity_;
    mutable std::mutex mutex_;  // guards the fields below
    mutable std::condition_variable changed_;
    std::vector<Home> free_;  // back from the pipeline (or not yet handed out)
    size_t made_ = 0;
    size_t out_ = 0;  // acquired and not yet back
    bool closed_ = false;
    std::shared_ptr<VirtualCamera::ReturnSink> returnSink_;
};

struct VirtualCamera::Stream {
    const StreamSpec* desc = nullptr;
    ComPtr<IMFAttributes> attributes;         // a StreamAttributes
    std::vector<ComPtr<IMFMediaType>> types;  // in profile order; never handed out (copies are)

    mutable std::mutex mutex;  // guards state, current, producing and producingEpoch
    std::condition_variable changed;
    DeviceStreamState state = DeviceStreamState_Stop;
    int current = -1;
    bool producing = true;
    uint64_t producingEpoch = 0;  // bumped by every SetProducing, so a delivery's "no more" cannot undo a later one
    std::atomic<bool> quit{false};  // written under mutex; read lock-free by the pool wait
    ComPtr<SamplePool> pool;

    std::atomic<uint64_t> frames{0};
    std::thread thread;

    // The delivery thread's alone: the painter of the type it paints, and which frame each of
    // the pool's buffers shows (its still part is then in place).
    struct Painted {
        ComPtr<IMFMediaBuffer> buffer;
        uint64_t frame;
    };
    std::unique_ptr<PatternPainter> painter;
    int paintedType = -1;
    std::vector<Painted> painted;
};

// ---- PropertyStore ------------------------------------------------------------------------------

HRESULT PropertyStore::Handle(KsRequest::Kind kind, std::optional<DWORD> stream, PKSIDENTIFIER request,
                              ULONG requestLength, LPVOID data, ULONG dataLength, ULONG* bytesReturned) {
    if (bytesReturned) *bytesReturned = 0;
    KsRequest rec{kind, stream, GUID_NULL, 0, 0, requestLength, dataLength, S_OK};
    std::lock_guard lock(mutex_);
    auto finish = [&](HRESULT hr) {
        rec.result = hr;
        try {
            log_.push_back(rec);
        } catch (...) {
        }
        return hr;
    };
    // Read the request only as far as the caller says it reaches.
    if (!request || requestLength < sizeof(KSIDENTIFIER)) return finish(E_INVALIDARG);
    rec.set = request->Set;
    rec.id = request->Id;
    rec.flags = request->Flags;
    if (kind != KsRequest::Kind::Property) return finish(HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND));
    ControlSpec* control = nullptr;
    for (auto& c : controls_)
        if (IsEqualGUID(c.set, rec.set) && c.id == rec.id) control = &c;
    if (!control) return finish(HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND));
    if (rec.flags & KSPROPERTY_TYPE_GET) {
        if (bytesReturned) *bytesReturned = sizeof(LONG);
        if (!data || dataLength < sizeof(LONG)) return finish(HRESULT_FROM_WIN32(ERROR_MORE_DATA));
        std::memcpy(data, &control->value, sizeof(LONG));
        return finish(S_OK);
    }
    if (rec.flags & KSPROPERTY_TYPE_SET) {
        if (!data || dataLength < sizeof(LONG)) return finish(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
        LONG value;
        std::memcpy(&value, data, sizeof(LONG));
        if (value < control->min || value > control->max) return finish(E_INVALIDARG);
        control->value = value;
        return finish(S_OK);
    }
    return finish(E_NOTIMPL);
}

std::vector<KsRequest> PropertyStore::Requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

// ---- VirtualCamera ------------------------------------------------------------------------------

HRESULT VirtualCamera::Create(const CameraProfile& profile, VirtualCamera** camera) {
    if (!camera) return E_POINTER;
    *camera = nullptr;
    VirtualCamera* c = nullptr;
    try {
        c = new VirtualCamera(profile);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    HRESULT hr = c->Build();
    if (FAILED(hr)) {
        c->Release();
        return hr;
    }
    *camera = c;
    return S_OK;
}

VirtualCamera::VirtualCamera(CameraProfile profile)
    : profile_(std::move(profile)), properties_(std::make_shared<PropertyStore>(profile_.controls)) {}

VirtualCamera::~VirtualCamera() {
    StopDelivery();
    for (auto& s : streams_)
        if (s->pool) s->pool->Close();
}

HRESULT VirtualCamera::Build() {
    os::FaultSuspend suspend;
    try {
        for (const auto& desc : profile_.streams) {
            auto s = std::make_unique<Stream>();
            s->desc = &desc;
            ComPtr<IMFAttributes> store;
            HRESULT hr = MFCreateAttributes(store.ReleaseAndGetAddressOf(), 4);
            if (SUCCEEDED(hr)) hr = store->SetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, desc.category);
            if (SUCCEEDED(hr) && desc.streamIdAttribute)
                hr = store->SetUINT32(MF_DEVICESTREAM_STREAM_ID, *desc.streamIdAttribute);
            if (SUCCEEDED(hr) && desc.frameSourceTypes)
                hr = store->SetUINT32(MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES, *desc.frameSourceTypes);
            if (SUCCEEDED(hr) && desc.pluginClsid)
                hr = store->SetGUID(MF_DEVICESTREAM_EXTENSION_PLUGIN_CLSID, *desc.pluginClsid);
            if (FAILED(hr)) return hr;
            s->attributes.Attach(new StreamAttributes(store, properties_, desc.id));
            s->pool.Attach(new SamplePool(desc.id, std::max<size_t>(1, desc.buffers)));
            for (const auto& t : desc.types) {
                ComPtr<IMFMediaType> type;
                hr = CreateType(t, type.ReleaseAndGetAddressOf());
                if (FAILED(hr)) return hr;
                s->types.push_back(type);
            }
            streams_.push_back(std::move(s));
        }
        for (auto& s : streams_) {
            Stream* raw = s.get();
            s->thread = std::thread([this, raw] { DeliveryLoop(raw); });
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::system_error&) {
        return E_FAIL;
    }
    return S_OK;
}

VirtualCamera::Stream* VirtualCamera::Find(DWORD id) const {
    for (const auto& s : streams_)
        if (s->desc->id == id) return s.get();
    return nullptr;
}

STDMETHODIMP VirtualCamera::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMFDeviceTransform))
        *ppv = static_cast<IMFDeviceTransform*>(this);
    else if (IsEqualIID(riid, IID_IKsControl))
        *ppv = static_cast<IKsControl*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) VirtualCamera::AddRef() { return ++refs_; }

STDMETHODIMP_(ULONG) VirtualCamera::Release() {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
}

STDMETHODIMP VirtualCamera::InitializeTransform(IMFAttributes*) { return E_NOTIMPL; }
STDMETHODIMP VirtualCamera::GetInputAvailableType(DWORD, DWORD, IMFMediaType**) { return MF_E_INVALIDSTREAMNUMBER; }
STDMETHODIMP VirtualCamera::GetInputCurrentType(DWORD, IMFMediaType**) { return MF_E_INVALIDSTREAMNUMBER; }
STDMETHODIMP VirtualCamera::GetInputStreamAttributes(DWORD, IMFAttributes**) { return MF_E_INVALIDSTREAMNUMBER; }

STDMETHODIMP VirtualCamera::GetOutputAvailableType(DWORD stream, DWORD index, IMFMediaType** type) {
    if (!type) return E_POINTER;
    *type = nullptr;
    Stream* s = Find(stream);
    if (!s) return MF_E_INVALIDSTREAMNUMBER;
    if (index >= s->types.size()) return MF_E_NO_MORE_TYPES;
    os::FaultSuspend suspend;
    ComPtr<IMFMediaType> copy;
    HRESULT hr = MFCreateMediaType(copy.ReleaseAndGetAddressOf());
    if (SUCCEEDED(hr)) hr = s->types[index]->CopyAllItems(copy.Get());
    if (SUCCEEDED(hr)) *type = copy.Detach();
    return hr;
}

STDMETHODIMP VirtualCamera::GetOutputCurrentType(DWORD stream, IMFMediaType** type) {
    if (!type) return E_POINTER;
    *type = nullptr;
    Stream* s = Find(stream);
    if (!s) return MF_E_INVALIDSTREAMNUMBER;
    int current;
    {
        std::lock_guard lock(s->mutex);
        current = s->current;
    }
    if (current < 0) return MF_E_TRANSFORM_TYPE_NOT_SET;
    s->types[size_t(current)].CopyTo(type);
    return S_OK;
}

STDMETHODIMP VirtualCamera::GetOutputStreamAttributes(DWORD stream, IMFAttributes** attributes) {
    if (!attributes) return E_POINTER;
    *attributes = nullptr;
    Stream* s = Find(stream);
    if (!s) return MF_E_INVALIDSTREAMNUMBER;
    s->attributes.CopyTo(attributes);
    return S_OK;
}

STDMETHODIMP VirtualCamera::GetStreamCount(DWORD* inputs, DWORD* outputs) {
    if (!inputs || !outputs) return E_POINTER;
    *inputs = 0;
    *outputs = DWORD(streams_.size());
    return S_OK;
}

STDMETHODIMP VirtualCamera::GetStreamIDs(DWORD, DWORD*, DWORD outputSize, DWORD* outputIds) {
    if (outputSize < streams_.size()) return MF_E_BUFFERTOOSMALL;
    if (!streams_.empty() && !outputIds) return E_POINTER;
    for (size_t i = 0; i < streams_.size(); ++i) outputIds[i] = streams_[i]->desc->id;
    return S_OK;
}

STDMETHODIMP VirtualCamera::ProcessEvent(DWORD, IMFMediaEvent*) { return E_NOTIMPL; }
STDMETHODIMP VirtualCamera::ProcessInput(DWORD, IMFSample* sample, DWORD) {
    if (sample) sample->Release();
    return E_NOTIMPL;
}
STDMETHODIMP VirtualCamera::ProcessMessage(MFT_MESSAGE_TYPE, ULONG_PTR) { return S_OK; }
STDMETHODIMP VirtualCamera::ProcessOutput(DWORD, DWORD, MFT_OUTPUT_DATA_BUFFER*, DWORD*) { return E_NOTIMPL; }
STDMETHODIMP VirtualCamera::SetInputStreamState(DWORD, IMFMediaType*, DeviceStreamState, DWORD) {
    return MF_E_INVALIDSTREAMNUMBER;
}
STDMETHODIMP VirtualCamera::GetInputStreamState(DWORD, DeviceStreamState*) { return MF_E_INVALIDSTREAMNUMBER; }

STDMETHODIMP VirtualCamera::SetOutputStreamState(DWORD stream, IMFMediaType* type, DeviceStreamState state, DWORD) {
    Stream* s = Find(stream);
    if (!s) return MF_E_INVALIDSTREAMNUMBER;
    if (state < DeviceStreamState_Stop || state > DeviceStreamState_Disabled) return E_INVALIDARG;
    int index = -1;
    if (type) {
        for (size_t i = 0; i < s->types.size() && index < 0; ++i) {
            DWORD flags = 0;
            if (s->types[i]->IsEqual(type, &flags) == S_OK) index = int(i);
        }
        if (index < 0) return MF_E_INVALIDMEDIATYPE;
    }
    {
        std::lock_guard lock(s->mutex);
        if (index >= 0) s->current = index;
        if (state == DeviceStreamState_Run && s->current < 0 && !s->types.empty()) s->current = 0;
        s->state = state;
    }
    s->changed.notify_all();
    return S_OK;
}

STDMETHODIMP VirtualCamera::GetOutputStreamState(DWORD stream, DeviceStreamState* state) {
    if (!state) return E_POINTER;
    Stream* s = Find(stream);
    if (!s) return MF_E_INVALIDSTREAMNUMBER;
    std::lock_guard lock(s->mutex);
    *state = s->state;
    return S_OK;
}

STDMETHODIMP VirtualCamera::GetInputStreamPreferredState(DWORD, DeviceStreamState*, IMFMediaType**) {
    return MF_E_INVALIDSTREAMNUMBER;
}
STDMETHODIMP VirtualCamera::FlushInputStream(DWORD, DWORD) { return S_OK; }
STDMETHODIMP VirtualCamera::FlushOutputStream(DWORD, DWORD) { return S_OK; }

STDMETHODIMP VirtualCamera::KsProperty(PKSPROPERTY p, ULONG pl, LPVOID d, ULONG dl, ULONG* r) {
    return properties_->Handle(KsRequest::Kind::Property, std::nullopt, p, pl, d, dl, r);
}
STDMETHODIMP VirtualCamera::KsMethod(PKSMETHOD m, ULONG ml, LPVOID d, ULONG dl, ULONG* r) {
    return properties_->Handle(KsRequest::Kind::Method, std::nullopt, m, ml, d, dl, r);
}
STDMETHODIMP VirtualCamera::KsEvent(PKSEVENT e, ULONG el, LPVOID d, ULONG dl, ULONG* r) {
    return properties_->Handle(KsRequest::Kind::Event, std::nullopt, e, el, d, dl, r);
}

void VirtualCamera::SetFrameSink(FrameSink sink) {
    auto shared = sink ? std::make_shared<FrameSink>(std::move(sink)) : nullptr;
    std::lock_guard lock(sinkMutex_);
    sink_ = std::move(shared);
}

void VirtualCamera::SetPacing(std::optional<double> fps) {
    {
        std::lock_guard lock(sinkMutex_);
        pacing_ = fps;
    }
    for (auto& s : streams_) s->changed.notify_all();
}

void VirtualCamera::SetReturnSink(ReturnSink sink) {
    auto shared = sink ? std::make_shared<ReturnSink>(std::move(sink)) : nullptr;
    for (auto& s : streams_) s->pool->SetReturnSink(shared);
}

void VirtualCamera::SetProducing(DWORD stream, bool producing) {
    Stream* s = Find(stream);
    if (!s) return;
    {
        std::lock_guard lock(s->mutex);
        s->producing = producing;
        ++s->producingEpoch;
    }
    s->changed.notify_all();
}

void VirtualCamera::StopDelivery() {
    for (auto& s : streams_) {
        {
            std::lock_guard lock(s->mutex);
            s->quit = true;
        }
        s->changed.notify_all();
        s->pool->Wake();
    }
    for (auto& s : streams_) {
        if (!s->thread.joinable()) continue;
        // The last reference can go on a delivery thread (inside the sink); it cannot join itself.
        if (s->thread.get_id() == std::this_thread::get_id())
            s->thread.detach();
        else
            s->thread.join();
    }
}

std::vector<KsRequest> VirtualCamera::KsRequests() const { return properties_->Requests(); }

DeviceStreamState VirtualCamera::StreamState(DWORD stream) const {
    Stream* s = Find(stream);
    if (!s) return DeviceStreamState_Stop;
    std::lock_guard lock(s->mutex);
    return s->state;
}

int VirtualCamera::CurrentTypeIndex(DWORD stream) const {
    Stream* s = Find(stream);
    if (!s) return -1;
    std::lock_guard lock(s->mutex);
    return s->current;
}

uint64_t VirtualCamera::FramesProduced(DWORD stream) const {
    Stream* s = Find(stream);
    return s ? s->frames.load() : 0;
}

size_t VirtualCamera::SamplesOut(DWORD stream) const {
    Stream* s = Find(stream);
    return s ? s->pool->Out() : 0;
}

size_t VirtualCamera::SamplesMade(DWORD stream) const {
    Stream* s = Find(stream);
    return s ? s->pool->Made() : 0;
}

bool VirtualCamera::WaitSamplesHome(std::chrono::milliseconds bound) const {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (const auto& s : streams_)
        if (!s->pool->WaitHome(until)) return false;
    return true;
}

// Makes a sample of the pool ready for one frame: a new one when `sample` is empty, otherwise the
// returned one with the transform's marks cleared. A buffer is made only when none is large enough.
HRESULT VirtualCamera::PrepareSample(Stream& stream, int typeIndex, uint64_t frame, ComPtr<IMFSample>& sample) {
    os::FaultSuspend suspend;
    const TypeSpec& type = stream.desc->types[size_t(typeIndex)];
    HRESULT hr = S_OK;
    ComPtr<IMFMediaBuffer> buffer;
    if (sample) {
        DWORD count = 0;
        if (SUCCEEDED(sample->GetBufferCount(&count)) && count > 0)
            sample->GetBufferByIndex(0, buffer.GetAddressOf());
        // A sample object cannot lose its time again: a stream without time stamps takes a fresh
        // object around the same buffer, so the transform's stamp of the last frame does not stay.
        LONGLONG time = 0;
        if (!stream.desc->timestamps && SUCCEEDED(sample->GetSampleTime(&time))) sample.Reset();
    }
    if (!sample) {
        ComPtr<IMFTrackedSample> tracked;
        hr = MFCreateTrackedSample(tracked.GetAddressOf());
        if (SUCCEEDED(hr))
            hr = tracked->QueryInterface(IID_IMFSample, reinterpret_cast<void**>(sample.ReleaseAndGetAddressOf()));
        if (FAILED(hr)) return hr;
    } else {
        hr = sample->DeleteAllItems();  // the discontinuity mark and whatever else the last frame got
        if (SUCCEEDED(hr)) hr = sample->SetSampleFlags(0);
        if (FAILED(hr)) return hr;
    }
    DWORD max = 0;
    if (buffer && (FAILED(buffer->GetMaxLength(&max)) || max < type.sampleSize)) {
        std::erase_if(stream.painted, [&](const Stream::Painted& p) { return p.buffer.Get() == buffer.Get(); });
        buffer.Reset();
    }
    if (!buffer) hr = MFCreateMemoryBuffer(type.sampleSize, buffer.GetAddressOf());
    if (SUCCEEDED(hr)) hr = sample->RemoveAllBuffers();
    if (SUCCEEDED(hr)) hr = sample->AddBuffer(buffer.Get());
    DWORD length = 0;
    if (SUCCEEDED(hr)) hr = FillFrame(stream, typeIndex, frame, buffer.Get(), &length);
    if (SUCCEEDED(hr)) hr = buffer->SetCurrentLength(length);
    if (SUCCEEDED(hr) && stream.desc->timestamps) {
        hr = sample->SetSampleTime(MFGetSystemTime());
        if (SUCCEEDED(hr) && type.fpsNumerator)
            hr = sample->SetSampleDuration(LONGLONG(10000000) * type.fpsDenominator / type.fpsNumerator);
    }
    if (SUCCEEDED(hr)) {
        ComPtr<IMFTrackedSample> tracked;
        hr = sample->QueryInterface(IID_IMFTrackedSample, reinterpret_cast<void**>(tracked.GetAddressOf()));
        if (SUCCEEDED(hr)) hr = tracked->SetAllocator(stream.pool.Get(), nullptr);
    }
    return hr;
}

// The attributes a driver would put on the frame: its number and exposure, and on the streams
// apps record from, a metadata blob that changes with every frame.
HRESULT VirtualCamera::SetCaptureAttributes(const Stream& stream, uint64_t frame, IMFSample* sample) {
    os::FaultSuspend suspend;
    HRESULT hr = sample->SetUINT64(kCameraFrameNumber, frame);
    if (SUCCEEDED(hr)) hr = sample->SetUINT64(kCameraExposureTime, 83333 + (frame % 16) * 1000);
    const bool metadata = IsEqualGUID(stream.desc->category, PINNAME_VIDEO_CAPTURE) ||
                          IsEqualGUID(stream.desc->category, kCustomStreamCategory);
    if (SUCCEEDED(hr) && metadata) {
        BYTE blob[48];
        for (size_t i = 0; i < sizeof blob; ++i) blob[i] = BYTE(frame * 31 + i * 7 + stream.desc->id);
        hr = sample->SetBlob(kCameraCaptureMetadata, blob, UINT32(sizeof blob));
    }
    return hr;
}

// The frame's payload: the test pattern where the format has a picture the painter knows, else
// the frame number in the first bytes (enough to tell a frame from its neighbours in a dump).
// Only what changed since the frame a buffer last showed is drawn again, so flat-out runs pay
// for a few blocks per frame, not for a picture (a transform that writes into the camera's
// buffers, which it must not, leaves its marks in the frames after).
HRESULT VirtualCamera::FillFrame(Stream& stream, int typeIndex, uint64_t frame, IMFMediaBuffer* buffer,
                                 DWORD* length) {
    const TypeSpec& type = stream.desc->types[size_t(typeIndex)];
    try {
        if (stream.paintedType != typeIndex) {
            stream.painted.clear();
            stream.painter = std::make_unique<PatternPainter>(type, stream.desc->id);
            stream.paintedType = typeIndex;
        }
        auto known = std::find_if(stream.painted.begin(), stream.painted.end(),
                                  [&](const Stream::Painted& p) { return p.buffer.Get() == buffer; });
        std::optional<uint64_t> shown;
        if (known != stream.painted.end()) shown = known->frame;
        BYTE* bytes = nullptr;
        DWORD max = 0;
        HRESULT hr = buffer->Lock(&bytes, &max, nullptr);
        if (FAILED(hr)) return hr;
        size_t painted = stream.painter->Paint(bytes, max, frame, shown);
        if (!painted && max >= sizeof frame) std::memcpy(bytes, &frame, sizeof frame);
        buffer->Unlock();
        *length = painted ? DWORD(painted) : type.sampleSize;
        if (!painted) {
            if (known != stream.painted.end()) stream.painted.erase(known);
        } else if (known != stream.painted.end()) {
            known->frame = frame;
        } else {
            // Buffers the pool let go of stay listed until the type changes; a bound keeps that small.
            if (stream.painted.size() >= 2 * size_t(kMaxBuffers)) stream.painted.clear();
            stream.painted.push_back({ComPtr<IMFMediaBuffer>(buffer), frame});
        }
    } catch (const std::bad_alloc&) {
        stream.painter.reset();
        stream.paintedType = -1;
        stream.painted.clear();
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void VirtualCamera::DeliveryLoop(Stream* s) {
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(s->mutex);
    Clock::time_point next = Clock::now();
    for (;;) {
        s->changed.wait(lock, [&] {
            return s->quit || (s->state == DeviceStreamState_Run && s->producing && s->current >= 0);
        });
        if (s->quit) return;
        const int typeIndex = s->current;
        const TypeSpec& type = s->desc->types[size_t(typeIndex)];
        const uint64_t frame = s->frames.load();
        const uint64_t epoch = s->producingEpoch;
        lock.unlock();

        // A camera with every buffer out waits for the pipeline to give one back.
        bool fresh = false;
        ComPtr<IMFSample> sample = s->pool->Acquire(s->quit, &fresh);
        if (!sample && !fresh) return;  // quit

        std::shared_ptr<FrameSink> sink;
        std::optional<double> pacing;
        {
            std::lock_guard sinkLock(sinkMutex_);
            sink = sink_;
            pacing = pacing_;
        }
        bool more = true;
        if (SUCCEEDED(PrepareSample(*s, typeIndex, frame, sample)) && SUCCEEDED(SetCaptureAttributes(*s, frame, sample.Get()))) {
            s->frames.fetch_add(1);
            if (sink)
                more = (*sink)(s->desc->id, sample.Detach());  // the reference passes to the sink
            else
                sample.Reset();  // armed: it goes back to the pool
        } else {
            s->pool->GiveBack(std::move(sample));
        }
        const double fps = pacing ? *pacing : type.Fps();

        lock.lock();
        if (!more && s->producingEpoch == epoch) s->producing = false;
        if (fps > 0) {
            const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
            next += interval;
            const auto now = Clock::now();
            if (next + interval < now) next = now;  // after a stall, resume the rate instead of bursting
            s->changed.wait_until(lock, next, [&] { return s->quit.load(); });
        } else {
            next = Clock::now();
        }
    }
}

}  // namespace host
