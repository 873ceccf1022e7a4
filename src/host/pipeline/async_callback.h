// The COM plumbing of the host's IMFAsyncCallback objects: identity, a reference count that
// starts at 1 and frees the object at 0, and no preferred work queue. Derived classes implement
// Invoke.
#pragma once

#include <atomic>

#include "platform/platform.h"

namespace host {

class AsyncCallbackBase : public IMFAsyncCallback {
public:
    AsyncCallbackBase() = default;
    AsyncCallbackBase(const AsyncCallbackBase&) = delete;
    AsyncCallbackBase& operator=(const AsyncCallbackBase&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IMFAsyncCallback)) return E_NOINTERFACE;
        *ppv = static_cast<IMFAsyncCallback*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    STDMETHODIMP GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }

protected:
    virtual ~AsyncCallbackBase() = default;

private:
    std::atomic<ULONG> refs_{1};
};

}  // namespace host
