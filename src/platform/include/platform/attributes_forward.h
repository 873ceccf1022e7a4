// One definition of the thirty IMFAttributes methods, in the interface's order, for objects
// that present an attribute store of their own as their IMFAttributes face. Used inside the
// class body:
//
//   DMFT_FORWARD_IMFATTRIBUTES(store_.Get())
//   DMFT_FORWARD_IMFATTRIBUTES_OR(attributes.Get(), MF_E_NOT_INITIALIZED)  // null store: failure
//
// The target expression is evaluated once per call; the forwards take no lock of their own.
#pragma once

// (name, parameters, arguments) of every IMFAttributes method; X also receives the caller's
// target expression and null-target result.
#define DMFT_IMFATTRIBUTES_METHODS(X, target, nullResult)                                                 \
    X(target, nullResult, GetItem, (REFGUID key, PROPVARIANT* value), (key, value))                       \
    X(target, nullResult, GetItemType, (REFGUID key, MF_ATTRIBUTE_TYPE* type), (key, type))               \
    X(target, nullResult, CompareItem, (REFGUID key, REFPROPVARIANT value, BOOL* result),                 \
      (key, value, result))                                                                               \
    X(target, nullResult, Compare, (IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE type, BOOL* result),  \
      (theirs, type, result))                                                                             \
    X(target, nullResult, GetUINT32, (REFGUID key, UINT32* value), (key, value))                          \
    X(target, nullResult, GetUINT64, (REFGUID key, UINT64* value), (key, value))                          \
    X(target, nullResult, GetDouble, (REFGUID key, double* value), (key, value))                          \
    X(target, nullResult, GetGUID, (REFGUID key, GUID* value), (key, value))                              \
    X(target, nullResult, GetStringLength, (REFGUID key, UINT32* length), (key, length))                  \
    X(target, nullResult, GetString, (REFGUID key, LPWSTR value, UINT32 size, UINT32* length),            \
      (key, value, size, length))                                                                         \
    X(target, nullResult, GetAllocatedString, (REFGUID key, LPWSTR* value, UINT32* length),               \
      (key, value, length))                                                                               \
    X(target, nullResult, GetBlobSize, (REFGUID key, UINT32* size), (key, size))                          \
    X(target, nullResult, GetBlob, (REFGUID key, UINT8* buffer, UINT32 size, UINT32* blobSize),           \
      (key, buffer, size, blobSize))                                                                      \
    X(target, nullResult, GetAllocatedBlob, (REFGUID key, UINT8** buffer, UINT32* size),                  \
      (key, buffer, size))                                                                                \
    X(target, nullResult, GetUnknown, (REFGUID key, REFIID riid, LPVOID* ppv), (key, riid, ppv))          \
    X(target, nullResult, SetItem, (REFGUID key, REFPROPVARIANT value), (key, value))                     \
    X(target, nullResult, DeleteItem, (REFGUID key), (key))                                               \
    X(target, nullResult, DeleteAllItems, (), ())                                                         \
    X(target, nullResult, SetUINT32, (REFGUID key, UINT32 value), (key, value))                           \
    X(target, nullResult, SetUINT64, (REFGUID key, UINT64 value), (key, value))                           \
    X(target, nullResult, SetDouble, (REFGUID key, double value), (key, value))                           \
    X(target, nullResult, SetGUID, (REFGUID key, REFGUID value), (key, value))                            \
    X(target, nullResult, SetString, (REFGUID key, LPCWSTR value), (key, value))                          \
    X(target, nullResult, SetBlob, (REFGUID key, const UINT8* buffer, UINT32 size), (key, buffer, size))  \
    X(target, nullResult, SetUnknown, (REFGUID key, IUnknown* value), (key, value))                       \
    X(target, nullResult, LockStore, (), ())                                                              \
    X(target, nullResult, UnlockStore, (), ())                                                            \
    X(target, nullResult, GetCount, (UINT32* count), (count))                                             \
    X(target, nullResult, GetItemByIndex, (UINT32 index, GUID* key, PROPVARIANT* value),                  \
      (index, key, value))                                                                                \
    X(target, nullResult, CopyAllItems, (IMFAttributes* destination), (destination))

#define DMFT_FORWARD_ATTRIBUTE_(target, nullResult, method, params, args)  \
    STDMETHODIMP method params override { return (target)->method args; }

#define DMFT_FORWARD_ATTRIBUTE_OR_(target, nullResult, method, params, args)  \
    STDMETHODIMP method params override {                                     \
        IMFAttributes* const store = (target);                                \
        return store ? store->method args : (nullResult);                     \
    }

// The thirty forwards to an IMFAttributes* expression that is never null.
#define DMFT_FORWARD_IMFATTRIBUTES(target) DMFT_IMFATTRIBUTES_METHODS(DMFT_FORWARD_ATTRIBUTE_, target, E_UNEXPECTED)

// The thirty forwards to an IMFAttributes* expression that may be null; a null target answers
// nullResult instead of calling through it.
#define DMFT_FORWARD_IMFATTRIBUTES_OR(target, nullResult)  \
    DMFT_IMFATTRIBUTES_METHODS(DMFT_FORWARD_ATTRIBUTE_OR_, target, nullResult)
