// A small device source for the reliability tests and the fuzzer: IMFDeviceTransform and
// IKsControl on the source, one attribute store per stream that also answers IKsControl, media
// types in the order a profile gives. Kernel-streaming requests touch every byte of the buffers
// they are given, so a length that overstates a buffer shows up under AddressSanitizer.
#pragma once

#include <atomic>
#include <vector>

#include "platform/platform.h"

namespace rel {

// The stream category that makes a source stream a custom stream.
inline constexpr GUID kCustomStreamCategory = {0x888c4105, 0xb328, 0x4ed6, {0xa3, 0xca, 0x2f, 0xf4, 0xc0, 0x3a, 0x9f, 0x33}};
// An extension plug-in class identifier of ours (only its presence matters to the transform).
inline constexpr GUID kPluginClsid = {0x5f1c0a7e, 0x2b44, 0x4d0e, {0x9a, 0x51, 0x6e, 0x0c, 0x3b, 0x71, 0x22, 0x90}};

struct TypeSpec {
    GUID subtype;
    UINT32 width;
    UINT32 height;
    UINT32 fps;
};

struct StreamSpec {
    DWORD id;
    GUID category;
    std::vector<TypeSpec> types;
    bool plugin = false;
};

// Preview (NV12, MJPG, YUY2; extension plug-in), record (NV12), a YUY2-only stream and a custom
// stream: every kind of stream the transform distinguishes.
std::vector<StreamSpec> MixedProfile();
// n ordinary streams with two NV12 sizes each.
std::vector<StreamSpec> WideProfile(unsigned n);

HRESULT CreateVideoType(const TypeSpec& desc, IMFMediaType** out);

class FakeStream;

class FakeCamera final : public IMFDeviceTransform, public IKsControl {
public:
    static HRESULT Create(const std::vector<StreamSpec>& profile, FakeCamera** out);

    // The pipeline's attribute store for InitializeTransform, holding this source.
    HRESULT CreateInitAttributes(IMFAttributes** out);
    size_t StreamCount() const { return streams_.size(); }
    long KsCalls() const { return ksCalls_.load(); }

    // IUnknown: any thread.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IMFDeviceTransform: what the transform asks of its source; the rest is not implemented.
    STDMETHODIMP InitializeTransform(IMFAttributes*) override { return E_NOTIMPL; }
    STDMETHODIMP GetInputAvailableType(DWORD, DWORD, IMFMediaType**) override { return E_NOTIMPL; }
    STDMETHODIMP GetInputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
    STDMETHODIMP GetInputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
    STDMETHODIMP GetOutputAvailableType(DWORD id, DWORD index, IMFMediaType** type) override;
    STDMETHODIMP GetOutputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
    STDMETHODIMP GetOutputStreamAttributes(DWORD id, IMFAttributes** attributes) override;
    STDMETHODIMP GetStreamCount(DWORD* inputs, DWORD* outputs) override;
    STDMETHODIMP GetStreamIDs(DWORD inputSize, DWORD* inputs, DWORD outputSize, DWORD* outputs) override;
    STDMETHODIMP ProcessEvent(DWORD, IMFMediaEvent*) override { return E_NOTIMPL; }
    STDMETHODIMP ProcessInput(DWORD, IMFSample*, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP ProcessMessage(MFT_MESSAGE_TYPE, ULONG_PTR) override { return E_NOTIMPL; }
    STDMETHODIMP ProcessOutput(DWORD, DWORD, MFT_OUTPUT_DATA_BUFFER*, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP SetInputStreamState(DWORD, IMFMediaType*, DeviceStreamState, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP GetInputStreamState(DWORD, DeviceStreamState*) override { return E_NOTIMPL; }
    STDMETHODIMP SetOutputStreamState(DWORD, IMFMediaType*, DeviceStreamState, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP GetOutputStreamState(DWORD, DeviceStreamState*) override { return E_NOTIMPL; }
    STDMETHODIMP GetInputStreamPreferredState(DWORD, DeviceStreamState*, IMFMediaType**) override { return E_NOTIMPL; }
    STDMETHODIMP FlushInputStream(DWORD, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP FlushOutputStream(DWORD, DWORD) override { return E_NOTIMPL; }

    // IKsControl: any thread; answers like a driver and counts the call.
    STDMETHODIMP KsProperty(PKSPROPERTY property, ULONG propertyLength, LPVOID data, ULONG dataLength,
                            ULONG* bytesReturned) override;
    STDMETHODIMP KsMethod(PKSMETHOD method, ULONG methodLength, LPVOID data, ULONG dataLength,
                          ULONG* bytesReturned) override;
    STDMETHODIMP KsEvent(PKSEVENT event, ULONG eventLength, LPVOID data, ULONG dataLength,
                         ULONG* bytesReturned) override;

private:
    FakeCamera() = default;
    ~FakeCamera();
    FakeStream* Find(DWORD id) const;

    std::atomic<ULONG> refCount_{1};
    std::atomic<long> ksCalls_{0};
    std::vector<FakeStream*> streams_;  // fixed after Create; one reference each
};

// The driver's side of a kernel-streaming request, shared by the source and its streams: reads
// the whole request and data buffers, answers a property get with four bytes.
HRESULT AnswerKsRequest(bool property, const void* request, ULONG requestLength, void* data, ULONG dataLength,
                        ULONG* bytesReturned) noexcept;

}  // namespace rel
