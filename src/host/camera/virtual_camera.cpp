/*
 * Acts as a camera behind IMFDeviceTransform: it builds streams from a profile and delivers
 * painted frames from one thread per stream. SetOutputStreamState and SetProducing change a stream
 * under its mutex and wake its DeliveryLoop. The loop acquires a buffer from the stream's pool,
 * has PrepareSample paint and arm a sample around it, and hands that to the frame sink with no
 * lock held. When the pipeline releases the sample, the pool gets the buffer back. Sink and pacing
 * are shared by the streams under sinkMutex_, and StopDelivery must end the threads before the
 * pools close.
 */
#include "host/camera/virtual_camera.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "host/os/os.h"
#include "host/camera/pattern.h"
#include "host/camera/sample_pool.h"

namespace host {

namespace {

constexpr UINT32 kInterlaceProgressive = 2;  // MFVideoInterlace_Progressive

// Each step runs only if the one before succeeded, and *out is written only when the type is
// complete.
HRESULT CreateType(const TypeSpec& t, IMFMediaType** out) {
    ComPtr<IMFMediaType> type;
    HRESULT hr = MFCreateMediaType(type.ReleaseAndGetAddressOf());
    // A subtype with a known raw row length has samples of one fixed size; others, such as
    // compressed ones, may vary from frame to frame.
    const bool raw = RawRowBytes(t.subtype, t.width) != 0;
    if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_SUBTYPE, t.subtype);
    if (SUCCEEDED(hr)) hr = MFSetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, t.width, t.height);
    if (SUCCEEDED(hr)) hr = MFSetAttributeRatio(type.Get(), MF_MT_FRAME_RATE, t.fpsNumerator, t.fpsDenominator);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_SAMPLE_SIZE, t.sampleSize);
    // The attribute is a UINT32 that carries a signed stride by its bits: -1280 is stored as
    // 0xFFFFFB00.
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
    // The object starts with one reference, the creator's, so Build attaches it to its pointer
    // instead of assigning it.
    StreamAttributes(ComPtr<IMFAttributes> store, std::shared_ptr<PropertyStore> properties, DWORD stream)
        : store_(std::move(store)), properties_(std::move(properties)), stream_(stream) {}

    // IUnknown — any thread.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // IUnknown is answered with the IMFAttributes pointer whichever interface is asked, since
        // COM clients compare IUnknown pointers to tell whether two objects are the same.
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
        // The count is kept in a local because the object may be gone by the return.
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

    // IMFAttributes — any thread; the platform's store is thread-safe.
    DMFT_FORWARD_IMFATTRIBUTES(store_.Get())

    // IKsControl of the stream — any thread.
    STDMETHODIMP KsProperty(PKSPROPERTY p, ULONG pl, LPVOID d, ULONG dl, ULONG* r) override {
        // The store is the one the camera itself uses, so a control set through one stream reads
        // back the same through the others. The stream id only marks the entry in the log.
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

// Build fills desc, attributes, types and pool before the thread starts and nothing changes them
// afterwards, so they are read without the mutex.
struct VirtualCamera::Stream {
    // Points into profile_.streams, which must therefore stay unchanged as long as the stream
    // lives.
    const StreamSpec* desc = nullptr;
    ComPtr<IMFAttributes> attributes;         // a StreamAttributes
    std::vector<ComPtr<IMFMediaType>> types;  // in profile order; never handed out (copies are)

    mutable Mutex mutex;
    CondVar changed;  // state, production or pacing changed, or the stream quits
    DeviceStreamState state GUARDED_BY(mutex) = DeviceStreamState_Stop;
    // Index into types; -1 until a type is set or the stream first runs.
    int current GUARDED_BY(mutex) = -1;
    bool producing GUARDED_BY(mutex) = true;
    uint64_t producingEpoch GUARDED_BY(mutex) = 0;  // bumped by every SetProducing, so a delivery's "no more" cannot undo a later one
    std::atomic<bool> quit{false};  // written under mutex; read lock-free by the pool wait
    ComPtr<SamplePool> pool;

    // Frames prepared so far, and so also the number of the next one. Only the delivery thread
    // raises it.
    std::atomic<uint64_t> frames{0};
    std::thread thread;

    // The delivery thread's alone: the painter of the type it paints, and which frame each of
    // the pool's buffers shows (its still part is then in place).
    struct Painted {
        // The reference also keeps the address from being reused for another buffer, which lets
        // FillFrame recognise a buffer by its pointer.
        ComPtr<IMFMediaBuffer> buffer;
        uint64_t frame;
    };
    std::unique_ptr<PatternPainter> painter;
    // -1 equals no type index, so the first frame makes a painter.
    int paintedType = -1;
    std::vector<Painted> painted;
};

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
    // A failed Build may already have started some threads. Releasing the camera runs the
    // destructor, which stops them.
    HRESULT hr = c->Build();
    if (FAILED(hr)) {
        c->Release();
        return hr;
    }
    *camera = c;
    return S_OK;
}

// The controls come from profile_, as the parameter has been moved from by then. This needs
// profile_ to be declared before properties_.
VirtualCamera::VirtualCamera(CameraProfile profile)
    : profile_(std::move(profile)), properties_(std::make_shared<PropertyStore>(profile_.controls)) {}

VirtualCamera::~VirtualCamera() {
    StopDelivery();
    for (auto& s : streams_)
        if (s->pool) s->pool->Close();
}

// Works in two passes: all streams are complete before the first thread starts, so a failure to
// make an attribute store or a type returns with no thread running.
HRESULT VirtualCamera::Build() {
    os::FaultSuspend suspend;
    try {
        for (const auto& desc : profile_.streams) {
            auto s = std::make_unique<Stream>();
            s->desc = &desc;
            ComPtr<IMFAttributes> store;
            // Room for the four attributes that can be set below.
            HRESULT hr = MFCreateAttributes(store.ReleaseAndGetAddressOf(), 4);
            if (SUCCEEDED(hr)) hr = store->SetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, desc.category);
            // An attribute the profile leaves out is not stored at all, so a reader gets "not
            // found" and not a zero.
            if (SUCCEEDED(hr) && desc.streamIdAttribute)
                hr = store->SetUINT32(MF_DEVICESTREAM_STREAM_ID, *desc.streamIdAttribute);
            if (SUCCEEDED(hr) && desc.frameSourceTypes)
                hr = store->SetUINT32(MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES, *desc.frameSourceTypes);
            if (SUCCEEDED(hr) && desc.pluginClsid)
                hr = store->SetGUID(MF_DEVICESTREAM_EXTENSION_PLUGIN_CLSID, *desc.pluginClsid);
            if (FAILED(hr)) return hr;
            s->attributes.Attach(new StreamAttributes(store, properties_, desc.id));
            // At least one buffer: with a capacity of 0, Acquire would find neither a free buffer
            // nor room for a new one and would wait until quit.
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
            // The Stream sits on the heap behind its unique_ptr, so this address holds even when
            // the vector moves its elements.
            Stream* raw = s.get();
            s->thread = std::thread([this, raw] { DeliveryLoop(raw); });
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::system_error&) {
        // std::thread throws this when the system cannot start another thread.
        return E_FAIL;
    }
    return S_OK;
}

// A linear search that needs no lock, as the list does not change after Build. If two streams had
// the same id, the first would answer.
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
// The camera has no input streams, so an input call that names one is refused whatever the id.
STDMETHODIMP VirtualCamera::GetInputAvailableType(DWORD, DWORD, IMFMediaType**) { return MF_E_INVALIDSTREAMNUMBER; }
STDMETHODIMP VirtualCamera::GetInputCurrentType(DWORD, IMFMediaType**) { return MF_E_INVALIDSTREAMNUMBER; }
STDMETHODIMP VirtualCamera::GetInputStreamAttributes(DWORD, IMFAttributes**) { return MF_E_INVALIDSTREAMNUMBER; }

STDMETHODIMP VirtualCamera::GetOutputAvailableType(DWORD stream, DWORD index, IMFMediaType** type) {
    if (!type) return E_POINTER;
    *type = nullptr;
    Stream* s = Find(stream);
    if (!s) return MF_E_INVALIDSTREAMNUMBER;
    // Callers count the index up from 0 until they get this code, so it marks the end of the list
    // more than an error.
    if (index >= s->types.size()) return MF_E_NO_MORE_TYPES;
    os::FaultSuspend suspend;
    ComPtr<IMFMediaType> copy;
    HRESULT hr = MFCreateMediaType(copy.ReleaseAndGetAddressOf());
    // The caller gets a copy, so changing it does not reach the stored list that
    // SetOutputStreamState compares with.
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
        // Only the index needs the lock; the list it points into is fixed.
        MutexLock lock(s->mutex);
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
    // The size is checked before the pointer, so a null array with size 0 gets the buffer error
    // and not E_POINTER. The input arguments are ignored because there are no inputs.
    if (outputSize < streams_.size()) return MF_E_BUFFERTOOSMALL;
    if (!streams_.empty() && !outputIds) return E_POINTER;
    for (size_t i = 0; i < streams_.size(); ++i) outputIds[i] = streams_[i]->desc->id;
    return S_OK;
}

STDMETHODIMP VirtualCamera::ProcessEvent(DWORD, IMFMediaEvent*) { return E_NOTIMPL; }
STDMETHODIMP VirtualCamera::ProcessInput(DWORD, IMFSample* sample, DWORD) {
    // The caller's reference is taken and dropped even though the call fails, so the caller must
    // not release the sample again.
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
    // Relies on the enumeration running without gaps from Stop to Disabled.
    if (state < DeviceStreamState_Stop || state > DeviceStreamState_Disabled) return E_INVALIDARG;
    int index = -1;
    // Without a type the stream keeps the one it has.
    if (type) {
        for (size_t i = 0; i < s->types.size() && index < 0; ++i) {
            DWORD flags = 0;
            // Compared with S_OK exactly: IsEqual returns S_FALSE, also a success code, for types
            // that differ in part.
            if (s->types[i]->IsEqual(type, &flags) == S_OK) index = int(i);
        }
        // Returns before anything is changed, so an unknown type leaves both the current type and
        // the state as they were.
        if (index < 0) return MF_E_INVALIDMEDIATYPE;
    }
    {
        MutexLock lock(s->mutex);
        // Type and state change under one lock, so the delivery thread cannot see the new state
        // with the old type.
        if (index >= 0) s->current = index;
        // A stream told to run before any type was set takes the first of the profile.
        if (state == DeviceStreamState_Run && s->current < 0 && !s->types.empty()) s->current = 0;
        s->state = state;
    }
    // Wakes a loop that waits for a stream to run. A frame already being prepared still goes out
    // in the type it was started with.
    s->changed.NotifyAll();
    return S_OK;
}

STDMETHODIMP VirtualCamera::GetOutputStreamState(DWORD stream, DeviceStreamState* state) {
    if (!state) return E_POINTER;
    Stream* s = Find(stream);
    if (!s) return MF_E_INVALIDSTREAMNUMBER;
    MutexLock lock(s->mutex);
    *state = s->state;
    return S_OK;
}

STDMETHODIMP VirtualCamera::GetInputStreamPreferredState(DWORD, DeviceStreamState*, IMFMediaType**) {
    return MF_E_INVALIDSTREAMNUMBER;
}
STDMETHODIMP VirtualCamera::FlushInputStream(DWORD, DWORD) { return S_OK; }
STDMETHODIMP VirtualCamera::FlushOutputStream(DWORD, DWORD) { return S_OK; }

STDMETHODIMP VirtualCamera::KsProperty(PKSPROPERTY p, ULONG pl, LPVOID d, ULONG dl, ULONG* r) {
    // No stream id: the log shows the request as made to the camera itself.
    return properties_->Handle(KsRequest::Kind::Property, std::nullopt, p, pl, d, dl, r);
}
STDMETHODIMP VirtualCamera::KsMethod(PKSMETHOD m, ULONG ml, LPVOID d, ULONG dl, ULONG* r) {
    return properties_->Handle(KsRequest::Kind::Method, std::nullopt, m, ml, d, dl, r);
}
STDMETHODIMP VirtualCamera::KsEvent(PKSEVENT e, ULONG el, LPVOID d, ULONG dl, ULONG* r) {
    return properties_->Handle(KsRequest::Kind::Event, std::nullopt, e, el, d, dl, r);
}

// The sink is shared so that the delivery loop can take its own pointer and call it without the
// lock. A replaced sink may therefore still get the frame that was under way.
void VirtualCamera::SetFrameSink(FrameSink sink) {
    auto shared = sink ? std::make_shared<FrameSink>(std::move(sink)) : nullptr;
    MutexLock lock(sinkMutex_);
    sink_ = std::move(shared);
}

void VirtualCamera::SetPacing(std::optional<double> fps) {
    {
        MutexLock lock(sinkMutex_);
        // Read once per frame by each loop. Empty means the type's own rate, and zero or less
        // means no waiting between frames.
        pacing_ = fps;
    }
    for (auto& s : streams_) s->changed.NotifyAll();
}

void VirtualCamera::SetReturnSink(ReturnSink sink) {
    auto shared = sink ? std::make_shared<ReturnSink>(std::move(sink)) : nullptr;
    // All pools share one sink, which they may call from different threads at the same time.
    for (auto& s : streams_) s->pool->SetReturnSink(shared);
}

void VirtualCamera::SetProducing(DWORD stream, bool producing) {
    Stream* s = Find(stream);
    if (!s) return;
    {
        MutexLock lock(s->mutex);
        s->producing = producing;
        // Counts even when the value stays the same, so the latest call wins over a sink's older
        // answer.
        ++s->producingEpoch;
    }
    s->changed.NotifyAll();
}

// Tells all streams to quit before joining any, so they wind down side by side and not one after
// another.
void VirtualCamera::StopDelivery() {
    for (auto& s : streams_) {
        {
            MutexLock lock(s->mutex);
            // Set under the mutex, so the loop cannot test quit, miss the notification and then go
            // to sleep.
            s->quit = true;
        }
        s->changed.NotifyAll();
        // A thread waiting for a buffer sleeps on the pool's own condition, which `changed` does
        // not reach.
        s->pool->Wake();
    }
    for (auto& s : streams_) {
        // False for a thread already joined or never started, so the destructor can call this
        // again after an explicit stop or a failed Build.
        if (!s->thread.joinable()) continue;
        // The last reference can go on a delivery thread (inside the sink); it cannot join itself.
        if (s->thread.get_id() == std::this_thread::get_id())
            s->thread.detach();
        else
            s->thread.join();
    }
}

std::vector<KsRequest> VirtualCamera::KsRequests() const { return properties_->Requests(); }

// An unknown stream reads as stopped.
DeviceStreamState VirtualCamera::StreamState(DWORD stream) const {
    Stream* s = Find(stream);
    if (!s) return DeviceStreamState_Stop;
    MutexLock lock(s->mutex);
    return s->state;
}

int VirtualCamera::CurrentTypeIndex(DWORD stream) const {
    Stream* s = Find(stream);
    if (!s) return -1;
    MutexLock lock(s->mutex);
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

// One deadline covers all streams: with a bound of 500 ms, a first stream that takes 400 leaves
// 100 for the rest.
bool VirtualCamera::WaitSamplesHome(std::chrono::milliseconds bound) const {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (const auto& s : streams_)
        if (!s->pool->WaitHome(until)) return false;
    return true;
}

// Puts one frame into a new tracked sample around the pool's buffer (a new buffer when `buffer`
// is empty or too small for the type) and arms it last: on failure the sample is not armed, and
// `buffer` is whatever the pool should take back.
HRESULT VirtualCamera::PrepareSample(Stream& stream, int typeIndex, uint64_t frame, ComPtr<IMFMediaBuffer>& buffer,
                                     ComPtr<IMFSample>& sample) {
    os::FaultSuspend suspend;
    const TypeSpec& type = stream.desc->types[size_t(typeIndex)];
    sample.Reset();
    ComPtr<IMFTrackedSample> tracked;
    HRESULT hr = MFCreateTrackedSample(tracked.GetAddressOf());
    if (SUCCEEDED(hr))
        hr = tracked->QueryInterface(IID_IMFSample, reinterpret_cast<void**>(sample.ReleaseAndGetAddressOf()));
    if (FAILED(hr)) return hr;
    DWORD max = 0;
    // Happens after a change to a larger type: a 460800-byte buffer from 640x480 NV12 cannot hold
    // 1280x720, which needs 1382400.
    if (buffer && (FAILED(buffer->GetMaxLength(&max)) || max < type.sampleSize)) {
        // The list holds a reference of its own, which would keep the discarded buffer in memory.
        std::erase_if(stream.painted, [&](const Stream::Painted& p) { return p.buffer.Get() == buffer.Get(); });
        buffer.Reset();
    }
    if (!buffer) hr = MFCreateMemoryBuffer(type.sampleSize, buffer.GetAddressOf());
    if (SUCCEEDED(hr)) hr = sample->AddBuffer(buffer.Get());
    DWORD length = 0;
    if (SUCCEEDED(hr)) hr = FillFrame(stream, typeIndex, frame, buffer.Get(), &length);
    if (SUCCEEDED(hr)) hr = buffer->SetCurrentLength(length);
    if (SUCCEEDED(hr) && stream.desc->timestamps) {
        hr = sample->SetSampleTime(MFGetSystemTime());
        // In units of 100 ns, truncated: 30/1 gives 333333 and 30000/1001 gives 333666. The test
        // avoids a division by zero, and the product is formed in 64 bits.
        if (SUCCEEDED(hr) && type.fpsNumerator)
            hr = sample->SetSampleDuration(LONGLONG(10000000) * type.fpsDenominator / type.fpsNumerator);
    }
    if (SUCCEEDED(hr)) hr = SetCaptureAttributes(stream, frame, sample.Get());
    // From here on the sample's release calls the pool, which counts the buffer home. Were a later
    // step to fail, GiveBack would count the same buffer a second time.
    if (SUCCEEDED(hr)) hr = tracked->SetAllocator(stream.pool.Get(), nullptr);
    if (FAILED(hr)) sample.Reset();
    return hr;
}

// The attributes a driver would put on the frame: its number and exposure, and on the streams
// apps record from, a metadata blob that changes with every frame.
HRESULT VirtualCamera::SetCaptureAttributes(const Stream& stream, uint64_t frame, IMFSample* sample) {
    os::FaultSuspend suspend;
    HRESULT hr = sample->SetUINT64(kCameraFrameNumber, frame);
    // Runs through 16 values, from 83333 for frame 0 to 98333 for frame 15, then starts again.
    if (SUCCEEDED(hr)) hr = sample->SetUINT64(kCameraExposureTime, 83333 + (frame % 16) * 1000);
    const bool metadata = IsEqualGUID(stream.desc->category, PINNAME_VIDEO_CAPTURE) ||
                          IsEqualGUID(stream.desc->category, kCustomStreamCategory);
    if (SUCCEEDED(hr) && metadata) {
        BYTE blob[48];
        // Cut to 8 bits. As 31 is odd, every byte differs from the previous frame's, and the blob
        // repeats only after 256 frames. On stream 0, frame 1 starts with 31, 38, 45.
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
        // A painter is made for one type, and what the buffers show in the old layout is no base
        // for the new one.
        if (stream.paintedType != typeIndex) {
            stream.painted.clear();
            stream.painter = std::make_unique<PatternPainter>(type, stream.desc->id);
            stream.paintedType = typeIndex;
        }
        auto known = std::find_if(stream.painted.begin(), stream.painted.end(),
                                  [&](const Stream::Painted& p) { return p.buffer.Get() == buffer; });
        // Stays empty for a buffer with no known content, which tells the painter that nothing in
        // it can be kept.
        std::optional<uint64_t> shown;
        if (known != stream.painted.end()) shown = known->frame;
        BYTE* bytes = nullptr;
        DWORD max = 0;
        HRESULT hr = buffer->Lock(&bytes, &max, nullptr);
        if (FAILED(hr)) return hr;
        size_t painted = stream.painter->Paint(bytes, max, frame, shown);
        // Zero from the painter means it drew no picture. A buffer shorter than the 8-byte number
        // is left as it is.
        if (!painted && max >= sizeof frame) std::memcpy(bytes, &frame, sizeof frame);
        buffer->Unlock();
        *length = painted ? DWORD(painted) : type.sampleSize;
        if (!painted) {
            // The buffer no longer shows the recorded frame, so the entry must go or a later paint
            // would build on it.
            if (known != stream.painted.end()) stream.painted.erase(known);
        } else if (known != stream.painted.end()) {
            known->frame = frame;
        } else {
            // Buffers the pool let go of stay listed until the type changes; a bound keeps that small.
            if (stream.painted.size() >= 2 * size_t(kMaxBuffers)) stream.painted.clear();
            stream.painted.push_back({ComPtr<IMFMediaBuffer>(buffer), frame});
        }
    } catch (const std::bad_alloc&) {
        // Forgets the painter and all buffer contents together, so the next frame starts over with
        // a new painter and full pictures.
        stream.painter.reset();
        stream.paintedType = -1;
        stream.painted.clear();
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Holds the stream's mutex only while it reads or changes state and while it waits on `changed`.
// Acquiring, painting and the sink call run unlocked, so callers that set the state are not held
// up by a frame.
void VirtualCamera::DeliveryLoop(Stream* s) {
    using Clock = std::chrono::steady_clock;
    MutexLock lock(s->mutex);
    Clock::time_point next = Clock::now();
    for (;;) {
        while (!s->quit && !(s->state == DeviceStreamState_Run && s->producing && s->current >= 0)) s->changed.Wait(lock);
        if (s->quit) return;
        const int typeIndex = s->current;
        const TypeSpec& type = s->desc->types[size_t(typeIndex)];
        // The number advances only once a sample is prepared, so a failed attempt is repeated
        // under the same number.
        const uint64_t frame = s->frames.load();
        const uint64_t epoch = s->producingEpoch;
        lock.Unlock();

        // A camera with every buffer out waits for the pipeline to give one back.
        ComPtr<IMFMediaBuffer> buffer;
        // The buffer may come back empty, which is a slot for which PrepareSample makes a new one.
        if (!s->pool->Acquire(s->quit, &buffer)) return;  // quit

        std::shared_ptr<FrameSink> sink;
        std::optional<double> pacing;
        {
            MutexLock sinkLock(sinkMutex_);
            // The copy keeps the sink alive through the call, even if SetFrameSink replaces it
            // meanwhile.
            sink = sink_;
            pacing = pacing_;
        }
        bool more = true;
        ComPtr<IMFSample> sample;
        if (SUCCEEDED(PrepareSample(*s, typeIndex, frame, buffer, sample))) {
            buffer.Reset();  // the sample holds it, and brings it home
            // Counted before the sink runs, so FramesProduced called from inside it already
            // includes this frame.
            s->frames.fetch_add(1);
            if (sink)
                more = (*sink)(s->desc->id, sample.Detach());  // the reference passes to the sink
            else
                sample.Reset();  // armed: it goes back to the pool
        } else {
            // Returns the slot even if the buffer is empty; otherwise the pool would count it as
            // out for good.
            s->pool->GiveBack(std::move(buffer));
        }
        const double fps = pacing ? *pacing : type.Fps();

        lock.Lock();
        // If the loop read epoch 3 and SetProducing(true) made it 4 while the sink ran, the sink's
        // "no more" is out of date and is dropped.
        if (!more && s->producingEpoch == epoch) s->producing = false;
        if (fps > 0) {
            const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
            // Added to the last due time and not to now, so small delays do not add up and the
            // average rate holds.
            next += interval;
            const auto now = Clock::now();
            // At 10 fps with a frame due at 1000 ms, reaching this at 1080 keeps 1000 and catches
            // up; at 1250 the schedule restarts from 1250.
            if (next + interval < now) next = now;  // after a stall, resume the rate instead of bursting
            // Only quit cuts this wait short; a stop or a new type is seen at the top of the loop.
            s->changed.WaitUntil(lock, next, [&] { return s->quit.load(); });
        } else {
            // Keeps the schedule current, so a later switch to a paced rate starts from now.
            next = Clock::now();
        }
    }
}

}  // namespace host
