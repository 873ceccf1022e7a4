// A device transform that forwards every call to a real one: the base of the tests' faulty
// transforms, which override only what their fault changes. Interfaces other than
// IMFDeviceTransform (events, shutdown, control) stay the real transform's own unless a derived
// class answers them.
#pragma once

#include <atomic>

#include "platform/platform.h"

namespace hosttest {

// Wraps a real transform behind a reference count of its own. A caller that asks for IUnknown or
// IMFDeviceTransform gets this object, so a derived class's overrides take effect; what is not
// overridden passes through with arguments and result unchanged.
class ForwardingTransform : public IMFDeviceTransform {
public:
    explicit ForwardingTransform(IMFDeviceTransform* inner) : inner_(inner) {}
    ForwardingTransform(const ForwardingTransform&) = delete;
    ForwardingTransform& operator=(const ForwardingTransform&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMFDeviceTransform)) {
            *ppv = static_cast<IMFDeviceTransform*>(this);
            AddRef();
            return S_OK;
        }
        // The interface returned here belongs to the inner transform and counts its references
        // there, so holding it does not keep this wrapper alive.
        return inner_->QueryInterface(riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        // The new count is kept in a local because refs_ must not be read once the object is
        // deleted.
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

// The parameter and argument lists come in their own parentheses, so their commas do not split the
// macro's arguments. The override keyword turns a signature that differs from the interface into a
// compile error.
#define DMFT_FORWARD(name, params, args) \
    STDMETHODIMP name params override { return inner_->name args; }
    DMFT_FORWARD(InitializeTransform, (IMFAttributes* a), (a))
    DMFT_FORWARD(GetInputAvailableType, (DWORD s, DWORD i, IMFMediaType** t), (s, i, t))
    DMFT_FORWARD(GetInputCurrentType, (DWORD s, IMFMediaType** t), (s, t))
    DMFT_FORWARD(GetInputStreamAttributes, (DWORD s, IMFAttributes** a), (s, a))
    DMFT_FORWARD(GetOutputAvailableType, (DWORD s, DWORD i, IMFMediaType** t), (s, i, t))
    DMFT_FORWARD(GetOutputCurrentType, (DWORD s, IMFMediaType** t), (s, t))
    DMFT_FORWARD(GetOutputStreamAttributes, (DWORD s, IMFAttributes** a), (s, a))
    DMFT_FORWARD(GetStreamCount, (DWORD* i, DWORD* o), (i, o))
    DMFT_FORWARD(GetStreamIDs, (DWORD ni, DWORD* i, DWORD no, DWORD* o), (ni, i, no, o))
    DMFT_FORWARD(ProcessEvent, (DWORD s, IMFMediaEvent* e), (s, e))
    DMFT_FORWARD(ProcessInput, (DWORD s, IMFSample* x, DWORD f), (s, x, f))
    DMFT_FORWARD(ProcessMessage, (MFT_MESSAGE_TYPE m, ULONG_PTR p), (m, p))
    DMFT_FORWARD(ProcessOutput, (DWORD f, DWORD n, MFT_OUTPUT_DATA_BUFFER* b, DWORD* s), (f, n, b, s))
    DMFT_FORWARD(SetInputStreamState, (DWORD s, IMFMediaType* t, DeviceStreamState v, DWORD f), (s, t, v, f))
    DMFT_FORWARD(GetInputStreamState, (DWORD s, DeviceStreamState* v), (s, v))
    DMFT_FORWARD(SetOutputStreamState, (DWORD s, IMFMediaType* t, DeviceStreamState v, DWORD f), (s, t, v, f))
    DMFT_FORWARD(GetOutputStreamState, (DWORD s, DeviceStreamState* v), (s, v))
    DMFT_FORWARD(GetInputStreamPreferredState, (DWORD s, DeviceStreamState* v, IMFMediaType** t), (s, v, t))
    DMFT_FORWARD(FlushInputStream, (DWORD s, DWORD f), (s, f))
    DMFT_FORWARD(FlushOutputStream, (DWORD s, DWORD f), (s, f))
#undef DMFT_FORWARD

protected:
    // Protected, so outside code must go through Release instead of deleting the object; virtual,
    // so that delete this also destroys the derived part.
    virtual ~ForwardingTransform() = default;
    // Lends the pointer without adding a reference: the caller must not release it.
    IMFDeviceTransform* Inner() const { return inner_.Get(); }

private:
    // Starts at one for the creator, whose single Release destroys an object nobody else holds.
    std::atomic<ULONG> refs_{1};
    ComPtr<IMFDeviceTransform> inner_;
};

}  // namespace hosttest
