// The source a user's camera must never be (see the header): faults on request, no delivery of
// its own. The sound camera is host/camera/virtual_camera.*.
#include "support/fake_device_source.h"

#include <thread>

#include <algorithm>
#include <cstring>

namespace dmfttest {

// {FB6C4282-0353-11D1-905F-0000C0CC16BA}
const GUID kCategoryPreview = {0xfb6c4282, 0x0353, 0x11d1, {0x90, 0x5f, 0x00, 0x00, 0xc0, 0xcc, 0x16, 0xba}};
// {FB6C4281-0353-11D1-905F-0000C0CC16BA}
const GUID kCategoryCapture = {0xfb6c4281, 0x0353, 0x11d1, {0x90, 0x5f, 0x00, 0x00, 0xc0, 0xcc, 0x16, 0xba}};
// {888C4105-B328-4ED6-A3CA-2FF4C03A9F33}
const GUID kCategoryCustom = {0x888c4105, 0xb328, 0x4ed6, {0xa3, 0xca, 0x2f, 0xf4, 0xc0, 0x3a, 0x9f, 0x33}};

// {5F1C0A7E-2B44-4D0E-9A51-6E0C3B712290}
const GUID kProfilePluginClsid = {0x5f1c0a7e, 0x2b44, 0x4d0e, {0x9a, 0x51, 0x6e, 0x0c, 0x3b, 0x71, 0x22, 0x90}};

namespace {

// Sources and streams share this count: each constructor adds one and each destructor takes one
// away. A source with four streams counts as five, and a stream that a caller still holds stays
// counted after its source is gone.
std::atomic<long> g_liveFakes{0};

// A driver's side of a kernel-streaming request.
HRESULT AnswerLikeDriver(bool property, const void* request, ULONG requestLength, void* data, ULONG dataLength,
                         ULONG* bytesReturned) {
    if (!bytesReturned) return E_POINTER;
    *bytesReturned = 0;
    // The length check must come before the copy into KSIDENTIFIER below, which reads
    // sizeof(KSIDENTIFIER) bytes whatever length was stated.
    if (!request || requestLength < sizeof(KSIDENTIFIER)) return E_INVALIDARG;
    unsigned sum = 0;
    // The volatile access keeps these reads in the program. For a method, an event or a property
    // set the sum is not used, and the compiler could otherwise drop the loops that touch the
    // buffers.
    const volatile BYTE* bytes = static_cast<const BYTE*>(request);
    for (ULONG i = 0; i < requestLength; ++i) sum += bytes[i];
    // A null data buffer is accepted when its length is zero, which is how a caller asks for the
    // size it needs.
    if (dataLength && !data) return E_INVALIDARG;
    volatile BYTE* out = static_cast<BYTE*>(data);
    for (ULONG i = 0; i < dataLength; ++i) sum += out[i];
    KSIDENTIFIER id;
    // Copying into a local means that the request need not be aligned for KSIDENTIFIER.
    std::memcpy(&id, request, sizeof(id));
    // The flag is looked at for properties alone. Methods, events and property sets fall through
    // to S_OK with zero bytes returned.
    if (property && (id.Flags & KSPROPERTY_TYPE_GET)) {
        // Both failures report the four bytes needed, but with different codes: a length of 0
        // gives ERROR_MORE_DATA, a length of 2 gives ERROR_INSUFFICIENT_BUFFER.
        if (dataLength < sizeof(ULONG)) {
            *bytesReturned = sizeof(ULONG);
            return dataLength == 0 ? HRESULT_FROM_WIN32(ERROR_MORE_DATA) : HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        }
        // The pattern depends on the request and on the buffer's former content, both part of the
        // sum. With a sum of 300 the first bytes are 44, 45 and 46, since the cast keeps the low
        // eight bits.
        for (ULONG i = 0; i < dataLength; ++i) out[i] = static_cast<BYTE>(sum + i);
        *bytesReturned = sizeof(ULONG);
    }
    return S_OK;
}

constexpr UINT32 kInterlaceProgressive = 2;  // MFVideoInterlace_Progressive

// Each step runs only while the earlier ones succeeded, so the first failure is the one returned.
// The type may then be partly filled, and the caller has to discard it.
HRESULT SetVideoItems(IMFMediaType* type, const TypeSpec& format) {
    HRESULT hr = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    // Leaving the subtype out does not change the rest: the sizes below still follow
    // format.subtype, so the type is malformed in this one respect.
    if (SUCCEEDED(hr) && format.withSubtype) hr = type->SetGUID(MF_MT_SUBTYPE, format.subtype);
    if (SUCCEEDED(hr)) hr = MFSetAttributeSize(type, MF_MT_FRAME_SIZE, format.width, format.height);
    if (SUCCEEDED(hr)) hr = MFSetAttributeRatio(type, MF_MT_FRAME_RATE, format.fps, 1);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_INTERLACE_MODE, kInterlaceProgressive);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, TRUE);
    const UINT32 pixels = format.width * format.height;
    if (IsEqualGUID(format.subtype, MFVideoFormat_NV12)) {
        // NV12 takes 12 bits per pixel: 640 x 480 is 307200 pixels, hence 460800 bytes. The stride
        // is that of the luma plane, one byte per pixel, so 640.
        if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_SAMPLE_SIZE, pixels * 3 / 2);
        if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_DEFAULT_STRIDE, format.width);
    } else if (IsEqualGUID(format.subtype, MFVideoFormat_YUY2)) {
        // YUY2 takes two bytes per pixel: 640 x 480 gives 614400 bytes with a stride of 1280.
        if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_SAMPLE_SIZE, pixels * 2);
        if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_DEFAULT_STRIDE, format.width * 2);
    } else {
        // Compressed: the sample size is an upper bound and there is no stride.
        if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_SAMPLE_SIZE, pixels * 2);
    }
    return hr;
}

}  // namespace

// These three helpers leave withSubtype at its default of true. A test that wants a type without a
// subtype clears the field on the result.
TypeSpec Nv12(UINT32 width, UINT32 height, UINT32 fps) { return {MFVideoFormat_NV12, width, height, fps}; }
TypeSpec Yuy2(UINT32 width, UINT32 height, UINT32 fps) { return {MFVideoFormat_YUY2, width, height, fps}; }
TypeSpec Mjpg(UINT32 width, UINT32 height, UINT32 fps) { return {MFVideoFormat_MJPG, width, height, fps}; }

HRESULT CreateVideoType(const TypeSpec& format, IMFMediaType** type) {
    if (!type) return E_POINTER;
    *type = nullptr;
    // The type stays in a local pointer until it is complete, so on failure it is released here
    // and the caller sees null.
    ComPtr<IMFMediaType> created;
    HRESULT hr = MFCreateMediaType(created.GetAddressOf());
    if (SUCCEEDED(hr)) hr = SetVideoItems(created.Get(), format);
    // Detach hands the one reference over to the caller, who must release it.
    if (SUCCEEDED(hr)) *type = created.Detach();
    return hr;
}

// Identifier and MF_DEVICESTREAM_STREAM_ID are equal for each stream here, so this layout cannot
// reveal code that confuses the two. A layout such as identifier 9 with attribute 2 can.
std::vector<StreamSpec> MixedProfile() {
    constexpr UINT32 kColor = 1;  // MFFrameSourceTypes_Color
    return {
        {0, kCategoryPreview, {Nv12(640, 480, 30), Mjpg(1280, 720, 30), Yuy2(640, 480, 30), Nv12(1280, 720, 60)}, 0,
         kColor, kProfilePluginClsid},
        {1, kCategoryCapture, {Nv12(1920, 1080, 30), Mjpg(1920, 1080, 30)}, 1, kColor},
        {2, PINNAME_VIDEO_STILL, {Yuy2(640, 480, 30), Yuy2(1280, 720, 30)}, 2, kColor},
        {3, kCategoryCustom, {Nv12(320, 240, 30)}, 3, kColor},
    };
}

std::vector<StreamSpec> WideProfile(unsigned n) {
    std::vector<StreamSpec> streams;
    for (unsigned i = 0; i < n; ++i) {
        // The index serves as both identifier and stream-ID attribute, and the final 1 is the
        // color frame source. WideProfile(3) gives streams 0, 1 and 2; WideProfile(0) gives an
        // empty list.
        streams.push_back({i, kCategoryCapture, {Nv12(320, 240, 30), Nv12(640, 480, 30)}, i, 1});
    }
    return streams;
}

ComPtr<IMFMediaType> MakeVideoType(const TypeSpec& format) {
    ComPtr<IMFMediaType> type;
    // The error code is dropped here; callers that need the reason use CreateVideoType.
    if (FAILED(CreateVideoType(format, type.GetAddressOf()))) return nullptr;
    return type;
}

HRESULT FakeDeviceSource::KsLog::Handle(KsKind kind, DWORD target, const void* request, ULONG requestLength,
                                        void* data, ULONG dataLength, ULONG* bytesReturned) {
    // The lock is held until the answer is complete, so calls are logged in the order they are
    // answered and a test cannot change the answer halfway through one.
    host::MutexLock guard(mutex);
    // The raw pointers are kept as the caller passed them. They may dangle once the request has
    // returned, so compare them but do not follow them; requestBytes holds the content.
    KsCall call{kind, target, request, requestLength, {}, data, dataLength, bytesReturned};
    if (request) {
        const BYTE* bytes = static_cast<const BYTE*>(request);
        // This reads the full stated length in both answer modes, before any length is checked.
        call.requestBytes.assign(bytes, bytes + requestLength);
    }
    // Recording comes before answering, so requests that end in an error are in the log too.
    calls.push_back(std::move(call));
    if (likeDriver) {
        return AnswerLikeDriver(kind == KsKind::Property, request, requestLength, data, dataLength, bytesReturned);
    }
    if (data && !answer.data.empty()) {
        // The smaller length wins: an answer of 8 bytes into a 4-byte buffer writes 4 and raises
        // no error by itself.
        std::memcpy(data, answer.data.data(), std::min<size_t>(answer.data.size(), dataLength));
    }
    // This value is independent of the number of bytes copied, so a test can report 100 after
    // copying 4.
    if (bytesReturned) *bytesReturned = answer.bytesReturned;
    return answer.result;
}

// One stream of the source: its attribute store (every IMFAttributes call goes to a store made
// by MFCreateAttributes), its types and its kernel-streaming control.
class FakeSourceStream final : public IMFAttributes, public IKsControl {
public:
    // A new stream starts with a reference count of one, which belongs to whoever created it.
    FakeSourceStream(DWORD id, ComPtr<IMFAttributes> store, std::shared_ptr<FakeDeviceSource::KsLog> ks)
        : id_(id), store_(std::move(store)), ks_(std::move(ks)) {
        ++g_liveFakes;
    }
    FakeSourceStream(const FakeSourceStream&) = delete;
    FakeSourceStream& operator=(const FakeSourceStream&) = delete;

    DWORD Id() const { return id_; }
    // Make fills this list through the reference. No lock guards it, so it must not change once
    // other threads can reach the stream.
    std::vector<ComPtr<IMFMediaType>>& Types() { return types_; }

    STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        // Both base interfaces derive from IUnknown, so one must be chosen. COM identity requires
        // the same IUnknown pointer for each query, hence the fixed IMFAttributes side.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMFAttributes)) {
            *object = static_cast<IMFAttributes*>(this);
        } else if (IsEqualIID(riid, IID_IKsControl)) {
            *object = static_cast<IKsControl*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refCount_; }
    STDMETHODIMP_(ULONG) Release() override {
        // The count is kept in a local because the member is gone after the delete.
        const ULONG count = --refCount_;
        if (count == 0) delete this;
        return count;
    }

    DMFT_FORWARD_IMFATTRIBUTES(store_.Get())

    STDMETHODIMP KsProperty(PKSPROPERTY property, ULONG propertyLength, LPVOID data, ULONG dataLength,
                            ULONG* bytesReturned) override {
        // The stream's identifier becomes the recorded target; that is how the shared log tells
        // stream requests from those made on the source.
        return ks_->Handle(KsKind::Property, id_, property, propertyLength, data, dataLength, bytesReturned);
    }
    STDMETHODIMP KsMethod(PKSMETHOD method, ULONG methodLength, LPVOID data, ULONG dataLength,
                          ULONG* bytesReturned) override {
        return ks_->Handle(KsKind::Method, id_, method, methodLength, data, dataLength, bytesReturned);
    }
    STDMETHODIMP KsEvent(PKSEVENT event, ULONG eventLength, LPVOID data, ULONG dataLength,
                         ULONG* bytesReturned) override {
        return ks_->Handle(KsKind::Event, id_, event, eventLength, data, dataLength, bytesReturned);
    }

private:
    // Private, so that an object can end only through Release.
    ~FakeSourceStream() { --g_liveFakes; }

    std::atomic<ULONG> refCount_{1};
    const DWORD id_;
    const ComPtr<IMFAttributes> store_;
    // Shared ownership keeps the log alive for a stream that outlives its source.
    const std::shared_ptr<FakeDeviceSource::KsLog> ks_;
    std::vector<ComPtr<IMFMediaType>> types_;  // fixed after FakeDeviceSource::Make
};

FakeDeviceSource::FakeDeviceSource() : ks_(std::make_shared<KsLog>()) { ++g_liveFakes; }
FakeDeviceSource::~FakeDeviceSource() { --g_liveFakes; }

long FakeDeviceSource::LiveObjects() { return g_liveFakes.load(); }

ComPtr<FakeDeviceSource> FakeDeviceSource::Make(const std::vector<StreamSpec>& streams) {
    ComPtr<FakeDeviceSource> source;
    // Attach takes over the initial reference. Taking the raw pointer in a way that adds one would
    // leave the count at two, and the source would not be destroyed.
    source.Attach(new FakeDeviceSource());
    for (const StreamSpec& config : streams) {
        ComPtr<IMFAttributes> store;
        HRESULT hr = MFCreateAttributes(store.GetAddressOf(), 4);
        // An option without a value leaves its attribute out of the store altogether, so a reader
        // meets a missing attribute, not a default.
        if (SUCCEEDED(hr) && config.category) hr = store->SetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, *config.category);
        if (SUCCEEDED(hr) && config.streamIdAttribute) {
            hr = store->SetUINT32(MF_DEVICESTREAM_STREAM_ID, *config.streamIdAttribute);
        }
        if (SUCCEEDED(hr) && config.frameSourceTypes) {
            hr = store->SetUINT32(MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES, *config.frameSourceTypes);
        }
        if (SUCCEEDED(hr) && config.pluginClsid) {
            hr = store->SetGUID(MF_DEVICESTREAM_EXTENSION_PLUGIN_CLSID, *config.pluginClsid);
        }
        // An early return releases the source and the streams built so far, so a failed Make
        // leaves no live fakes behind.
        if (FAILED(hr)) return nullptr;
        ComPtr<FakeSourceStream> stream;
        stream.Attach(new FakeSourceStream(config.id, std::move(store), source->ks_));
        for (const TypeSpec& format : config.types) {
            ComPtr<IMFMediaType> type = MakeVideoType(format);
            if (!type) return nullptr;
            stream->Types().push_back(std::move(type));
        }
        // The order of declaration is the order in which GetStreamIDs reports. Duplicate
        // identifiers are not rejected, and lookups then find the first.
        source->streams_.push_back(std::move(stream));
    }
    return source;
}

void FakeDeviceSource::SetInputStreamIds(std::vector<DWORD> ids) {
    host::MutexLock guard(mutex_);
    // Counts and identifiers are read under separate locks. If the list grows from one to three
    // between the two calls, a caller with room for one gets MF_E_BUFFERTOOSMALL.
    inputIds_ = std::move(ids);
}

void FakeDeviceSource::FailGetStreamCount(HRESULT hr) {
    host::MutexLock guard(mutex_);
    failStreamCount_ = hr;
}

void FakeDeviceSource::FailGetStreamIDs(HRESULT hr) {
    host::MutexLock guard(mutex_);
    failStreamIds_ = hr;
}

void FakeDeviceSource::FailGetOutputAvailableType(DWORD streamId, DWORD index, HRESULT hr) {
    host::MutexLock guard(mutex_);
    // One type failure is held at a time: a new one replaces the last, and a success code clears
    // it whichever stream it names.
    failType_.reset();
    if (FAILED(hr)) failType_ = TypeFailure{streamId, index, hr};
}

void FakeDeviceSource::ReportStreamCounts(std::optional<std::pair<DWORD, DWORD>> inputsAndOutputs) {
    host::MutexLock guard(mutex_);
    // GetStreamIDs ignores these counts. If a source with four streams reports two, an output
    // array of two is then refused as too small.
    reportedCounts_ = inputsAndOutputs;
}

void FakeDeviceSource::FailGetOutputStreamAttributes(DWORD streamId, HRESULT hr) {
    host::MutexLock guard(mutex_);
    // The latest word for a stream counts, so that S_OK ends an earlier failure.
    std::erase_if(failAttributes_, [&](const auto& entry) { return entry.first == streamId; });
    failAttributes_.emplace_back(streamId, hr);
}

// No lock is needed because the streams are fixed after Make. The pointer is borrowed: the source
// keeps the reference.
FakeSourceStream* FakeDeviceSource::FindStream(DWORD streamId) const {
    for (const ComPtr<FakeSourceStream>& stream : streams_) {
        if (stream->Id() == streamId) return stream.Get();
    }
    return nullptr;
}

ComPtr<IMFAttributes> FakeDeviceSource::StreamAttributes(DWORD streamId) const {
    FakeSourceStream* stream = FindStream(streamId);
    // This bypasses the failures set for GetOutputStreamAttributes, so a test can reach the store
    // while the device transform is refused it.
    return stream ? ComPtr<IMFAttributes>(stream) : nullptr;
}

ComPtr<IMFMediaType> FakeDeviceSource::StreamType(DWORD streamId, DWORD index) const {
    FakeSourceStream* stream = FindStream(streamId);
    if (!stream || index >= stream->Types().size()) return nullptr;
    // The type object is shared, not copied: a change made through it shows in what
    // GetOutputAvailableType returns. Programmed type failures do not apply here.
    return stream->Types()[index];
}

void FakeDeviceSource::SetKsAnswer(KsAnswer answer) {
    host::MutexLock guard(ks_->mutex);
    ks_->answer = std::move(answer);
}

void FakeDeviceSource::AnswerKsLikeDriver(bool likeDriver) {
    host::MutexLock guard(ks_->mutex);
    ks_->likeDriver = likeDriver;
}

std::vector<KsCall> FakeDeviceSource::KsCalls() const {
    host::MutexLock guard(ks_->mutex);
    // The copy lets a test walk the calls while other threads add new ones.
    return ks_->calls;
}

void FakeDeviceSource::ClearKsCalls() {
    host::MutexLock guard(ks_->mutex);
    ks_->calls.clear();
}

STDMETHODIMP FakeDeviceSource::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // As in the stream, one fixed base answers for IUnknown to keep the COM identity stable.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMFDeviceTransform)) {
        *object = static_cast<IMFDeviceTransform*>(this);
    } else if (IsEqualIID(riid, IID_IKsControl)) {
        *object = static_cast<IKsControl*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) FakeDeviceSource::AddRef() { return ++refCount_; }

void FakeDeviceSource::SetReleaseDelay(std::chrono::milliseconds delay) { releaseDelayMs_ = static_cast<long>(delay.count()); }

STDMETHODIMP_(ULONG) FakeDeviceSource::Release() {
    // The wait comes before the decrement, so the object is still alive during it, and the delay
    // is not read from an object that another thread may have deleted. Releases of stream objects
    // are not slowed.
    if (const long delay = releaseDelayMs_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    const ULONG count = --refCount_;
    if (count == 0) delete this;
    return count;
}

STDMETHODIMP FakeDeviceSource::GetOutputAvailableType(DWORD streamId, DWORD index, IMFMediaType** type) {
    if (!type) return E_POINTER;
    *type = nullptr;
    FakeSourceStream* stream = FindStream(streamId);
    // An unknown stream is reported before programmed failures are looked at.
    if (!stream) return MF_E_INVALIDSTREAMNUMBER;
    {
        host::MutexLock guard(mutex_);
        // Checked before the range, so a failure can also sit past the last type: with two types,
        // one at index 2 replaces MF_E_NO_MORE_TYPES.
        if (failType_ && failType_->streamId == streamId && failType_->index == index) return failType_->hr;
    }
    if (index >= stream->Types().size()) return MF_E_NO_MORE_TYPES;
    stream->Types()[index].CopyTo(type);
    return S_OK;
}

STDMETHODIMP FakeDeviceSource::GetOutputStreamAttributes(DWORD streamId, IMFAttributes** attributes) {
    if (!attributes) return E_POINTER;
    *attributes = nullptr;
    {
        host::MutexLock guard(mutex_);
        // Here the programmed failure comes before the lookup, so it also applies to an identifier
        // that has no stream. Entries holding S_OK are passed over.
        for (const auto& [id, hr] : failAttributes_) {
            if (id == streamId && FAILED(hr)) return hr;
        }
    }
    FakeSourceStream* stream = FindStream(streamId);
    if (!stream) return MF_E_INVALIDSTREAMNUMBER;
    *attributes = static_cast<IMFAttributes*>(stream);
    stream->AddRef();
    return S_OK;
}

STDMETHODIMP FakeDeviceSource::GetStreamCount(DWORD* inputs, DWORD* outputs) {
    if (!inputs || !outputs) return E_POINTER;
    host::MutexLock guard(mutex_);
    // On a programmed failure the caller's counts are left untouched.
    if (FAILED(failStreamCount_)) return failStreamCount_;
    if (reportedCounts_) {
        *inputs = reportedCounts_->first;
        *outputs = reportedCounts_->second;
        return S_OK;
    }
    *inputs = static_cast<DWORD>(inputIds_.size());
    *outputs = static_cast<DWORD>(streams_.size());
    return S_OK;
}

STDMETHODIMP FakeDeviceSource::GetStreamIDs(DWORD inputSize, DWORD* inputIds, DWORD outputSize, DWORD* outputIds) {
    host::MutexLock guard(mutex_);
    if (FAILED(failStreamIds_)) return failStreamIds_;
    // All checks come before the first write, so a refused call leaves both arrays as they were.
    // Larger arrays are accepted, and their extra entries are not written.
    if (inputSize < inputIds_.size() || outputSize < streams_.size()) return MF_E_BUFFERTOOSMALL;
    // A null array is allowed for a side that has no identifiers to report.
    if ((!inputIds && !inputIds_.empty()) || (!outputIds && !streams_.empty())) return E_POINTER;
    std::copy(inputIds_.begin(), inputIds_.end(), inputIds);
    for (size_t i = 0; i < streams_.size(); ++i) outputIds[i] = streams_[i]->Id();
    return S_OK;
}

// The E_NOTIMPL methods from here on check no arguments and leave output parameters unset, so
// callers must look at the result first.
STDMETHODIMP FakeDeviceSource::InitializeTransform(IMFAttributes*) { return E_NOTIMPL; }
STDMETHODIMP FakeDeviceSource::GetInputAvailableType(DWORD, DWORD, IMFMediaType**) { return E_NOTIMPL; }
STDMETHODIMP FakeDeviceSource::GetInputCurrentType(DWORD, IMFMediaType**) { return E_NOTIMPL; }
STDMETHODIMP FakeDeviceSource::GetInputStreamAttributes(DWORD, IMFAttributes**) { return E_NOTIMPL; }
STDMETHODIMP FakeDeviceSource::GetOutputCurrentType(DWORD, IMFMediaType**) { return E_NOTIMPL; }
STDMETHODIMP FakeDeviceSource::ProcessEvent(DWORD, IMFMediaEvent*) { return E_NOTIMPL; }
STDMETHODIMP FakeDeviceSource::ProcessInput(DWORD, IMFSample*, DWORD) { return E_NOTIMPL; }
STDMETHODIMP FakeDeviceSource::ProcessMessage(MFT_MESSAGE_TYPE, ULONG_PTR) { return E_NOTIMPL; }
STDMETHODIMP FakeDeviceSource::ProcessOutput(DWORD, DWORD, MFT_OUTPUT_DATA_BUFFER*, DWORD*) { return E_NOTIMPL; }
STDMETHODIMP FakeDeviceSource::SetInputStreamState(DWORD, IMFMediaType*, DeviceStreamState, DWORD) {
    return E_NOTIMPL;
}
STDMETHODIMP FakeDeviceSource::GetInputStreamState(DWORD, DeviceStreamState*) { return E_NOTIMPL; }
STDMETHODIMP FakeDeviceSource::SetOutputStreamState(DWORD, IMFMediaType*, DeviceStreamState, DWORD) {
    return E_NOTIMPL;
}
STDMETHODIMP FakeDeviceSource::GetOutputStreamState(DWORD, DeviceStreamState*) { return E_NOTIMPL; }
STDMETHODIMP FakeDeviceSource::GetInputStreamPreferredState(DWORD, DeviceStreamState*, IMFMediaType**) {
    return E_NOTIMPL;
}
STDMETHODIMP FakeDeviceSource::FlushInputStream(DWORD, DWORD) { return E_NOTIMPL; }
STDMETHODIMP FakeDeviceSource::FlushOutputStream(DWORD, DWORD) { return E_NOTIMPL; }

STDMETHODIMP FakeDeviceSource::KsProperty(PKSPROPERTY property, ULONG propertyLength, LPVOID data, ULONG dataLength,
                                          ULONG* bytesReturned) {
    // Source requests go into the same log as stream requests, so KsCalls shows both in one
    // sequence, and one programmed answer serves both.
    return ks_->Handle(KsKind::Property, kSourceLevel, property, propertyLength, data, dataLength, bytesReturned);
}

STDMETHODIMP FakeDeviceSource::KsMethod(PKSMETHOD method, ULONG methodLength, LPVOID data, ULONG dataLength,
                                        ULONG* bytesReturned) {
    return ks_->Handle(KsKind::Method, kSourceLevel, method, methodLength, data, dataLength, bytesReturned);
}

STDMETHODIMP FakeDeviceSource::KsEvent(PKSEVENT event, ULONG eventLength, LPVOID data, ULONG dataLength,
                                       ULONG* bytesReturned) {
    return ks_->Handle(KsKind::Event, kSourceLevel, event, eventLength, data, dataLength, bytesReturned);
}

}  // namespace dmfttest
