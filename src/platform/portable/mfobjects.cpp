// Attribute stores, media types, collections, the device manager and the start-up functions.
#include <time.h>

#include <new>

#include "attributes.h"

namespace plat {

// Builds the reference-counted COM objects behind the MFCreate functions and supplies a monotonic
// clock in 100-nanosecond units. The creation functions go through the Create template, which
// consults the fault injector before it allocates and then hands the new object to the caller.
// Attribute stores and media types take their storage from AttributeObject; MediaType adds a
// comparison that works on snapshots of both sides. Collection owns references to its elements
// under a mutex. Start-up and shutdown keep no state, so creation does not depend on them.
uint64_t Now100ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are scaled to 100 ns units and the nanoseconds are truncated to them: 2 s and 350 ns
    // give 20000000 + 3 = 20000003.
    return static_cast<uint64_t>(ts.tv_sec) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100;
}

namespace {
using platform::faults::Site;

HRESULT CreationFault() { return platform::faults::Check(Site::ObjectCreation); }

class Attributes final : public AttributeObject<IMFAttributes, IID_IMFAttributes, ObjectKind::Attributes> {};

// Attributes that IsEqual leaves out of the format-data comparison.
bool IgnoredForFormatData(REFGUID key) {
    // User data is left out because it has a flag of its own. The two range attributes feed no
    // flag at all, so types that differ only there still compare as S_OK.
    return key == MF_MT_USER_DATA || key == MF_MT_FRAME_RATE_RANGE_MIN || key == MF_MT_FRAME_RATE_RANGE_MAX;
}

class MediaType final : public AttributeObject<IMFMediaType, IID_IMFMediaType, ObjectKind::MediaType> {
public:
    STDMETHODIMP GetMajorType(GUID* major) override {
        if (!major) return E_POINTER;
        return store_.GetGUID(MF_MT_MAJOR_TYPE, major);
    }
    // A type counts as compressed unless MF_MT_ALL_SAMPLES_INDEPENDENT is present and nonzero; a
    // missing attribute therefore answers TRUE.
    STDMETHODIMP IsCompressedFormat(BOOL* compressed) override {
        if (!compressed) return E_POINTER;
        UINT32 independent = 0;
        *compressed = SUCCEEDED(store_.GetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, &independent)) && independent ? FALSE
                                                                                                               : TRUE;
        return S_OK;
    }

    // The flags as the platform computes them: major types; subtypes (or neither has one); every
    // item of the type with fewer items in the other, user data and frame-rate ranges aside; user
    // data (or neither has any). S_OK only when all four agree.
    STDMETHODIMP IsEqual(IMFMediaType* other, DWORD* flags) override {
        if (!other || !flags) return E_POINTER;
        *flags = 0;
        // The comparison runs on copies of both item lists. The FindItem pointers below point into
        // these lists, so they must not be cleared before the last comparison.
        AttributeItems mine, theirs;
        HRESULT hr = SnapshotItems(this, mine);
        if (SUCCEEDED(hr)) hr = SnapshotItems(other, theirs);
        if (FAILED(hr)) {
            ClearItems(mine);
            return hr;
        }
        const PROPVARIANT* major1 = FindItem(mine, MF_MT_MAJOR_TYPE);
        const PROPVARIANT* major2 = FindItem(theirs, MF_MT_MAJOR_TYPE);
        // Both sides need a major type stored as a GUID. Otherwise the call fails and the flags
        // keep the zero written at the start.
        if (!major1 || !major2 || major1->vt != VT_CLSID || major2->vt != VT_CLSID) {
            ClearItems(mine);
            ClearItems(theirs);
            return E_INVALIDARG;
        }
        DWORD result = 0;
        if (PropVariantEqual(*major1, *major2)) result |= MF_MEDIATYPE_EQUAL_MAJOR_TYPES;

        const PROPVARIANT* sub1 = FindItem(mine, MF_MT_SUBTYPE);
        const PROPVARIANT* sub2 = FindItem(theirs, MF_MT_SUBTYPE);
        if ((!sub1 && !sub2) || (sub1 && sub2 && PropVariantEqual(*sub1, *sub2)))
            result |= MF_MEDIATYPE_EQUAL_FORMAT_TYPES;

        auto counted = [](const AttributeItems& items) {
            size_t n = 0;
            for (const auto& item : items) n += IgnoredForFormatData(item.key) ? 0 : 1;
            return n;
        };
        // Only the smaller side's items are looked up. With 3 counted items here and 5 there,
        // three matches are enough and the other two items go unnoticed. Major type and subtype
        // are counted too, so differing major types also clear the format-data flag.
        const AttributeItems& smaller = counted(mine) <= counted(theirs) ? mine : theirs;
        // Comparing addresses tells which list was chosen, so the two references can never name
        // the same list.
        const AttributeItems& larger = &smaller == &mine ? theirs : mine;
        bool formatData = true;
        for (const auto& item : smaller) {
            if (IgnoredForFormatData(item.key)) continue;
            const PROPVARIANT* v = FindItem(larger, item.key);
            if (!v || !PropVariantEqual(item.value, *v)) {
                formatData = false;
                break;
            }
        }
        if (formatData) result |= MF_MEDIATYPE_EQUAL_FORMAT_DATA;

        const PROPVARIANT* user1 = FindItem(mine, MF_MT_USER_DATA);
        const PROPVARIANT* user2 = FindItem(theirs, MF_MT_USER_DATA);
        if ((!user1 && !user2) || (user1 && user2 && PropVariantEqual(*user1, *user2)))
            result |= MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA;

        ClearItems(mine);
        ClearItems(theirs);
        *flags = result;
        // 0xF is all four flags together. Types that differ only in user data give 0x7 and
        // S_FALSE, which is still a success code, so callers must look at the flags or test for
        // S_OK exactly.
        return result == 0xF ? S_OK : S_FALSE;
    }
    STDMETHODIMP GetRepresentation(GUID, LPVOID* representation) override {
        if (representation) *representation = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP FreeRepresentation(GUID, LPVOID) override { return E_NOTIMPL; }

};

class Collection final : public IMFCollection {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IMFCollection) {
            *ppv = static_cast<IMFCollection*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return refs_.AddRefImpl(); }
    STDMETHODIMP_(ULONG) Release() override { return refs_.ReleaseImpl(this); }
    // Gives back the references still held on the elements.
    ~Collection() { RemoveAllElements(); }

    STDMETHODIMP GetElementCount(DWORD* count) override {
        if (!count) return E_POINTER;
        std::lock_guard<std::mutex> guard(lock_);
        *count = static_cast<DWORD>(items_.size());
        return S_OK;
    }
    STDMETHODIMP GetElement(DWORD index, IUnknown** element) override {
        if (!element) return E_POINTER;
        std::lock_guard<std::mutex> guard(lock_);
        if (index >= items_.size()) return E_INVALIDARG;
        *element = items_[index];
        // Null elements are allowed, hence the test. The reference is taken under the lock so that
        // a concurrent removal cannot release the element first.
        if (*element) (*element)->AddRef();
        return S_OK;
    }
    STDMETHODIMP AddElement(IUnknown* element) override {
        std::lock_guard<std::mutex> guard(lock_);
        return Insert(items_.size(), element);
    }
    STDMETHODIMP RemoveElement(DWORD index, IUnknown** element) override {
        if (!element) return E_POINTER;
        std::lock_guard<std::mutex> guard(lock_);
        if (index >= items_.size()) return E_INVALIDARG;
        *element = items_[index];  // the collection's reference passes to the caller
        items_.erase(items_.begin() + index);
        return S_OK;
    }
    STDMETHODIMP InsertElementAt(DWORD index, IUnknown* element) override {
        std::lock_guard<std::mutex> guard(lock_);
        // An index equal to the size is valid here and appends; GetElement and RemoveElement
        // reject it.
        if (index > items_.size()) return E_INVALIDARG;
        return Insert(index, element);
    }
    STDMETHODIMP RemoveAllElements() override {
        std::vector<IUnknown*> removed;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // The list is emptied under the lock but released outside it. A final Release can run
            // foreign code that calls back into this collection, and std::mutex cannot be locked
            // twice by one thread.
            removed.swap(items_);
        }
        for (IUnknown* u : removed)
            if (u) u->Release();
        return S_OK;
    }

private:
    // Requires lock_ and an index no greater than the size. The reference is taken after the
    // insertion succeeds, so a failed allocation leaves the element's count unchanged, and the
    // exception does not cross the COM boundary.
    HRESULT Insert(size_t index, IUnknown* element) {
        try {
            items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), element);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        if (element) element->AddRef();
        return S_OK;
    }

    RefCounted refs_;
    LiveCount<ObjectKind::Collection> live_;
    std::mutex lock_;  // guards items_
    // Holds one reference per non-null entry; an element added twice is held twice.
    std::vector<IUnknown*> items_;
};

// Only the identity of a device manager matters to the module; there is no device behind it.
class DxgiDeviceManager final : public IMFDXGIDeviceManager {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IMFDXGIDeviceManager) {
            *ppv = static_cast<IMFDXGIDeviceManager*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return refs_.AddRefImpl(); }
    STDMETHODIMP_(ULONG) Release() override { return refs_.ReleaseImpl(this); }
    // No handle is ever given out, as OpenDeviceHandle always fails, so the methods that take one
    // answer E_HANDLE whatever they are passed.
    STDMETHODIMP CloseDeviceHandle(HANDLE) override { return E_HANDLE; }
    STDMETHODIMP GetVideoService(HANDLE, REFIID, void** service) override {
        if (service) *service = nullptr;
        return E_HANDLE;
    }
    STDMETHODIMP LockDevice(HANDLE, REFIID, void** device, BOOL) override {
        if (device) *device = nullptr;
        return E_HANDLE;
    }
    STDMETHODIMP OpenDeviceHandle(HANDLE* device) override {
        if (device) *device = nullptr;
        return MF_E_NOT_INITIALIZED;  // the platform's answer before ResetDevice
    }
    // Every device is refused, so the manager stays in its uninitialized state for its whole life.
    STDMETHODIMP ResetDevice(IUnknown* device, UINT) override { return device ? E_NOINTERFACE : E_INVALIDARG; }
    STDMETHODIMP TestDevice(HANDLE) override { return E_HANDLE; }
    STDMETHODIMP UnlockDevice(HANDLE, BOOL) override { return E_HANDLE; }

private:
    RefCounted refs_;
};

// The out pointer is cleared before anything can fail, so a caller sees null on an injected fault
// or a failed allocation. There is no AddRef here: the count a new object starts with is the
// caller's reference.
template <class T, class I>
HRESULT Create(I** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT hr = CreationFault(); FAILED(hr)) return hr;
    T* object = new (std::nothrow) T();
    if (!object) return E_OUTOFMEMORY;
    *out = object;
    return S_OK;
}
}  // namespace
}  // namespace plat

extern "C" {

// Calls need not be balanced, because nothing is counted or set up.
HRESULT MFStartup(ULONG, DWORD) { return S_OK; }
HRESULT MFShutdown() { return S_OK; }

// The initial size is ignored.
HRESULT MFCreateAttributes(IMFAttributes** out, UINT32) { return plat::Create<plat::Attributes>(out); }
HRESULT MFCreateMediaType(IMFMediaType** out) { return plat::Create<plat::MediaType>(out); }
HRESULT MFCreateCollection(IMFCollection** out) { return plat::Create<plat::Collection>(out); }

HRESULT MFCreateDXGIDeviceManager(UINT* resetToken, IMFDXGIDeviceManager** out) {
    if (!resetToken) return E_POINTER;
    static std::atomic<UINT> tokens{0};
    const HRESULT hr = plat::Create<plat::DxgiDeviceManager>(out);
    // fetch_add returns the old value, so the first manager gets token 1 and the second 2. The
    // counter is shared by all managers, and a failed creation uses up no token and leaves the
    // caller's variable alone.
    if (SUCCEEDED(hr)) *resetToken = tokens.fetch_add(1) + 1;
    return hr;
}

// Shares the monotonic clock with Now100ns, so values are good for differences and deadlines but
// say nothing about the time of day.
MFTIME MFGetSystemTime() { return static_cast<MFTIME>(plat::Now100ns()); }

}  // extern "C"
