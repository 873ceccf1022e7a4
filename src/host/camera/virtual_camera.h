// The virtual camera: a device source built from a camera profile, presented to the transform
// as the camera pipeline presents a driver's source (IMFDeviceTransform and IKsControl; per
// stream an attribute store that also answers IKsControl). Each stream produces real samples on a
// delivery thread of its own while it runs, in tracked samples around a fixed pool of buffers as a
// driver's allocator does (camera/sample_pool.h): a sample the pipeline releases brings its buffer
// home, and the stream waits while every buffer of its pool is out. Frames of the raw formats and MJPG carry a test pattern with
// the stream and frame number (host/pattern.h); other formats carry the frame number only.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "host/camera/profile.h"
#include "host/os/sync.h"
#include "platform/platform.h"

namespace host {

// What the camera puts on each sample, as a driver attaches capture metadata; the transform must
// hand these on unchanged. The project's own keys:
// {143F43E1-94CC-4EDD-887C-D640A55436C1}: UINT64, the stream's frame number.
inline constexpr GUID kCameraFrameNumber = {0x143f43e1, 0x94cc, 0x4edd, {0x88, 0x7c, 0xd6, 0x40, 0xa5, 0x54, 0x36, 0xc1}};
// {54B0472F-C3B5-4BDE-82FC-8F25A4AE1E0C}: UINT64, the exposure the frame was taken with, in 100 ns.
inline constexpr GUID kCameraExposureTime = {0x54b0472f, 0xc3b5, 0x4bde, {0x82, 0xfc, 0x8f, 0x25, 0xa4, 0xae, 0x1e, 0x0c}};
// {A726882B-3A19-40BD-A929-01F40D52CC91}: a blob of per-frame capture metadata, on the capture
// (record) and custom streams only.
inline constexpr GUID kCameraCaptureMetadata = {0xa726882b, 0x3a19, 0x40bd, {0xa9, 0x29, 0x01, 0xf4, 0x0d, 0x52, 0xcc, 0x91}};

// One kernel-streaming request the camera received.
struct KsRequest {
    enum class Kind { Property, Method, Event } kind;
    std::optional<DWORD> stream;  // empty: the filter (the source itself)
    GUID set;
    ULONG id;
    ULONG flags;
    ULONG requestLength;
    ULONG dataLength;
    HRESULT result;
};

class StreamAttributes;
class SamplePool;

// The camera's controls: answers KS property get and set for the profile's controls (the data is
// one LONG) and records every request, of the filter and of each stream. Any thread.
class PropertyStore {
public:
    explicit PropertyStore(std::vector<ControlSpec> controls) : controls_(std::move(controls)) {}
    HRESULT Handle(KsRequest::Kind kind, std::optional<DWORD> stream, PKSIDENTIFIER request, ULONG requestLength,
                   LPVOID data, ULONG dataLength, ULONG* bytesReturned);
    std::vector<KsRequest> Requests() const;

private:
    mutable Mutex mutex_;
    std::vector<ControlSpec> controls_ GUARDED_BY(mutex_);
    std::vector<KsRequest> log_ GUARDED_BY(mutex_);
};

class VirtualCamera final : public IMFDeviceTransform, public IKsControl {
public:
    // Receives each produced frame with the camera's reference to it; false stops the stream's
    // production until SetProducing(stream, true). Called on the stream's delivery thread.
    using FrameSink = std::function<bool(DWORD stream, IMFSample* sample)>;
    // Told when a sample comes back to its stream's pool (every other reference released), before
    // the stream may use it again. Called on a platform work-queue thread.
    using ReturnSink = std::function<void(DWORD stream, IMFSample* sample)>;

    // A camera for the profile with one reference for the caller.
    static HRESULT Create(const CameraProfile& profile, VirtualCamera** camera);

    // IUnknown — any thread.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IMFDeviceTransform — any thread; each stream's state under its own mutex.
    STDMETHODIMP InitializeTransform(IMFAttributes* attributes) override;
    STDMETHODIMP GetInputAvailableType(DWORD, DWORD, IMFMediaType** type) override;
    STDMETHODIMP GetInputCurrentType(DWORD, IMFMediaType** type) override;
    STDMETHODIMP GetInputStreamAttributes(DWORD, IMFAttributes** attributes) override;
    STDMETHODIMP GetOutputAvailableType(DWORD stream, DWORD index, IMFMediaType** type) override;
    STDMETHODIMP GetOutputCurrentType(DWORD stream, IMFMediaType** type) override;
    STDMETHODIMP GetOutputStreamAttributes(DWORD stream, IMFAttributes** attributes) override;
    STDMETHODIMP GetStreamCount(DWORD* inputs, DWORD* outputs) override;
    STDMETHODIMP GetStreamIDs(DWORD inputSize, DWORD* inputIds, DWORD outputSize, DWORD* outputIds) override;
    STDMETHODIMP ProcessEvent(DWORD, IMFMediaEvent*) override;
    STDMETHODIMP ProcessInput(DWORD, IMFSample* sample, DWORD) override;
    STDMETHODIMP ProcessMessage(MFT_MESSAGE_TYPE, ULONG_PTR) override;
    STDMETHODIMP ProcessOutput(DWORD, DWORD, MFT_OUTPUT_DATA_BUFFER*, DWORD*) override;
    STDMETHODIMP SetInputStreamState(DWORD, IMFMediaType*, DeviceStreamState, DWORD) override;
    STDMETHODIMP GetInputStreamState(DWORD, DeviceStreamState*) override;
    // Applies a type and state to one of the camera's streams (the pipeline's side of the
    // transform's input handshake). A type the stream does not offer: MF_E_INVALIDMEDIATYPE.
    STDMETHODIMP SetOutputStreamState(DWORD stream, IMFMediaType* type, DeviceStreamState state, DWORD) override;
    STDMETHODIMP GetOutputStreamState(DWORD stream, DeviceStreamState* state) override;
    STDMETHODIMP GetInputStreamPreferredState(DWORD, DeviceStreamState*, IMFMediaType**) override;
    STDMETHODIMP FlushInputStream(DWORD, DWORD) override;
    STDMETHODIMP FlushOutputStream(DWORD, DWORD) override;

    // IKsControl of the filter — any thread; the property store has its own mutex.
    STDMETHODIMP KsProperty(PKSPROPERTY property, ULONG propertyLength, LPVOID data, ULONG dataLength,
                            ULONG* bytesReturned) override;
    STDMETHODIMP KsMethod(PKSMETHOD method, ULONG methodLength, LPVOID data, ULONG dataLength,
                          ULONG* bytesReturned) override;
    STDMETHODIMP KsEvent(PKSEVENT event, ULONG eventLength, LPVOID data, ULONG dataLength,
                         ULONG* bytesReturned) override;

    // Host side — any thread.
    void SetFrameSink(FrameSink sink);
    void SetReturnSink(ReturnSink sink);
    // Frames per second for every stream: empty, each type's own rate; 0, as fast as possible.
    void SetPacing(std::optional<double> fps);
    void SetProducing(DWORD stream, bool producing);
    // Stops and joins every delivery thread; no sink call runs after it returns.
    void StopDelivery();

    const CameraProfile& Profile() const { return profile_; }
    std::vector<KsRequest> KsRequests() const;
    DeviceStreamState StreamState(DWORD stream) const;
    // Index of the stream's current type in the profile, or -1.
    int CurrentTypeIndex(DWORD stream) const;
    uint64_t FramesProduced(DWORD stream) const;
    // Buffers of the stream's pool not back in it, and how many the pool has made.
    size_t SamplesOut(DWORD stream) const;
    size_t SamplesMade(DWORD stream) const;
    // Waits until every pool has all its buffers back, or the bound passes; false then.
    bool WaitSamplesHome(std::chrono::milliseconds bound) const;

private:
    struct Stream;

    explicit VirtualCamera(CameraProfile profile);
    ~VirtualCamera();
    HRESULT Build();
    Stream* Find(DWORD id) const;
    void DeliveryLoop(Stream* stream);
    HRESULT PrepareSample(Stream& stream, int typeIndex, uint64_t frame, ComPtr<IMFMediaBuffer>& buffer,
                          ComPtr<IMFSample>& sample);
    HRESULT FillFrame(Stream& stream, int typeIndex, uint64_t frame, IMFMediaBuffer* buffer, DWORD* length);
    static HRESULT SetCaptureAttributes(const Stream& stream, uint64_t frame, IMFSample* sample);

    std::atomic<ULONG> refs_{1};
    const CameraProfile profile_;
    std::vector<std::unique_ptr<Stream>> streams_;

    mutable Mutex sinkMutex_;
    std::shared_ptr<FrameSink> sink_ GUARDED_BY(sinkMutex_);  // copied per frame, so a delivery never holds sinkMutex_ in the sink
    std::optional<double> pacing_ GUARDED_BY(sinkMutex_);

    std::shared_ptr<PropertyStore> properties_;
};

}  // namespace host
