// A device source that a user's camera must never be: it fails on request (stream counts,
// identifiers, attributes, kernel-streaming answers), can hand out malformed types and slow
// releases, and delivers nothing by itself, so that a test drives every sample and every fault.
// The virtual camera (host/camera/virtual_camera.h) is the sound camera that dmft-host runs; these
// faults stay out of it.
//
// The previous transform of the camera pipeline, as a device transform sees it. The source object
// answers IMFDeviceTransform (stream counts, identifiers, attributes and available types) and
// IKsControl; each stream is an attribute store of its own that also answers IKsControl for
// stream-level requests. Every kernel-streaming request is
// recorded and answered with a programmable result. Layouts are declared as tables:
//
//   auto source = FakeDeviceSource::Make({
//       {5, kCategoryPreview, {Nv12(640, 480, 30), Yuy2(640, 480, 30)}},
//       {9, kCategoryCapture, {Mjpg(1920, 1080, 30)}, /*streamIdAttribute*/ 2},
//   });
//
// All methods may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "host/os/sync.h"
#include "platform/platform.h"

namespace dmfttest {

// Stream categories as a camera driver reports them (same values as the kernel-streaming pin
// names), and the category of custom streams.
extern const GUID kCategoryPreview;
extern const GUID kCategoryCapture;
extern const GUID kCategoryCustom;
// An extension plug-in class identifier of ours (only its presence matters to a device transform).
extern const GUID kProfilePluginClsid;

// ---- Media types ---------------------------------------------------------------------------
struct TypeSpec {
    GUID subtype;
    UINT32 width;
    UINT32 height;
    UINT32 fps;
    bool withSubtype = true;  // false: the type lacks MF_MT_SUBTYPE (a malformed source type)
};
TypeSpec Nv12(UINT32 width, UINT32 height, UINT32 fps);
TypeSpec Yuy2(UINT32 width, UINT32 height, UINT32 fps);
TypeSpec Mjpg(UINT32 width, UINT32 height, UINT32 fps);

// A new video type: major type, subtype, frame size, frame rate (fps/1), sample size, default
// stride (uncompressed formats), progressive, all samples independent.
HRESULT CreateVideoType(const TypeSpec& format, IMFMediaType** type);
// The same, null on failure.
ComPtr<IMFMediaType> MakeVideoType(const TypeSpec& format);

// ---- Streams -------------------------------------------------------------------------------
struct StreamSpec {
    DWORD id;
    std::optional<GUID> category;  // nullopt: the stream lacks MF_DEVICESTREAM_STREAM_CATEGORY
    std::vector<TypeSpec> types = {};
    std::optional<UINT32> streamIdAttribute = std::nullopt;  // MF_DEVICESTREAM_STREAM_ID
    std::optional<UINT32> frameSourceTypes = std::nullopt;   // MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES
    std::optional<GUID> pluginClsid = std::nullopt;          // MF_DEVICESTREAM_EXTENSION_PLUGIN_CLSID
};

// Preview (NV12, MJPG, YUY2; extension plug-in), capture (NV12, MJPG), a YUY2-only still stream
// and a custom stream: every kind of stream a device transform distinguishes. Each stream
// carries its identifier as MF_DEVICESTREAM_STREAM_ID and reports a color frame source.
std::vector<StreamSpec> MixedProfile();
// n capture streams (identifiers 0..n-1) with two NV12 sizes each.
std::vector<StreamSpec> WideProfile(unsigned n);

// ---- Kernel-streaming requests -------------------------------------------------------------
enum class KsKind { Property, Method, Event };

// The target of a request made on the source object itself rather than on one of its streams.
inline constexpr DWORD kSourceLevel = 0xFFFFFFFF;

struct KsCall {
    KsKind kind;
    DWORD target;  // kSourceLevel, or the stream identifier
    const void* request;
    ULONG requestLength;
    std::vector<BYTE> requestBytes;  // a copy of the request's bytes (empty for a null request)
    void* data;
    ULONG dataLength;
    ULONG* bytesReturned;
};

// What every request is answered with: the result, the bytes copied into the caller's data
// buffer (at most its length, when it is not null) and the value written to the caller's
// bytes-returned pointer (when it is not null).
struct KsAnswer {
    HRESULT result = S_OK;
    std::vector<BYTE> data;
    ULONG bytesReturned = 0;
};

class FakeSourceStream;

class FakeDeviceSource final : public IMFDeviceTransform, public IKsControl {
public:
    // A source with the given output streams, in this order, and one input stream (identifier
    // 100) that a device transform reads but does not mirror. Null on failure.
    static ComPtr<FakeDeviceSource> Make(const std::vector<StreamSpec>& streams);
    // Fake objects (sources and streams) alive in the process, for leak checks.
    static long LiveObjects();

    // The source's own input streams, as GetStreamCount and GetStreamIDs report them.
    void SetInputStreamIds(std::vector<DWORD> ids);
    // Makes the named operation fail with hr from now on (S_OK: work normally again).
    void FailGetStreamCount(HRESULT hr);
    void FailGetStreamIDs(HRESULT hr);
    void FailGetOutputStreamAttributes(DWORD streamId, HRESULT hr);
    // GetOutputAvailableType for the stream fails with hr at this type index (S_OK: no failure).
    void FailGetOutputAvailableType(DWORD streamId, DWORD index, HRESULT hr);
    // GetStreamCount reports these counts instead of the real ones (nullopt: the real ones).
    void ReportStreamCounts(std::optional<std::pair<DWORD, DWORD>> inputsAndOutputs);

    // The stream's own attribute store: the object GetOutputStreamAttributes hands out.
    ComPtr<IMFAttributes> StreamAttributes(DWORD streamId) const;
    // The stream's type at index, as GetOutputAvailableType hands it out; null if none.
    ComPtr<IMFMediaType> StreamType(DWORD streamId, DWORD index) const;

    // Every Release from now on takes this long, as a source that tears down a driver
    // connection does; it widens the windows of a transform's shutdown.
    void SetReleaseDelay(std::chrono::milliseconds delay);

    void SetKsAnswer(KsAnswer answer);
    // From now on every request is answered the way a driver does instead of with the programmed
    // answer: the whole request and data buffers are read (so that a length overstating a buffer
    // shows under AddressSanitizer), a property get is answered with four bytes, and a missing
    // request or data buffer fails.
    void AnswerKsLikeDriver(bool likeDriver);
    std::vector<KsCall> KsCalls() const;
    void ClearKsCalls();

    // IUnknown
    STDMETHOD(QueryInterface)(REFIID riid, void** object) override;
    STDMETHOD_(ULONG, AddRef)() override;
    STDMETHOD_(ULONG, Release)() override;

    // IMFDeviceTransform: only the queries a device transform makes of its source answer.
    STDMETHOD(InitializeTransform)(IMFAttributes* attributes) override;
    STDMETHOD(GetInputAvailableType)(DWORD streamId, DWORD index, IMFMediaType** type) override;
    STDMETHOD(GetInputCurrentType)(DWORD streamId, IMFMediaType** type) override;
    STDMETHOD(GetInputStreamAttributes)(DWORD streamId, IMFAttributes** attributes) override;
    STDMETHOD(GetOutputAvailableType)(DWORD streamId, DWORD index, IMFMediaType** type) override;
    STDMETHOD(GetOutputCurrentType)(DWORD streamId, IMFMediaType** type) override;
    STDMETHOD(GetOutputStreamAttributes)(DWORD streamId, IMFAttributes** attributes) override;
    STDMETHOD(GetStreamCount)(DWORD* inputs, DWORD* outputs) override;
    STDMETHOD(GetStreamIDs)(DWORD inputSize, DWORD* inputIds, DWORD outputSize, DWORD* outputIds) override;
    STDMETHOD(ProcessEvent)(DWORD streamId, IMFMediaEvent* event) override;
    STDMETHOD(ProcessInput)(DWORD streamId, IMFSample* sample, DWORD flags) override;
    STDMETHOD(ProcessMessage)(MFT_MESSAGE_TYPE message, ULONG_PTR param) override;
    STDMETHOD(ProcessOutput)(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers, DWORD* status) override;
    STDMETHOD(SetInputStreamState)(DWORD streamId, IMFMediaType* type, DeviceStreamState state, DWORD flags) override;
    STDMETHOD(GetInputStreamState)(DWORD streamId, DeviceStreamState* state) override;
    STDMETHOD(SetOutputStreamState)(DWORD streamId, IMFMediaType* type, DeviceStreamState state, DWORD flags) override;
    STDMETHOD(GetOutputStreamState)(DWORD streamId, DeviceStreamState* state) override;
    STDMETHOD(GetInputStreamPreferredState)(DWORD streamId, DeviceStreamState* state, IMFMediaType** type) override;
    STDMETHOD(FlushInputStream)(DWORD streamId, DWORD flags) override;
    STDMETHOD(FlushOutputStream)(DWORD streamId, DWORD flags) override;

    // IKsControl: recorded with target kSourceLevel and answered with the programmed answer.
    STDMETHOD(KsProperty)(PKSPROPERTY property, ULONG propertyLength, LPVOID data, ULONG dataLength,
                          ULONG* bytesReturned) override;
    STDMETHOD(KsMethod)(PKSMETHOD method, ULONG methodLength, LPVOID data, ULONG dataLength,
                        ULONG* bytesReturned) override;
    STDMETHOD(KsEvent)(PKSEVENT event, ULONG eventLength, LPVOID data, ULONG dataLength,
                       ULONG* bytesReturned) override;

    // Shared by the source and its streams: records a request and applies the answer.
    struct KsLog {
        HRESULT Handle(KsKind kind, DWORD target, const void* request, ULONG requestLength, void* data,
                       ULONG dataLength, ULONG* bytesReturned) EXCLUDES(mutex);
        mutable host::Mutex mutex;
        std::vector<KsCall> calls GUARDED_BY(mutex);
        KsAnswer answer GUARDED_BY(mutex);
        bool likeDriver GUARDED_BY(mutex) = false;
    };

    FakeDeviceSource(const FakeDeviceSource&) = delete;
    FakeDeviceSource& operator=(const FakeDeviceSource&) = delete;

private:
    FakeDeviceSource();
    ~FakeDeviceSource();
    FakeSourceStream* FindStream(DWORD streamId) const;

    std::atomic<ULONG> refCount_{1};
    std::atomic<long> releaseDelayMs_{0};
    std::shared_ptr<KsLog> ks_;
    std::vector<ComPtr<FakeSourceStream>> streams_;  // fixed after Make
    mutable host::Mutex mutex_;
    std::vector<DWORD> inputIds_ GUARDED_BY(mutex_){100};
    HRESULT failStreamCount_ GUARDED_BY(mutex_) = S_OK;
    HRESULT failStreamIds_ GUARDED_BY(mutex_) = S_OK;
    std::vector<std::pair<DWORD, HRESULT>> failAttributes_ GUARDED_BY(mutex_);
    struct TypeFailure {
        DWORD streamId;
        DWORD index;
        HRESULT hr;
    };
    std::optional<TypeFailure> failType_ GUARDED_BY(mutex_);
    std::optional<std::pair<DWORD, DWORD>> reportedCounts_ GUARDED_BY(mutex_);
};

}  // namespace dmfttest
