// PROPVARIANT helpers and the attribute store.
#include "attributes.h"

#include <cwchar>

namespace plat {

// Keeps attributes as a plain list of key and PROPVARIANT pairs behind one recursive mutex, with
// each stored value a deep copy owned by the store. Setters build a temporary variant that borrows
// the caller's data and hand it to Put, which copies it; getters look the key up and copy out
// under the lock. Whole-store operations first take a snapshot, so two stores are not locked
// together by this code. The private GUID lets such an operation reach the AttributeStore behind
// an IMFAttributes pointer and bypass the interface. The PROPVARIANT functions at the end define
// the ownership rules that the rest relies on.
const GUID IID_PlatAttributeStore = {0x6d1f3a52, 0x0c4e, 0x4b8e, {0x9a, 0x61, 0x2f, 0x5e, 0x73, 0x10, 0xc8, 0x4d}};

namespace {
using platform::faults::Site;

// The types SetItem accepts. PropVariantEqual and PropVariantCopy handle more, such as VT_I4, but
// a variant of that type, or an empty one, is refused with MF_E_INVALIDTYPE.
bool IsAttributeType(VARTYPE vt) {
    switch (vt) {
        case VT_UI4: case VT_UI8: case VT_R8: case VT_CLSID: case VT_LPWSTR: case VT_VECTOR | VT_UI1: case VT_UNKNOWN:
            return true;
        default:
            return false;
    }
}

// The setters, DeleteItem and CopyAllItems call this once, before they validate arguments or
// change anything, so an injected failure leaves the store as it was. Put and ReplaceAll stay free
// of it so that one public call is not counted twice.
HRESULT WriteFault() { return platform::faults::Check(Site::AttributeWrite); }
}  // namespace

// The type is part of the value: VT_I4 holding 5 differs from VT_UI4 holding 5.
bool PropVariantEqual(const PROPVARIANT& a, const PROPVARIANT& b) noexcept {
    if (a.vt != b.vt) return false;
    switch (a.vt) {
        case VT_EMPTY: return true;
        case VT_I4: case VT_UI4: return a.ulVal == b.ulVal;
        // Only the low byte belongs to a VT_UI1 value, so leftover upper bits are ignored: 0x101
        // equals 0x01.
        case VT_UI1: return static_cast<uint8_t>(a.ulVal) == static_cast<uint8_t>(b.ulVal);
        case VT_I8: case VT_UI8: return a.uhVal.QuadPart == b.uhVal.QuadPart;
        // Follows floating-point rules: 0.0 equals -0.0, and a NaN does not equal even itself, so
        // a store holding one does not match its own copy.
        case VT_R8: return a.dblVal == b.dblVal;
        // Two null pointers are equal and a null never equals a real GUID; strings below follow
        // the same rule.
        case VT_CLSID: return a.puuid && b.puuid ? *a.puuid == *b.puuid : a.puuid == b.puuid;
        case VT_LPWSTR:
            return a.pwszVal && b.pwszVal ? std::wcscmp(a.pwszVal, b.pwszVal) == 0 : a.pwszVal == b.pwszVal;
        case VT_VECTOR | VT_UI1:
            // The size test comes first, so memcmp stays within both blobs, and an empty blob is
            // settled without touching its pointer.
            return a.caub.cElems == b.caub.cElems &&
                   (a.caub.cElems == 0 || std::memcmp(a.caub.pElems, b.caub.pElems, a.caub.cElems) == 0);
        // Compares the interface pointers as stored. Two different interface pointers of one
        // object count as different.
        case VT_UNKNOWN: return a.punkVal == b.punkVal;
        default: return std::memcmp(&a, &b, sizeof a) == 0;
    }
}

// An AttributeItem has no destructor that frees its value, so clearing the vector alone would leak
// strings, blobs and references.
void ClearItems(AttributeItems& items) noexcept {
    for (auto& item : items) PropVariantClear(&item.value);
    items.clear();
}

// The pointer refers into items and is valid only until that vector changes or is cleared.
const PROPVARIANT* FindItem(const AttributeItems& items, REFGUID key) noexcept {
    for (const auto& item : items)
        if (item.key == key) return &item.value;
    return nullptr;
}

// On success the caller owns the copies in out and must pass them to ClearItems. On failure out is
// left empty. Old contents of out are dropped without being freed, so it must not own values on
// entry.
HRESULT SnapshotItems(IMFAttributes* attributes, AttributeItems& out) noexcept {
    out.clear();
    void* store = nullptr;
    // For a store of this kind the result is an AttributeStore, not a COM interface, yet the query
    // still took a reference on the object. That is why the reference is given back through
    // attributes and not through store.
    if (SUCCEEDED(attributes->QueryInterface(IID_PlatAttributeStore, &store))) {
        AttributeStore* ours = static_cast<AttributeStore*>(store);
        HRESULT hr = ours->LockStore();
        UINT32 count = 0;
        // The lock taken above is held until the loop ends, so count stays valid for every index
        // read.
        ours->GetCount(&count);
        try {
            // Sizing once avoids regrowth. The new elements are zeroed, that is empty, so after a
            // failure at item 2 of 5 ClearItems can run over all five.
            out.resize(count);
        } catch (...) {
            hr = E_OUTOFMEMORY;
        }
        for (UINT32 i = 0; SUCCEEDED(hr) && i < count; ++i) {
            PropVariantInit(&out[i].value);
            hr = ours->GetItemByIndex(i, &out[i].key, &out[i].value);
        }
        ours->UnlockStore();
        attributes->Release();
        if (FAILED(hr)) ClearItems(out);
        return hr;
    }
    // Other implementations are read through the interface alone, one item at a time, with their
    // own lock held across count and reads.
    HRESULT hr = attributes->LockStore();
    if (FAILED(hr)) return hr;
    UINT32 count = 0;
    hr = attributes->GetCount(&count);
    for (UINT32 i = 0; SUCCEEDED(hr) && i < count; ++i) {
        AttributeItem item{};
        PropVariantInit(&item.value);
        hr = attributes->GetItemByIndex(i, &item.key, &item.value);
        if (SUCCEEDED(hr)) {
            try {
                out.push_back(item);
            } catch (...) {
                // The failed push_back did not take over the value, so it is still owned here and
                // must be freed.
                PropVariantClear(&item.value);
                hr = E_OUTOFMEMORY;
            }
        }
    }
    attributes->UnlockStore();
    if (FAILED(hr)) ClearItems(out);
    return hr;
}

AttributeStore::~AttributeStore() {
    for (auto& item : items_) PropVariantClear(&item.value);
}

// The pointer is valid only while lock_ is held, since an insert or erase can move the items. The
// search is linear, which suits short lists.
AttributeItem* AttributeStore::Find(REFGUID key) {
    for (auto& item : items_)
        if (item.key == key) return &item;
    return nullptr;
}

HRESULT AttributeStore::GetItem(REFGUID key, PROPVARIANT* value) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const AttributeItem* item = Find(key);
    if (!item) return MF_E_ATTRIBUTENOTFOUND;
    // A null value only asks whether the key is there.
    return value ? PropVariantCopy(value, &item->value) : S_OK;
}

HRESULT AttributeStore::GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type) {
    if (!type) return E_POINTER;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const AttributeItem* item = Find(key);
    if (!item) return MF_E_ATTRIBUTENOTFOUND;
    *type = static_cast<MF_ATTRIBUTE_TYPE>(item->value.vt);
    return S_OK;
}

// A missing key is not an error here: the call succeeds with FALSE, unlike GetItem, which answers
// MF_E_ATTRIBUTENOTFOUND.
HRESULT AttributeStore::CompareItem(REFGUID key, REFPROPVARIANT value, BOOL* result) {
    if (!result) return E_POINTER;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const AttributeItem* item = Find(key);
    *result = item && PropVariantEqual(item->value, value) ? TRUE : FALSE;
    return S_OK;
}

HRESULT AttributeStore::Compare(IMFAttributes* self, IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE match,
                                BOOL* result) {
    if (!theirs || !result) return E_POINTER;
    if (match < MF_ATTRIBUTES_MATCH_OUR_ITEMS || match > MF_ATTRIBUTES_MATCH_SMALLER) return E_INVALIDARG;
    *result = FALSE;
    AttributeItems ours, other;
    // The snapshots are taken one after the other, each under its own lock. Two threads comparing
    // the same pair in opposite directions therefore cannot deadlock here, but the two copies may
    // be from slightly different moments.
    HRESULT hr = SnapshotItems(self, ours);
    if (SUCCEEDED(hr)) hr = SnapshotItems(theirs, other);
    if (FAILED(hr)) {
        // Only ours needs clearing: a failed SnapshotItems leaves its output empty.
        ClearItems(ours);
        return hr;
    }
    // Every item of a is in b with an equal value.
    auto contained = [](const AttributeItems& a, const AttributeItems& b) {
        for (const auto& item : a) {
            const PROPVARIANT* v = FindItem(b, item.key);
            if (!v || !PropVariantEqual(item.value, *v)) return false;
        }
        return true;
    };
    bool equal = false;
    switch (match) {
        // An empty set is contained in any other, so a store without items matches here whatever
        // theirs holds.
        case MF_ATTRIBUTES_MATCH_OUR_ITEMS: equal = contained(ours, other); break;
        case MF_ATTRIBUTES_MATCH_THEIR_ITEMS: equal = contained(other, ours); break;
        // Keys are unique within a store, so equal sizes plus containment one way prove equality
        // both ways.
        case MF_ATTRIBUTES_MATCH_ALL_ITEMS: equal = ours.size() == other.size() && contained(ours, other); break;
        // Only keys present in both can disagree. Ours {A=1, B=2} and theirs {A=1, C=3} match,
        // though OUR_ITEMS would fail on B; with A=4 in theirs they would not. Stores with no
        // common key match.
        case MF_ATTRIBUTES_MATCH_INTERSECTION: {
            equal = true;
            for (const auto& item : ours) {
                const PROPVARIANT* v = FindItem(other, item.key);
                if (v && !PropVariantEqual(item.value, *v)) equal = false;
            }
            break;
        }
        case MF_ATTRIBUTES_MATCH_SMALLER:
            // The smaller set must be contained in the larger; on a tie ours is the one tested.
            equal = ours.size() <= other.size() ? contained(ours, other) : contained(other, ours);
            break;
    }
    *result = equal ? TRUE : FALSE;
    ClearItems(ours);
    ClearItems(other);
    return S_OK;
}

// Shared path of the fixed-size getters. A missing key is reported before a wrong type, no
// conversion is made between types, and read runs under the lock because it may follow a pointer
// owned by the item. On failure out is not written.
template <class T, class Read>
HRESULT AttributeStore::GetTyped(REFGUID key, VARTYPE vt, T* out, Read read) {
    if (!out) return E_POINTER;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const AttributeItem* item = Find(key);
    if (!item) return MF_E_ATTRIBUTENOTFOUND;
    if (item->value.vt != vt) return MF_E_INVALIDTYPE;
    *out = read(item->value);
    return S_OK;
}

HRESULT AttributeStore::GetUINT32(REFGUID key, UINT32* value) {
    return GetTyped(key, VT_UI4, value, [](const PROPVARIANT& v) { return v.ulVal; });
}
HRESULT AttributeStore::GetUINT64(REFGUID key, UINT64* value) {
    return GetTyped(key, VT_UI8, value, [](const PROPVARIANT& v) { return v.uhVal.QuadPart; });
}
HRESULT AttributeStore::GetDouble(REFGUID key, double* value) {
    return GetTyped(key, VT_R8, value, [](const PROPVARIANT& v) { return v.dblVal; });
}
HRESULT AttributeStore::GetGUID(REFGUID key, GUID* value) {
    return GetTyped(key, VT_CLSID, value, [](const PROPVARIANT& v) { return *v.puuid; });
}
HRESULT AttributeStore::GetStringLength(REFGUID key, UINT32* length) {
    return GetTyped(key, VT_LPWSTR, length,
                    [](const PROPVARIANT& v) { return static_cast<UINT32>(std::wcslen(v.pwszVal)); });
}
HRESULT AttributeStore::GetBlobSize(REFGUID key, UINT32* size) {
    return GetTyped(key, VT_VECTOR | VT_UI1, size, [](const PROPVARIANT& v) { return v.caub.cElems; });
}

// The buffer size cch includes the terminator while length does not. For "abc", n is 3: cch 4
// succeeds, cch 3 fails.
HRESULT AttributeStore::GetString(REFGUID key, LPWSTR buffer, UINT32 cch, UINT32* length) {
    if (!buffer) return E_POINTER;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const AttributeItem* item = Find(key);
    if (!item) return MF_E_ATTRIBUTENOTFOUND;
    if (item->value.vt != VT_LPWSTR) return MF_E_INVALIDTYPE;
    const size_t n = std::wcslen(item->value.pwszVal);
    // Written before the size test so that a caller whose buffer is too small learns the length
    // and can retry with one more character.
    if (length) *length = static_cast<UINT32>(n);
    if (n + 1 > cch) return E_NOT_SUFFICIENT_BUFFER;  // the platform's answer, not MF_E_BUFFERTOOSMALL
    std::wmemcpy(buffer, item->value.pwszVal, n + 1);
    return S_OK;
}

// The caller owns the returned copy and frees it with CoTaskMemFree. Both outputs are written only
// on success.
HRESULT AttributeStore::GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length) {
    if (!value || !length) return E_POINTER;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const AttributeItem* item = Find(key);
    if (!item) return MF_E_ATTRIBUTENOTFOUND;
    if (item->value.vt != VT_LPWSTR) return MF_E_INVALIDTYPE;
    const size_t n = std::wcslen(item->value.pwszVal);
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((n + 1) * sizeof(WCHAR)));
    if (!copy) return E_OUTOFMEMORY;
    std::wmemcpy(copy, item->value.pwszVal, n + 1);
    *value = copy;
    *length = static_cast<UINT32>(n);
    return S_OK;
}

HRESULT AttributeStore::GetBlob(REFGUID key, UINT8* buffer, UINT32 cb, UINT32* size) {
    if (!buffer) return E_POINTER;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const AttributeItem* item = Find(key);
    if (!item) return MF_E_ATTRIBUTENOTFOUND;
    if (item->value.vt != (VT_VECTOR | VT_UI1)) return MF_E_INVALIDTYPE;
    const UINT32 n = item->value.caub.cElems;
    // As in GetString, the size is reported even when the buffer turns out too small.
    if (size) *size = n;
    if (n > cb) return E_NOT_SUFFICIENT_BUFFER;
    if (n) std::memcpy(buffer, item->value.caub.pElems, n);
    return S_OK;
}

// The copy belongs to the caller, who frees it with CoTaskMemFree.
HRESULT AttributeStore::GetAllocatedBlob(REFGUID key, UINT8** buffer, UINT32* size) {
    if (!buffer || !size) return E_POINTER;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const AttributeItem* item = Find(key);
    if (!item) return MF_E_ATTRIBUTENOTFOUND;
    if (item->value.vt != (VT_VECTOR | VT_UI1)) return MF_E_INVALIDTYPE;
    const UINT32 n = item->value.caub.cElems;
    auto* copy = static_cast<UINT8*>(CoTaskMemAlloc(n));
    if (!copy) return E_OUTOFMEMORY;
    if (n) std::memcpy(copy, item->value.caub.pElems, n);
    *buffer = copy;
    *size = n;
    return S_OK;
}

HRESULT AttributeStore::GetUnknown(REFGUID key, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    IUnknown* unk = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        const AttributeItem* item = Find(key);
        if (!item) return MF_E_ATTRIBUTENOTFOUND;
        if (item->value.vt != VT_UNKNOWN) return MF_E_INVALIDTYPE;
        unk = item->value.punkVal;
        // This reference keeps the object alive once the lock is dropped, when another thread may
        // delete or replace the item.
        if (unk) unk->AddRef();
    }
    // SetUnknown accepts null, so the key can exist with no object behind it.
    if (!unk) return E_NOINTERFACE;
    // QueryInterface runs outside the store's lock: it is foreign code.
    const HRESULT hr = unk->QueryInterface(riid, ppv);
    unk->Release();
    return hr;
}

// Inserts or replaces, keeping keys unique. The deep copy is made before the lock is taken, so a
// failed copy leaves any old value in place and keeps allocation outside the lock.
HRESULT AttributeStore::Put(REFGUID key, const PROPVARIANT& value) noexcept {
    PROPVARIANT copy;
    PropVariantInit(&copy);
    HRESULT hr = PropVariantCopy(&copy, &value);
    if (FAILED(hr)) return hr;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (AttributeItem* item = Find(key)) {
        // After the swap copy holds the old value, so the clear frees that one. The item keeps its
        // index.
        std::swap(item->value, copy);
        PropVariantClear(&copy);
        return S_OK;
    }
    try {
        // A sample carries a few attributes, a media type about ten: room for four at once
        // spares the first doublings, which every frame's new sample would pay.
        if (items_.empty()) items_.reserve(4);
        // The push copies the variant bit by bit, which hands its pointers to the list; copy must
        // not be cleared after success.
        items_.push_back({key, copy});
    } catch (...) {
        PropVariantClear(&copy);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT AttributeStore::SetItem(REFGUID key, REFPROPVARIANT value) {
    if (HRESULT hr = WriteFault(); FAILED(hr)) return hr;
    if (!IsAttributeType(value.vt)) return MF_E_INVALIDTYPE;
    return Put(key, value);
}

HRESULT AttributeStore::DeleteItem(REFGUID key) {
    if (HRESULT hr = WriteFault(); FAILED(hr)) return hr;
    PROPVARIANT removed;
    PropVariantInit(&removed);
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        for (auto it = items_.begin(); it != items_.end(); ++it) {
            if (it->key == key) {
                // A bitwise move: erase frees nothing the variant points to, so removed becomes
                // the sole owner. Later items shift down by one index.
                removed = it->value;
                items_.erase(it);
                break;
            }
        }
    }
    PropVariantClear(&removed);  // releases a stored object outside the lock
    return S_OK;  // as on the platform, also for a key that was not there
}

HRESULT AttributeStore::DeleteAllItems() {
    std::vector<AttributeItem> removed;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        // The swap empties the store in one step, and the values are freed after the lock is gone,
        // so a Release that calls back into the store finds it empty.
        removed.swap(items_);
    }
    for (auto& item : removed) PropVariantClear(&item.value);
    return S_OK;
}

HRESULT AttributeStore::SetUINT32(REFGUID key, UINT32 value) {
    if (HRESULT hr = WriteFault(); FAILED(hr)) return hr;
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_UI4;
    v.ulVal = value;
    return Put(key, v);
}

HRESULT AttributeStore::SetUINT64(REFGUID key, UINT64 value) {
    if (HRESULT hr = WriteFault(); FAILED(hr)) return hr;
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_UI8;
    v.uhVal.QuadPart = value;
    return Put(key, v);
}

HRESULT AttributeStore::SetDouble(REFGUID key, double value) {
    if (HRESULT hr = WriteFault(); FAILED(hr)) return hr;
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_R8;
    v.dblVal = value;
    return Put(key, v);
}

HRESULT AttributeStore::SetGUID(REFGUID key, REFGUID value) {
    if (HRESULT hr = WriteFault(); FAILED(hr)) return hr;
    GUID copy = value;
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_CLSID;
    // Points at a local, which is enough because Put makes its own copy before it returns.
    v.puuid = &copy;
    return Put(key, v);
}

HRESULT AttributeStore::SetString(REFGUID key, LPCWSTR value) {
    if (HRESULT hr = WriteFault(); FAILED(hr)) return hr;
    if (!value) return E_INVALIDARG;
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_LPWSTR;
    // The cast only satisfies the field's type: PropVariantCopy reads the string and does not
    // write to it.
    v.pwszVal = const_cast<LPWSTR>(value);
    return Put(key, v);
}

HRESULT AttributeStore::SetBlob(REFGUID key, const UINT8* buffer, UINT32 cb) {
    if (HRESULT hr = WriteFault(); FAILED(hr)) return hr;
    // A null buffer is allowed with size 0 and stores an empty blob.
    if (!buffer && cb) return E_INVALIDARG;
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_VECTOR | VT_UI1;
    v.caub.cElems = cb;
    v.caub.pElems = const_cast<UINT8*>(buffer);
    return Put(key, v);
}

HRESULT AttributeStore::SetUnknown(REFGUID key, IUnknown* value) {
    if (HRESULT hr = WriteFault(); FAILED(hr)) return hr;
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_UNKNOWN;
    // No AddRef here: the copy made in Put takes the store's reference, and the caller keeps its
    // own.
    v.punkVal = value;
    return Put(key, v);
}

// Holds the lock past the return, so several calls form one unit. The same thread may call other
// methods meanwhile, and it must make one UnlockStore for each LockStore.
HRESULT AttributeStore::LockStore() {
    lock_.lock();
    return S_OK;
}

HRESULT AttributeStore::UnlockStore() {
    lock_.unlock();
    return S_OK;
}

HRESULT AttributeStore::GetCount(UINT32* count) {
    if (!count) return E_POINTER;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    *count = static_cast<UINT32>(items_.size());
    return S_OK;
}

// An index keeps its meaning only while the store is locked, as deletions shift later items. A
// null value asks for the key alone.
HRESULT AttributeStore::GetItemByIndex(UINT32 index, GUID* key, PROPVARIANT* value) {
    if (!key) return E_POINTER;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (index >= items_.size()) return E_INVALIDARG;
    if (value) {
        if (HRESULT hr = PropVariantCopy(value, &items_[index].value); FAILED(hr)) return hr;
    }
    *key = items_[index].key;
    return S_OK;
}

// All or nothing: the new list is built completely before the lock is taken, so a failure leaves
// the old items in place and readers see either the old set or the new one.
HRESULT AttributeStore::ReplaceAll(const AttributeItems& items) noexcept {
    std::vector<AttributeItem> fresh;
    try {
        // With the room reserved, the push_back below cannot throw, so no copied value can be lost
        // between copy and list.
        fresh.reserve(items.size());
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    for (const auto& item : items) {
        AttributeItem copy{item.key, {}};
        PropVariantInit(&copy.value);
        if (HRESULT hr = PropVariantCopy(&copy.value, &item.value); FAILED(hr)) {
            for (auto& f : fresh) PropVariantClear(&f.value);
            return hr;
        }
        fresh.push_back(copy);
    }
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        // From here fresh holds the former items, which are freed below, outside the lock.
        fresh.swap(items_);
    }
    for (auto& f : fresh) PropVariantClear(&f.value);
    return S_OK;
}

HRESULT AttributeStore::CopyAllItems(IMFAttributes* self, IMFAttributes* dest) {
    if (!dest) return E_POINTER;
    if (HRESULT hr = WriteFault(); FAILED(hr)) return hr;
    AttributeItems items;
    // Copying from a snapshot means self is unlocked before dest is touched, and copying a store
    // onto itself works too.
    HRESULT hr = SnapshotItems(self, items);
    if (FAILED(hr)) return hr;
    void* store = nullptr;
    if (SUCCEEDED(dest->QueryInterface(IID_PlatAttributeStore, &store))) {
        // The destination is cleared first, as the platform does.
        hr = static_cast<AttributeStore*>(store)->ReplaceAll(items);
        dest->Release();
    } else {
        // For another implementation the replacement goes item by item under its lock. A failure
        // partway leaves dest with only the items set so far, unlike ReplaceAll.
        hr = dest->LockStore();
        if (SUCCEEDED(hr)) {
            hr = dest->DeleteAllItems();
            for (size_t i = 0; SUCCEEDED(hr) && i < items.size(); ++i) hr = dest->SetItem(items[i].key, items[i].value);
            dest->UnlockStore();
        }
    }
    ClearItems(items);
    return hr;
}

}  // namespace plat

extern "C" {

// VT_EMPTY is zero, so an all-zero variant is a valid empty one that owns nothing.
void PropVariantInit(PROPVARIANT* pv) { std::memset(pv, 0, sizeof *pv); }

// Frees what the variant owns according to its type; numbers own nothing and are just zeroed.
HRESULT PropVariantClear(PROPVARIANT* pv) {
    if (!pv) return S_OK;
    switch (pv->vt) {
        case VT_LPWSTR: CoTaskMemFree(pv->pwszVal); break;
        case VT_CLSID: CoTaskMemFree(pv->puuid); break;
        case VT_VECTOR | VT_UI1: CoTaskMemFree(pv->caub.pElems); break;
        case VT_UNKNOWN:
            if (pv->punkVal) pv->punkVal->Release();
            break;
        default: break;
    }
    // Leaves an empty variant, so a second clear frees nothing twice.
    PropVariantInit(pv);
    return S_OK;
}

// The target is overwritten without being cleared, so it must not own anything on entry. It is
// written only on success, which lets callers skip clean-up after a failure.
HRESULT PropVariantCopy(PROPVARIANT* dest, const PROPVARIANT* src) {
    if (!dest || !src) return E_INVALIDARG;
    // Takes type and plain values as they are. The cases below replace each owned pointer, as two
    // variants sharing one allocation would free it twice.
    PROPVARIANT out = *src;
    switch (src->vt) {
        case VT_LPWSTR: {
            if (!src->pwszVal) break;
            // Counts the terminator: "ab" gives n = 3 and an allocation of 3 * sizeof(WCHAR)
            // bytes.
            const size_t n = std::wcslen(src->pwszVal) + 1;
            out.pwszVal = static_cast<LPWSTR>(CoTaskMemAlloc(n * sizeof(WCHAR)));
            if (!out.pwszVal) return E_OUTOFMEMORY;
            std::wmemcpy(out.pwszVal, src->pwszVal, n);
            break;
        }
        case VT_CLSID:
            if (!src->puuid) break;
            out.puuid = static_cast<CLSID*>(CoTaskMemAlloc(sizeof(CLSID)));
            if (!out.puuid) return E_OUTOFMEMORY;
            *out.puuid = *src->puuid;
            break;
        case VT_VECTOR | VT_UI1:
            out.caub.pElems = static_cast<UCHAR*>(CoTaskMemAlloc(src->caub.cElems));
            if (!out.caub.pElems) return E_OUTOFMEMORY;
            if (src->caub.cElems) std::memcpy(out.caub.pElems, src->caub.pElems, src->caub.cElems);
            break;
        case VT_UNKNOWN:
            // Objects are shared, not cloned: both variants hold the same pointer with a reference
            // each.
            if (out.punkVal) out.punkVal->AddRef();
            break;
        default: break;
    }
    *dest = out;
    return S_OK;
}

}  // extern "C"
