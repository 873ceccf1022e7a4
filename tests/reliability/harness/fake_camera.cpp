/*
 * Builds an in-memory camera source from a profile and answers the stream, media type, attribute
 * and kernel-streaming queries a transform makes of it. Create makes one stream object per profile
 * entry; after that the stream list stays fixed, and per-stream calls find their stream by id.
 * Each stream passes attribute calls on to a store of its own, while kernel-streaming requests to
 * the source or to a stream end in the same AnswerKsRequest. Lifetime is by COM reference counts
 * that start at one, so whoever creates an object already owns a reference.
 */
#include "harness/fake_camera.h"

#include <new>

namespace rel {

namespace {

// The thirty IMFAttributes methods, forwarded once: (name, parameters, arguments).
#define REL_ATTRIBUTE_METHODS(X)                                                                         \
    X(GetItem, (REFGUID k, PROPVARIANT* v), (k, v))                                                      \
    X(GetItemType, (REFGUID k, MF_ATTRIBUTE_TYPE* t), (k, t))                                            \
    X(CompareItem, (REFGUID k, REFPROPVARIANT v, BOOL* r), (k, v, r))                                    \
    X(Compare, (IMFAttributes * o, MF_ATTRIBUTES_MATCH_TYPE m, BOOL* r), (o, m, r))                       \
    X(GetUINT32, (REFGUID k, UINT32* v), (k, v))                                                         \
    X(GetUINT64, (REFGUID k, UINT64* v), (k, v))                                                         \
    X(GetDouble, (REFGUID k, double* v), (k, v))                                                         \
    X(GetGUID, (REFGUID k, GUID* v), (k, v))                                                             \
    X(GetStringLength, (REFGUID k, UINT32* n), (k, n))                                                   \
    X(GetString, (REFGUID k, LPWSTR s, UINT32 n, UINT32* l), (k, s, n, l))                               \
    X(GetAllocatedString, (REFGUID k, LPWSTR* s, UINT32* l), (k, s, l))                                  \
    X(GetBlobSize, (REFGUID k, UINT32* n), (k, n))                                                       \
    X(GetBlob, (REFGUID k, UINT8* b, UINT32 n, UINT32* l), (k, b, n, l))                                 \
    X(GetAllocatedBlob, (REFGUID k, UINT8** b, UINT32* n), (k, b, n))                                    \
    X(GetUnknown, (REFGUID k, REFIID r, LPVOID* p), (k, r, p))                                           \
    X(SetItem, (REFGUID k, REFPROPVARIANT v), (k, v))                                                    \
    X(DeleteItem, (REFGUID k), (k))                                                                      \
    X(DeleteAllItems, (), ())                                                                            \
    X(SetUINT32, (REFGUID k, UINT32 v), (k, v))                                                          \
    X(SetUINT64, (REFGUID k, UINT64 v), (k, v))                                                          \
    X(SetDouble, (REFGUID k, double v), (k, v))                                                          \
    X(SetGUID, (REFGUID k, REFGUID v), (k, v))                                                           \
    X(SetString, (REFGUID k, LPCWSTR v), (k, v))                                                         \
    X(SetBlob, (REFGUID k, const UINT8* b, UINT32 n), (k, b, n))                                         \
    X(SetUnknown, (REFGUID k, IUnknown * u), (k, u))                                                     \
    X(LockStore, (), ())                                                                                 \
    X(UnlockStore, (), ())                                                                               \
    X(GetCount, (UINT32 * n), (n))                                                                       \
    X(GetItemByIndex, (UINT32 i, GUID* k, PROPVARIANT* v), (i, k, v))                                    \
    X(CopyAllItems, (IMFAttributes * d), (d))

}  // namespace

// One source stream: its attribute store (which also answers IKsControl, as a driver's stream
// does) and its media types.
class FakeStream final : public IMFAttributes, public IKsControl {
public:
    // The store is null until Build has made it, so no attribute method may be called before then.
    explicit FakeStream(DWORD id) : id_(id) {}

    // Stops at the first failing step and returns its code, leaving the stream partly filled;
    // Create then drops the whole camera.
    HRESULT Build(const StreamSpec& desc) {
        // Room for the four attributes set below; the fourth, the plug-in identifier, is absent
        // unless the spec asks for it.
        HRESULT hr = MFCreateAttributes(store_.ReleaseAndGetAddressOf(), 4);
        if (SUCCEEDED(hr)) hr = store_->SetUINT32(MF_DEVICESTREAM_STREAM_ID, desc.id);
        if (SUCCEEDED(hr)) hr = store_->SetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, desc.category);
        if (SUCCEEDED(hr)) hr = store_->SetUINT32(MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES, 1);  // color
        if (SUCCEEDED(hr) && desc.plugin) hr = store_->SetGUID(MF_DEVICESTREAM_EXTENSION_PLUGIN_CLSID, kPluginClsid);
        for (const TypeSpec& t : desc.types) {
            // Tested inside the loop so that a failed attribute step above also keeps the types
            // from being built.
            if (FAILED(hr)) break;
            ComPtr<IMFMediaType> type;
            hr = CreateVideoType(t, type.GetAddressOf());
            if (SUCCEEDED(hr)) types_.push_back(std::move(type));
        }
        return hr;
    }

    DWORD Id() const { return id_; }
    // An index past the end is the normal end of an enumeration: a stream with four types answers
    // 0 to 3 and returns MF_E_NO_MORE_TYPES for 4.
    HRESULT Type(DWORD index, IMFMediaType** out) const {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (index >= types_.size()) return MF_E_NO_MORE_TYPES;
        types_[index].CopyTo(out);
        return S_OK;
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Both bases derive from IUnknown, so a fixed one has to answer for it: COM compares
        // IUnknown pointers to tell whether two interfaces belong to one object.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMFAttributes)) {
            *ppv = static_cast<IMFAttributes*>(this);
        } else if (IsEqualIID(riid, IID_IKsControl)) {
            *ppv = static_cast<IKsControl*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refCount_; }
    STDMETHODIMP_(ULONG) Release() override {
        // The count is kept in a local because the members are gone after the delete; the atomic
        // decrement lets just one caller see zero.
        const ULONG count = --refCount_;
        if (count == 0) delete this;
        return count;
    }

// Turns each table row into an override, for example GetUINT32(k, v) into a call of
// store_->GetUINT32(k, v) that returns its result unchanged.
#define REL_FORWARD(name, params, args) \
    STDMETHODIMP name params override { return store_->name args; }
    REL_ATTRIBUTE_METHODS(REL_FORWARD)
#undef REL_FORWARD

    STDMETHODIMP KsProperty(PKSPROPERTY p, ULONG pl, LPVOID d, ULONG dl, ULONG* r) override {
        return Ks(true, p, pl, d, dl, r);
    }
    // Methods and events pass false, so their buffers are read but no data is written back and the
    // returned size stays zero.
    STDMETHODIMP KsMethod(PKSMETHOD m, ULONG ml, LPVOID d, ULONG dl, ULONG* r) override {
        return Ks(false, m, ml, d, dl, r);
    }
    STDMETHODIMP KsEvent(PKSEVENT e, ULONG el, LPVOID d, ULONG dl, ULONG* r) override {
        return Ks(false, e, el, d, dl, r);
    }

private:
    // Private, so that outside code has to end a stream through Release.
    ~FakeStream() = default;
    // Nothing is counted here: FakeCamera::KsCalls covers requests made to the source, not those
    // made to a stream.
    static HRESULT Ks(bool property, const void* request, ULONG requestLength, void* data, ULONG dataLength,
                      ULONG* r) {
        return AnswerKsRequest(property, request, requestLength, data, dataLength, r);
    }

    // Find compares this copy, so writing a new MF_DEVICESTREAM_STREAM_ID through the forwarded
    // setters does not change how the stream is looked up.
    DWORD id_;
    std::atomic<ULONG> refCount_{1};
    ComPtr<IMFAttributes> store_;
    // In profile order; the position is the type index callers use.
    std::vector<ComPtr<IMFMediaType>> types_;
};

// Any property get receives the same kind of answer, whatever its set and id. With a data length
// of 0 it fails with ERROR_MORE_DATA, with 2 it fails with ERROR_INSUFFICIENT_BUFFER, both
// reporting 4 bytes needed; with 8 it succeeds, fills all 8 bytes and reports 4.
HRESULT AnswerKsRequest(bool property, const void* request, ULONG requestLength, void* data, ULONG dataLength,
                        ULONG* bytesReturned) noexcept {
    if (!bytesReturned) return E_POINTER;
    *bytesReturned = 0;
    // The copy into id below reads this many bytes, so a shorter request has to be turned away
    // first.
    if (!request || requestLength < sizeof(KSIDENTIFIER)) return E_INVALIDARG;
    // Reading every byte makes an overstated length visible to AddressSanitizer.
    unsigned sum = 0;
    // Volatile obliges the compiler to keep reads whose sum is not used on most paths.
    const volatile BYTE* bytes = static_cast<const BYTE*>(request);
    for (ULONG i = 0; i < requestLength; ++i) sum += bytes[i];
    // A null buffer is fine with length zero, which is how a caller asks for the size.
    if (dataLength && !data) return E_INVALIDARG;
    volatile BYTE* out = static_cast<BYTE*>(data);
    for (ULONG i = 0; i < dataLength; ++i) sum += out[i];
    KSIDENTIFIER id;
    // Copied instead of cast, so the request needs no particular alignment.
    std::memcpy(&id, request, sizeof(id));
    if (property && (id.Flags & KSPROPERTY_TYPE_GET)) {
        if (dataLength < sizeof(ULONG)) {
            *bytesReturned = sizeof(ULONG);
            return dataLength == 0 ? HRESULT_FROM_WIN32(ERROR_MORE_DATA) : HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        }
        // Writes the full stated length, so an overstated one is touched by writes too. Byte i is
        // the low byte of sum + i: a sum of 250 gives 250 to 255, then 0 and 1. The sum includes
        // the buffer's former contents, so repeating a get on the same buffer can give other
        // bytes.
        for (ULONG i = 0; i < dataLength; ++i) out[i] = static_cast<BYTE>(sum + i);
        *bytesReturned = sizeof(ULONG);
    }
    return S_OK;
}

// Ids equal positions here. Stream 0 offers NV12 at index 0 and again at index 3, with other
// subtypes between, so the usable indexes are not contiguous for a caller that wants NV12 alone.
std::vector<StreamSpec> MixedProfile() {
    return {
        {0, PINNAME_VIDEO_PREVIEW,
         {{MFVideoFormat_NV12, 640, 480, 30}, {MFVideoFormat_MJPG, 1280, 720, 30}, {MFVideoFormat_YUY2, 640, 480, 30},
          {MFVideoFormat_NV12, 1280, 720, 60}},
         true},
        {1, PINNAME_VIDEO_CAPTURE, {{MFVideoFormat_NV12, 1920, 1080, 30}, {MFVideoFormat_MJPG, 1920, 1080, 30}}, false},
        {2, PINNAME_VIDEO_STILL, {{MFVideoFormat_YUY2, 640, 480, 30}, {MFVideoFormat_YUY2, 1280, 720, 30}}, false},
        {3, kCustomStreamCategory, {{MFVideoFormat_NV12, 320, 240, 30}}, false},
    };
}

// Ids run from 0 to n - 1. Zero gives an empty profile, from which Create makes a source without
// streams.
std::vector<StreamSpec> WideProfile(unsigned n) {
    std::vector<StreamSpec> streams;
    for (unsigned i = 0; i < n; ++i)
        streams.push_back(
            {i, PINNAME_VIDEO_CAPTURE, {{MFVideoFormat_NV12, 320, 240, 30}, {MFVideoFormat_NV12, 640, 480, 30}}, false});
    return streams;
}

HRESULT CreateVideoType(const TypeSpec& desc, IMFMediaType** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    ComPtr<IMFMediaType> type;
    HRESULT hr = MFCreateMediaType(type.GetAddressOf());
    // YUY2 packs two bytes per pixel, so 640 pixels give 1280 bytes a row; the other subtypes get
    // the width itself, which for NV12 is a row of the luma plane.
    const UINT32 stride = desc.width * (IsEqualGUID(desc.subtype, MFVideoFormat_YUY2) ? 2 : 1);
    if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_SUBTYPE, desc.subtype);
    if (SUCCEEDED(hr)) hr = MFSetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, desc.width, desc.height);
    if (SUCCEEDED(hr)) hr = MFSetAttributeRatio(type.Get(), MF_MT_FRAME_RATE, desc.fps, 1);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_DEFAULT_STRIDE, stride);
    // NV12 has a half-size chroma plane after the luma: 640 x 480 gives 640 * 480 * 3 / 2 = 460800
    // bytes. Multiplying before dividing keeps the half from being lost.
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_SAMPLE_SIZE, stride * desc.height * 3 / 2);
    // Ownership passes to the caller only once every attribute is set; otherwise the half-filled
    // type is released here and the caller keeps null.
    if (SUCCEEDED(hr)) *out = type.Detach();
    return hr;
}

HRESULT FakeCamera::Create(const std::vector<StreamSpec>& profile, FakeCamera** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    ComPtr<FakeCamera> camera;
    // Attach takes over the reference the object is born with, so any early return below destroys
    // the camera.
    camera.Attach(new (std::nothrow) FakeCamera());
    if (!camera) return E_OUTOFMEMORY;
    for (const StreamSpec& desc : profile) {
        FakeStream* stream = new (std::nothrow) FakeStream(desc.id);
        if (!stream) return E_OUTOFMEMORY;
        // Stored before Build, so that the camera's destructor releases the stream if Build fails.
        camera->streams_.push_back(stream);
        HRESULT hr = stream->Build(desc);
        if (FAILED(hr)) return hr;
    }
    *out = camera.Detach();
    return S_OK;
}

FakeCamera::~FakeCamera() {
    // Gives up the camera's own reference; a stream still held by a client lives on, and it needs
    // nothing from the camera.
    for (FakeStream* s : streams_) s->Release();
}

HRESULT FakeCamera::CreateInitAttributes(IMFAttributes** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    ComPtr<IMFAttributes> store;
    HRESULT hr = MFCreateAttributes(store.GetAddressOf(), 2);
    // The store keeps a reference to the camera, so the camera lives at least as long as these
    // attributes. The cast picks one of its two IUnknown bases.
    if (SUCCEEDED(hr)) hr = store->SetUnknown(MF_DEVICEMFT_CONNECTED_FILTER_KSCONTROL, static_cast<IKsControl*>(this));
    if (SUCCEEDED(hr)) *out = store.Detach();
    return hr;
}

// Returns the first match, so with duplicate ids in a profile the later stream could not be
// reached by id.
FakeStream* FakeCamera::Find(DWORD id) const {
    for (FakeStream* s : streams_)
        if (s->Id() == id) return s;
    return nullptr;
}

STDMETHODIMP FakeCamera::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMFDeviceTransform)) {
        *ppv = static_cast<IMFDeviceTransform*>(this);
    } else if (IsEqualIID(riid, IID_IKsControl)) {
        *ppv = static_cast<IKsControl*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) FakeCamera::AddRef() { return ++refCount_; }

STDMETHODIMP_(ULONG) FakeCamera::Release() {
    const ULONG count = --refCount_;
    if (count == 0) delete this;
    return count;
}

STDMETHODIMP FakeCamera::GetOutputAvailableType(DWORD id, DWORD index, IMFMediaType** type) {
    FakeStream* s = Find(id);
    // The id is checked before the pointer; for an unknown id the caller's pointer is left
    // untouched.
    if (!s) return MF_E_INVALIDSTREAMNUMBER;
    return s->Type(index, type);
}

STDMETHODIMP FakeCamera::GetOutputStreamAttributes(DWORD id, IMFAttributes** attributes) {
    if (!attributes) return E_POINTER;
    *attributes = nullptr;
    // Hands out the stream object and not its inner store, so the caller can also query the result
    // for IKsControl.
    FakeStream* s = Find(id);
    if (!s) return MF_E_INVALIDSTREAMNUMBER;
    *attributes = static_cast<IMFAttributes*>(s);
    s->AddRef();
    return S_OK;
}

STDMETHODIMP FakeCamera::GetStreamCount(DWORD* inputs, DWORD* outputs) {
    if (!inputs || !outputs) return E_POINTER;
    *inputs = 0;
    *outputs = static_cast<DWORD>(streams_.size());
    return S_OK;
}

STDMETHODIMP FakeCamera::GetStreamIDs(DWORD inputSize, DWORD* inputs, DWORD outputSize, DWORD* outputs) {
    (void)inputSize;
    (void)inputs;
    // Size is checked before the pointer, so null with size 0 yields MF_E_BUFFERTOOSMALL when
    // there are streams. Entries beyond the stream count are not written.
    if (outputSize < streams_.size()) return MF_E_BUFFERTOOSMALL;
    if (!outputs) return E_POINTER;
    for (size_t i = 0; i < streams_.size(); ++i) outputs[i] = streams_[i]->Id();
    return S_OK;
}

STDMETHODIMP FakeCamera::KsProperty(PKSPROPERTY p, ULONG pl, LPVOID d, ULONG dl, ULONG* r) {
    // Counted before the request is checked, so rejected requests count as well.
    ++ksCalls_;
    return AnswerKsRequest(true, p, pl, d, dl, r);
}
STDMETHODIMP FakeCamera::KsMethod(PKSMETHOD m, ULONG ml, LPVOID d, ULONG dl, ULONG* r) {
    ++ksCalls_;
    return AnswerKsRequest(false, m, ml, d, dl, r);
}
STDMETHODIMP FakeCamera::KsEvent(PKSEVENT e, ULONG el, LPVOID d, ULONG dl, ULONG* r) {
    ++ksCalls_;
    return AnswerKsRequest(false, e, el, d, dl, r);
}

}  // namespace rel
