// The one attribute-store implementation that every stand-in object with IMFAttributes uses.
#pragma once

#include <mutex>
#include <vector>

#include "internal.h"

namespace plat {

// Answers QueryInterface with the object's AttributeStore, so that stores of the stand-in can copy
// and compare each other directly. Private to the stand-in.
extern const GUID IID_PlatAttributeStore;

struct AttributeItem {
    GUID key;
    PROPVARIANT value;
};

// A deep copy of a store's items (the caller clears it with ClearItems).
using AttributeItems = std::vector<AttributeItem>;
void ClearItems(AttributeItems& items) noexcept;
// Copies every item of any attribute store, under its LockStore.
HRESULT SnapshotItems(IMFAttributes* attributes, AttributeItems& out) noexcept;
const PROPVARIANT* FindItem(const AttributeItems& items, REFGUID key) noexcept;

class AttributeStore {
public:
    AttributeStore() = default;
    ~AttributeStore();
    AttributeStore(const AttributeStore&) = delete;
    AttributeStore& operator=(const AttributeStore&) = delete;

    HRESULT GetItem(REFGUID key, PROPVARIANT* value);
    HRESULT GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type);
    HRESULT CompareItem(REFGUID key, REFPROPVARIANT value, BOOL* result);
    HRESULT Compare(IMFAttributes* self, IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE match, BOOL* result);
    HRESULT GetUINT32(REFGUID key, UINT32* value);
    HRESULT GetUINT64(REFGUID key, UINT64* value);
    HRESULT GetDouble(REFGUID key, double* value);
    HRESULT GetGUID(REFGUID key, GUID* value);
    HRESULT GetStringLength(REFGUID key, UINT32* length);
    HRESULT GetString(REFGUID key, LPWSTR buffer, UINT32 cch, UINT32* length);
    HRESULT GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length);
    HRESULT GetBlobSize(REFGUID key, UINT32* size);
    HRESULT GetBlob(REFGUID key, UINT8* buffer, UINT32 cb, UINT32* size);
    HRESULT GetAllocatedBlob(REFGUID key, UINT8** buffer, UINT32* size);
    HRESULT GetUnknown(REFGUID key, REFIID riid, LPVOID* ppv);
    HRESULT SetItem(REFGUID key, REFPROPVARIANT value);
    HRESULT DeleteItem(REFGUID key);
    HRESULT DeleteAllItems();
    HRESULT SetUINT32(REFGUID key, UINT32 value);
    HRESULT SetUINT64(REFGUID key, UINT64 value);
    HRESULT SetDouble(REFGUID key, double value);
    HRESULT SetGUID(REFGUID key, REFGUID value);
    HRESULT SetString(REFGUID key, LPCWSTR value);
    HRESULT SetBlob(REFGUID key, const UINT8* buffer, UINT32 cb);
    HRESULT SetUnknown(REFGUID key, IUnknown* value);
    HRESULT LockStore();
    HRESULT UnlockStore();
    HRESULT GetCount(UINT32* count);
    HRESULT GetItemByIndex(UINT32 index, GUID* key, PROPVARIANT* value);
    HRESULT CopyAllItems(IMFAttributes* self, IMFAttributes* dest);

    // Replaces every item with copies of the given ones (no fault check).
    HRESULT ReplaceAll(const AttributeItems& items) noexcept;
    // Stores a copy of the value (no fault check).
    HRESULT Put(REFGUID key, const PROPVARIANT& value) noexcept;

private:
    AttributeItem* Find(REFGUID key);  // requires lock_
    template <class T, class Read>
    HRESULT GetTyped(REFGUID key, VARTYPE vt, T* out, Read read);

    std::recursive_mutex lock_;  // guards items_; re-entrant because of LockStore
    std::vector<AttributeItem> items_;
};

// The thirty IMFAttributes methods of an object, forwarded to its store. Thread-safe: every
// method takes the store's lock for its own duration only.
template <class Iface>
class AttributesImpl : public Iface {
public:
    STDMETHODIMP GetItem(REFGUID k, PROPVARIANT* v) override { return store_.GetItem(k, v); }
    STDMETHODIMP GetItemType(REFGUID k, MF_ATTRIBUTE_TYPE* t) override { return store_.GetItemType(k, t); }
    STDMETHODIMP CompareItem(REFGUID k, REFPROPVARIANT v, BOOL* r) override { return store_.CompareItem(k, v, r); }
    STDMETHODIMP Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE m, BOOL* r) override {
        return store_.Compare(this, theirs, m, r);
    }
    STDMETHODIMP GetUINT32(REFGUID k, UINT32* v) override { return store_.GetUINT32(k, v); }
    STDMETHODIMP GetUINT64(REFGUID k, UINT64* v) override { return store_.GetUINT64(k, v); }
    STDMETHODIMP GetDouble(REFGUID k, double* v) override { return store_.GetDouble(k, v); }
    STDMETHODIMP GetGUID(REFGUID k, GUID* v) override { return store_.GetGUID(k, v); }
    STDMETHODIMP GetStringLength(REFGUID k, UINT32* n) override { return store_.GetStringLength(k, n); }
    STDMETHODIMP GetString(REFGUID k, LPWSTR b, UINT32 c, UINT32* n) override { return store_.GetString(k, b, c, n); }
    STDMETHODIMP GetAllocatedString(REFGUID k, LPWSTR* v, UINT32* n) override {
        return store_.GetAllocatedString(k, v, n);
    }
    STDMETHODIMP GetBlobSize(REFGUID k, UINT32* n) override { return store_.GetBlobSize(k, n); }
    STDMETHODIMP GetBlob(REFGUID k, UINT8* b, UINT32 c, UINT32* n) override { return store_.GetBlob(k, b, c, n); }
    STDMETHODIMP GetAllocatedBlob(REFGUID k, UINT8** b, UINT32* n) override { return store_.GetAllocatedBlob(k, b, n); }
    STDMETHODIMP GetUnknown(REFGUID k, REFIID riid, LPVOID* ppv) override { return store_.GetUnknown(k, riid, ppv); }
    STDMETHODIMP SetItem(REFGUID k, REFPROPVARIANT v) override { return store_.SetItem(k, v); }
    STDMETHODIMP DeleteItem(REFGUID k) override { return store_.DeleteItem(k); }
    STDMETHODIMP DeleteAllItems() override { return store_.DeleteAllItems(); }
    STDMETHODIMP SetUINT32(REFGUID k, UINT32 v) override { return store_.SetUINT32(k, v); }
    STDMETHODIMP SetUINT64(REFGUID k, UINT64 v) override { return store_.SetUINT64(k, v); }
    STDMETHODIMP SetDouble(REFGUID k, double v) override { return store_.SetDouble(k, v); }
    STDMETHODIMP SetGUID(REFGUID k, REFGUID v) override { return store_.SetGUID(k, v); }
    STDMETHODIMP SetString(REFGUID k, LPCWSTR v) override { return store_.SetString(k, v); }
    STDMETHODIMP SetBlob(REFGUID k, const UINT8* b, UINT32 c) override { return store_.SetBlob(k, b, c); }
    STDMETHODIMP SetUnknown(REFGUID k, IUnknown* v) override { return store_.SetUnknown(k, v); }
    STDMETHODIMP LockStore() override { return store_.LockStore(); }
    STDMETHODIMP UnlockStore() override { return store_.UnlockStore(); }
    STDMETHODIMP GetCount(UINT32* n) override { return store_.GetCount(n); }
    STDMETHODIMP GetItemByIndex(UINT32 i, GUID* k, PROPVARIANT* v) override { return store_.GetItemByIndex(i, k, v); }
    STDMETHODIMP CopyAllItems(IMFAttributes* dest) override { return store_.CopyAllItems(this, dest); }

    AttributeStore& Store() noexcept { return store_; }

protected:
    // Answers IUnknown, IMFAttributes and the private store identity; false for anything else.
    bool QueryAttributes(REFIID riid, void** ppv) noexcept {
        if (riid == IID_IUnknown || riid == IID_IMFAttributes) {
            *ppv = static_cast<IMFAttributes*>(this);
        } else if (riid == IID_PlatAttributeStore) {
            *ppv = &store_;
        } else {
            return false;
        }
        this->AddRef();
        return true;
    }

    AttributeStore store_;
};

// An object made of an attribute store: answers its own interface besides IUnknown and
// IMFAttributes, and counts as a live object of its kind.
template <class Iface, const IID& OwnIid, ObjectKind Kind>
class AttributeObject : public AttributesImpl<Iface> {
public:
    virtual ~AttributeObject() = default;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == OwnIid) {
            *ppv = static_cast<Iface*>(this);
            this->AddRef();
            return S_OK;
        }
        if (this->QueryAttributes(riid, ppv)) return S_OK;
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return refs_.AddRefImpl(); }
    STDMETHODIMP_(ULONG) Release() override { return refs_.ReleaseImpl(this); }

private:
    RefCounted refs_;
    LiveCount<Kind> live_;
};

}  // namespace plat
