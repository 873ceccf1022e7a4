// Portable stand-in for the Media Foundation object model (mfobjects/mfapi/mferror): property
// variants, attribute stores, media types, samples, buffers, events and event queues. Interface
// layouts and all values follow the Windows SDK.
#pragma once

#include "platform/portable/com.h"
#include "platform/portable/kernel.h"
#include "platform/portable/mf_guids.h"

// ---- PROPVARIANT -------------------------------------------------------------------------------
typedef uint16_t VARTYPE;
// Tags for the vt field of PROPVARIANT. VT_VECTOR is not a type of its own but a bit combined with
// an element type: a byte array is 0x1000 | 17 = 0x1011.
enum VARENUM {
    VT_EMPTY = 0,
    VT_I4 = 3,
    VT_R8 = 5,
    VT_UNKNOWN = 13,
    VT_UI1 = 17,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_LPWSTR = 31,
    VT_CLSID = 72,
    VT_VECTOR = 0x1000,
};

// The bytes carry no terminator, so cElems is the only record of their length.
typedef struct tagCAUB {
    ULONG cElems;
    UCHAR* pElems;
} CAUB;

// vt says which union member holds the value, and reading another one reinterprets its bits. A
// value may own memory or an interface reference, so a plain struct assignment yields two owners
// of one resource; use PropVariantCopy instead.
typedef struct tagPROPVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    // Starts at offset 8, after four 16-bit fields. With 64-bit pointers caub is the largest
    // member at 16 bytes, which makes the whole struct 24 bytes.
    union {
        LONG lVal;
        ULONG ulVal;
        LARGE_INTEGER hVal;
        ULARGE_INTEGER uhVal;
        DOUBLE dblVal;
        LPWSTR pwszVal;
        CLSID* puuid;
        IUnknown* punkVal;
        CAUB caub;
    };
} PROPVARIANT;
typedef const PROPVARIANT& REFPROPVARIANT;

extern "C" {
// Must run before a variant is first cleared or filled by a getter, because PropVariantClear acts
// on whatever vt holds.
PLATFORM_API void PropVariantInit(PROPVARIANT* pv);
// Frees or releases what the value owns according to vt and leaves the variant VT_EMPTY, so it can
// be used again.
PLATFORM_API HRESULT PropVariantClear(PROPVARIANT* pv);
// Duplicates strings and byte arrays and adds a reference to an interface, so source and copy each
// need their own PropVariantClear.
PLATFORM_API HRESULT PropVariantCopy(PROPVARIANT* dest, const PROPVARIANT* src);
}

// ---- HRESULTs ----------------------------------------------------------------------------------
#define MF_E_BUFFERTOOSMALL _HRESULT_TYPEDEF_(0xC00D36B1L)
#define MF_E_INVALIDREQUEST _HRESULT_TYPEDEF_(0xC00D36B2L)
#define MF_E_INVALIDSTREAMNUMBER _HRESULT_TYPEDEF_(0xC00D36B3L)
#define MF_E_INVALIDMEDIATYPE _HRESULT_TYPEDEF_(0xC00D36B4L)
#define MF_E_NOTACCEPTING _HRESULT_TYPEDEF_(0xC00D36B5L)
#define MF_E_NOT_INITIALIZED _HRESULT_TYPEDEF_(0xC00D36B6L)
#define MF_E_NO_MORE_TYPES _HRESULT_TYPEDEF_(0xC00D36B9L)
#define MF_E_UNEXPECTED _HRESULT_TYPEDEF_(0xC00D36BBL)
#define MF_E_INVALIDTYPE _HRESULT_TYPEDEF_(0xC00D36BDL)
#define MF_E_INVALIDINDEX _HRESULT_TYPEDEF_(0xC00D36BFL)
#define MF_E_NO_SAMPLE_TIMESTAMP _HRESULT_TYPEDEF_(0xC00D36C8L)
#define MF_E_NO_SAMPLE_DURATION _HRESULT_TYPEDEF_(0xC00D36C9L)
#define MF_E_INVALID_STREAM_DATA _HRESULT_TYPEDEF_(0xC00D36CBL)
#define MF_E_NOT_FOUND _HRESULT_TYPEDEF_(0xC00D36D5L)
// Unlike its neighbours this is a success code: the top bit of 0x000D36D8 is clear, so SUCCEEDED
// accepts it. It reports a repeated BeginGetEvent with the same callback and state; the two codes
// below are for a different state and a different callback.
#define MF_S_MULTIPLE_BEGIN _HRESULT_TYPEDEF_(0x000D36D8L)
#define MF_E_MULTIPLE_BEGIN _HRESULT_TYPEDEF_(0xC00D36D9L)
#define MF_E_MULTIPLE_SUBSCRIBERS _HRESULT_TYPEDEF_(0xC00D36DAL)
#define MF_E_ATTRIBUTENOTFOUND _HRESULT_TYPEDEF_(0xC00D36E6L)
// The normal answer of a non-waiting GetEvent on an empty queue, not a sign of a broken one.
#define MF_E_NO_EVENTS_AVAILABLE _HRESULT_TYPEDEF_(0xC00D3E80L)
#define MF_E_INVALID_STATE_TRANSITION _HRESULT_TYPEDEF_(0xC00D3E82L)
#define MF_E_SHUTDOWN _HRESULT_TYPEDEF_(0xC00D3E85L)
#define MF_E_TRANSFORM_TYPE_NOT_SET _HRESULT_TYPEDEF_(0xC00D6D60L)
// This and the next code have the failure bit set but belong to the normal flow of ProcessOutput.
// Compare for them before any general FAILED test, or streaming stops at the first format change
// or shortage of input.
#define MF_E_TRANSFORM_STREAM_CHANGE _HRESULT_TYPEDEF_(0xC00D6D61L)
#define MF_E_TRANSFORM_NEED_MORE_INPUT _HRESULT_TYPEDEF_(0xC00D6D72L)
#define MF_E_INVALID_STREAM_STATE _HRESULT_TYPEDEF_(0xC00DA7FCL)

// ---- Attributes --------------------------------------------------------------------------------
typedef enum _MF_ATTRIBUTE_TYPE {
    // Each attribute type equals the PROPVARIANT tag of its value, so the result of GetItemType
    // can be compared with vt directly. A blob is VT_VECTOR | VT_UI1 = 0x1011.
    MF_ATTRIBUTE_UINT32 = VT_UI4,
    MF_ATTRIBUTE_UINT64 = VT_UI8,
    MF_ATTRIBUTE_DOUBLE = VT_R8,
    MF_ATTRIBUTE_GUID = VT_CLSID,
    MF_ATTRIBUTE_STRING = VT_LPWSTR,
    MF_ATTRIBUTE_BLOB = VT_VECTOR | VT_UI1,
    MF_ATTRIBUTE_IUNKNOWN = VT_UNKNOWN,
} MF_ATTRIBUTE_TYPE;

// Says whose items must be found equal in the other store. With ours {A=1, B=2} and theirs {A=1},
// OUR_ITEMS and ALL_ITEMS fail because B is absent from theirs, while THEIR_ITEMS, INTERSECTION
// and SMALLER succeed.
typedef enum _MF_ATTRIBUTES_MATCH_TYPE {
    MF_ATTRIBUTES_MATCH_OUR_ITEMS = 0,
    MF_ATTRIBUTES_MATCH_THEIR_ITEMS = 1,
    MF_ATTRIBUTES_MATCH_ALL_ITEMS = 2,
    MF_ATTRIBUTES_MATCH_INTERSECTION = 3,
    MF_ATTRIBUTES_MATCH_SMALLER = 4,
} MF_ATTRIBUTES_MATCH_TYPE;

// A store of typed values keyed by GUID. A typed getter does not convert: an absent key gives
// MF_E_ATTRIBUTENOTFOUND and a value of another type MF_E_INVALIDTYPE. The declaration order is
// the binary layout. These 30 methods follow the 3 of IUnknown, so inserting or moving one shifts
// the slots of the media type, sample and event interfaces derived from it.
struct IMFAttributes : IUnknown {
    STDMETHOD(GetItem)(REFGUID guidKey, PROPVARIANT* pValue) = 0;
    STDMETHOD(GetItemType)(REFGUID guidKey, MF_ATTRIBUTE_TYPE* pType) = 0;
    STDMETHOD(CompareItem)(REFGUID guidKey, REFPROPVARIANT Value, BOOL* pbResult) = 0;
    STDMETHOD(Compare)(IMFAttributes* pTheirs, MF_ATTRIBUTES_MATCH_TYPE MatchType, BOOL* pbResult) = 0;
    STDMETHOD(GetUINT32)(REFGUID guidKey, UINT32* punValue) = 0;
    STDMETHOD(GetUINT64)(REFGUID guidKey, UINT64* punValue) = 0;
    STDMETHOD(GetDouble)(REFGUID guidKey, double* pfValue) = 0;
    STDMETHOD(GetGUID)(REFGUID guidKey, GUID* pguidValue) = 0;
    // The length leaves out the terminating null, so GetString needs one more character: a length
    // of 3 calls for cchBufSize of at least 4.
    STDMETHOD(GetStringLength)(REFGUID guidKey, UINT32* pcchLength) = 0;
    STDMETHOD(GetString)(REFGUID guidKey, LPWSTR pwszValue, UINT32 cchBufSize, UINT32* pcchLength) = 0;
    // The caller owns the returned string and frees it with CoTaskMemFree; the same goes for the
    // bytes from GetAllocatedBlob.
    STDMETHOD(GetAllocatedString)(REFGUID guidKey, LPWSTR* ppwszValue, UINT32* pcchLength) = 0;
    STDMETHOD(GetBlobSize)(REFGUID guidKey, UINT32* pcbBlobSize) = 0;
    STDMETHOD(GetBlob)(REFGUID guidKey, UINT8* pBuf, UINT32 cbBufSize, UINT32* pcbBlobSize) = 0;
    STDMETHOD(GetAllocatedBlob)(REFGUID guidKey, UINT8** ppBuf, UINT32* pcbSize) = 0;
    // Queries the stored object for riid, so it can fail although the key exists. On success the
    // caller owns a reference.
    STDMETHOD(GetUnknown)(REFGUID guidKey, REFIID riid, LPVOID* ppv) = 0;
    STDMETHOD(SetItem)(REFGUID guidKey, REFPROPVARIANT Value) = 0;
    STDMETHOD(DeleteItem)(REFGUID guidKey) = 0;
    STDMETHOD(DeleteAllItems)() = 0;
    STDMETHOD(SetUINT32)(REFGUID guidKey, UINT32 unValue) = 0;
    STDMETHOD(SetUINT64)(REFGUID guidKey, UINT64 unValue) = 0;
    STDMETHOD(SetDouble)(REFGUID guidKey, double fValue) = 0;
    STDMETHOD(SetGUID)(REFGUID guidKey, REFGUID guidValue) = 0;
    STDMETHOD(SetString)(REFGUID guidKey, LPCWSTR wszValue) = 0;
    STDMETHOD(SetBlob)(REFGUID guidKey, const UINT8* pBuf, UINT32 cbBufSize) = 0;
    STDMETHOD(SetUnknown)(REFGUID guidKey, IUnknown* pUnknown) = 0;
    // Keeps other threads out of the store until UnlockStore. Hold it across a walk with GetCount
    // and GetItemByIndex, since a change in between can shift the indexes.
    STDMETHOD(LockStore)() = 0;
    STDMETHOD(UnlockStore)() = 0;
    STDMETHOD(GetCount)(UINT32* pcItems) = 0;
    STDMETHOD(GetItemByIndex)(UINT32 unIndex, GUID* pguidKey, PROPVARIANT* pValue) = 0;
    // Replaces rather than merges: items already in pDest are removed first.
    STDMETHOD(CopyAllItems)(IMFAttributes* pDest) = 0;
};

// ---- Media types -------------------------------------------------------------------------------
#define MF_MEDIATYPE_EQUAL_MAJOR_TYPES 0x00000001
// Separate bits that IsEqual returns in pdwFlags, one for each aspect of the two types that
// matches.
#define MF_MEDIATYPE_EQUAL_FORMAT_TYPES 0x00000002
#define MF_MEDIATYPE_EQUAL_FORMAT_DATA 0x00000004
#define MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA 0x00000008

struct IMFMediaType : IMFAttributes {
    STDMETHOD(GetMajorType)(GUID* pguidMajorType) = 0;
    STDMETHOD(IsCompressedFormat)(BOOL* pfCompressed) = 0;
    // Returns S_FALSE, which is a success code, when the types differ in some aspect. Test for
    // S_OK to learn that they are equal, or look at the flags for a partial match.
    STDMETHOD(IsEqual)(IMFMediaType* pIMediaType, DWORD* pdwFlags) = 0;
    // The result must go back through FreeRepresentation with the same GUID, which tells how it
    // was allocated.
    STDMETHOD(GetRepresentation)(GUID guidRepresentation, LPVOID* ppvRepresentation) = 0;
    STDMETHOD(FreeRepresentation)(GUID guidRepresentation, LPVOID pvRepresentation) = 0;
};

// ---- Buffers and samples -----------------------------------------------------------------------
typedef LONGLONG MFTIME;

// A block of memory with a fixed capacity and a separate count of valid bytes. The pointer from
// Lock may be used only until the matching Unlock.
struct IMFMediaBuffer : IUnknown {
    STDMETHOD(Lock)(BYTE** ppbBuffer, DWORD* pcbMaxLength, DWORD* pcbCurrentLength) = 0;
    STDMETHOD(Unlock)() = 0;
    STDMETHOD(GetCurrentLength)(DWORD* pcbCurrentLength) = 0;
    // A writer must call this after filling the buffer, because writing through the locked pointer
    // does not change the valid length. It cannot exceed the maximum length.
    STDMETHOD(SetCurrentLength)(DWORD cbCurrentLength) = 0;
    STDMETHOD(GetMaxLength)(DWORD* pcbMaxLength) = 0;
};

// An attribute store that also holds an ordered list of buffers. Times and durations are in units
// of 100 nanoseconds, so a frame at 30 frames per second lasts about 333333.
struct IMFSample : IMFAttributes {
    STDMETHOD(GetSampleFlags)(DWORD* pdwSampleFlags) = 0;
    STDMETHOD(SetSampleFlags)(DWORD dwSampleFlags) = 0;
    // A sample without a time fails with MF_E_NO_SAMPLE_TIMESTAMP, which keeps it distinct from
    // one at time 0. The duration has its own code in the same way.
    STDMETHOD(GetSampleTime)(LONGLONG* phnsSampleTime) = 0;
    STDMETHOD(SetSampleTime)(LONGLONG hnsSampleTime) = 0;
    STDMETHOD(GetSampleDuration)(LONGLONG* phnsSampleDuration) = 0;
    STDMETHOD(SetSampleDuration)(LONGLONG hnsSampleDuration) = 0;
    STDMETHOD(GetBufferCount)(DWORD* pdwBufferCount) = 0;
    STDMETHOD(GetBufferByIndex)(DWORD dwIndex, IMFMediaBuffer** ppBuffer) = 0;
    // With several buffers it copies them into one new buffer, which replaces them in the sample;
    // with a single buffer it just returns that one. Indexes and buffer pointers obtained earlier
    // may therefore no longer describe the sample.
    STDMETHOD(ConvertToContiguousBuffer)(IMFMediaBuffer** ppBuffer) = 0;
    // The sample keeps a reference, not a copy, so later writes to the buffer show through the
    // sample.
    STDMETHOD(AddBuffer)(IMFMediaBuffer* pBuffer) = 0;
    STDMETHOD(RemoveBufferByIndex)(DWORD dwIndex) = 0;
    STDMETHOD(RemoveAllBuffers)() = 0;
    STDMETHOD(GetTotalLength)(DWORD* pcbTotalLength) = 0;
    STDMETHOD(CopyToBuffer)(IMFMediaBuffer* pBuffer) = 0;
};

// ---- Asynchronous callbacks --------------------------------------------------------------------
#define MFASYNC_CALLBACK_QUEUE_STANDARD 0x00000001
#define MFASYNC_CALLBACK_QUEUE_MULTITHREADED 0x00000005

// Carries the outcome of an asynchronous operation and the caller's state object from the Begin
// call to the callback.
struct IMFAsyncResult : IUnknown {
    STDMETHOD(GetState)(IUnknown** ppunkState) = 0;
    // The return value is the status of the operation itself, so a failure here does not mean that
    // the call failed.
    STDMETHOD(GetStatus)() = 0;
    STDMETHOD(SetStatus)(HRESULT hrStatus) = 0;
    STDMETHOD(GetObject)(IUnknown** ppObject) = 0;
    // Returns a borrowed pointer, unlike GetState: the caller must not release it, and it is good
    // only while the result object lives.
    STDMETHOD_(IUnknown*, GetStateNoAddRef)() = 0;
};

struct IMFAsyncCallback : IUnknown {
    // May return E_NOTIMPL, in which case the default flags and queue apply.
    STDMETHOD(GetParameters)(DWORD* pdwFlags, DWORD* pdwQueue) = 0;
    // Runs on a work queue thread, so long blocking here holds up other work items. For an event
    // request, pass pAsyncResult to EndGetEvent to collect the event.
    STDMETHOD(Invoke)(IMFAsyncResult* pAsyncResult) = 0;
};

// A sample that calls its allocator back instead of going away: when every reference but the
// allocator's result is released, the callback runs (on the work queue) with the sample as the
// result's object. One call back per SetAllocator; a second SetAllocator before it gives
// MF_E_NOTACCEPTING.
struct IMFTrackedSample : IUnknown {
    // pUnkState comes back to the callback as the state of its result.
    STDMETHOD(SetAllocator)(IMFAsyncCallback* pSampleAllocator, IUnknown* pUnkState) = 0;
};

// ---- Events ------------------------------------------------------------------------------------
typedef DWORD MediaEventType;
// The constants sit in an unnamed enum while MediaEventType is a plain DWORD, so an event can
// carry a number that is not listed here. MEExtendedType means that the real type is the event's
// GUID.
enum {
    MEUnknown = 0,
    MEError = 1,
    MEExtendedType = 2,
    MENonFatalError = 3,
    METransformUnknown = 600,
    // An asynchronous transform sends one of these for each ProcessInput it will accept, and one
    // METransformHaveOutput for each ProcessOutput. A client must count them, not treat them as a
    // lasting state.
    METransformNeedInput = 601,
    METransformHaveOutput = 602,
    METransformDrainComplete = 603,
    METransformMarker = 604,
    METransformInputStreamStateChanged = 605,
};

#define MF_EVENT_FLAG_NO_WAIT 0x00000001

struct IMFMediaEvent : IMFAttributes {
    STDMETHOD(GetType)(MediaEventType* pmet) = 0;
    STDMETHOD(GetExtendedType)(GUID* pguidExtendedType) = 0;
    // The event's status arrives through phrStatus, while the return value only tells whether the
    // call worked. IMFAsyncResult::GetStatus does the opposite.
    STDMETHOD(GetStatus)(HRESULT* phrStatus) = 0;
    STDMETHOD(GetValue)(PROPVARIANT* pvValue) = 0;
};

// The event side that an object shows to its clients. Its methods mirror those of
// IMFMediaEventQueue, so an implementation can hold a queue and forward to it.
struct IMFMediaEventGenerator : IUnknown {
    STDMETHOD(GetEvent)(DWORD dwFlags, IMFMediaEvent** ppEvent) = 0;
    // Asks for a single event. To keep listening, the callback must call this again after
    // EndGetEvent.
    STDMETHOD(BeginGetEvent)(IMFAsyncCallback* pCallback, IUnknown* punkState) = 0;
    STDMETHOD(EndGetEvent)(IMFAsyncResult* pResult, IMFMediaEvent** ppEvent) = 0;
    STDMETHOD(QueueEvent)(MediaEventType met, REFGUID guidExtendedType, HRESULT hrStatus,
                          const PROPVARIANT* pvValue) = 0;
};

// Not derived from IMFMediaEventGenerator although the first three methods look the same, so one
// pointer cannot stand for the other. QueueEvent takes a finished event, while the two Param
// methods build one from their arguments.
struct IMFMediaEventQueue : IUnknown {
    STDMETHOD(GetEvent)(DWORD dwFlags, IMFMediaEvent** ppEvent) = 0;
    STDMETHOD(BeginGetEvent)(IMFAsyncCallback* pCallback, IUnknown* punkState) = 0;
    STDMETHOD(EndGetEvent)(IMFAsyncResult* pResult, IMFMediaEvent** ppEvent) = 0;
    STDMETHOD(QueueEvent)(IMFMediaEvent* pEvent) = 0;
    STDMETHOD(QueueEventParamVar)(MediaEventType met, REFGUID guidExtendedType, HRESULT hrStatus,
                                  const PROPVARIANT* pvValue) = 0;
    STDMETHOD(QueueEventParamUnk)(MediaEventType met, REFGUID guidExtendedType, HRESULT hrStatus,
                                  IUnknown* pUnk) = 0;
    // Needed before the last release: it drops the queued events and pending callbacks, which may
    // hold references back to the owner. Later calls give MF_E_SHUTDOWN.
    STDMETHOD(Shutdown)() = 0;
};

struct IMFCollection : IUnknown {
    STDMETHOD(GetElementCount)(DWORD* pcElements) = 0;
    STDMETHOD(GetElement)(DWORD dwElementIndex, IUnknown** ppUnkElement) = 0;
    STDMETHOD(AddElement)(IUnknown* pUnkElement) = 0;
    // Hands the element's reference to the caller and moves later elements down by one, so a loop
    // that removes elements should run from the highest index.
    STDMETHOD(RemoveElement)(DWORD dwElementIndex, IUnknown** ppUnkElement) = 0;
    STDMETHOD(InsertElementAt)(DWORD dwIndex, IUnknown* pUnknown) = 0;
    STDMETHOD(RemoveAllElements)() = 0;
};

// ---- Shutdown ----------------------------------------------------------------------------------
typedef enum _MFSHUTDOWN_STATUS { MFSHUTDOWN_INITIATED = 0, MFSHUTDOWN_COMPLETED = 1 } MFSHUTDOWN_STATUS;

struct IMFShutdown : IUnknown {
    STDMETHOD(Shutdown)() = 0;
    STDMETHOD(GetShutdownStatus)(MFSHUTDOWN_STATUS* pStatus) = 0;
};

// ---- Direct3D device managers (only identity matters to the module) ----------------------------
struct IDirect3DDevice9;
// Shares most method names with IDirect3DDeviceManager9 but in another order and with other
// parameters. Casting between the two would call the wrong slots; QueryInterface tells which one
// an object supports.
struct IMFDXGIDeviceManager : IUnknown {
    STDMETHOD(CloseDeviceHandle)(HANDLE hDevice) = 0;
    STDMETHOD(GetVideoService)(HANDLE hDevice, REFIID riid, void** ppService) = 0;
    STDMETHOD(LockDevice)(HANDLE hDevice, REFIID riid, void** ppUnkDevice, BOOL fBlock) = 0;
    STDMETHOD(OpenDeviceHandle)(HANDLE* phDevice) = 0;
    // resetToken must be the one that MFCreateDXGIDeviceManager returned with this manager.
    STDMETHOD(ResetDevice)(IUnknown* pUnkDevice, UINT resetToken) = 0;
    STDMETHOD(TestDevice)(HANDLE hDevice) = 0;
    STDMETHOD(UnlockDevice)(HANDLE hDevice, BOOL fSaveState) = 0;
};

struct IDirect3DDeviceManager9 : IUnknown {
    STDMETHOD(ResetDevice)(IDirect3DDevice9* pDevice, UINT resetToken) = 0;
    STDMETHOD(OpenDeviceHandle)(HANDLE* phDevice) = 0;
    STDMETHOD(CloseDeviceHandle)(HANDLE hDevice) = 0;
    STDMETHOD(TestDevice)(HANDLE hDevice) = 0;
    STDMETHOD(LockDevice)(HANDLE hDevice, IDirect3DDevice9** ppDevice, BOOL fBlock) = 0;
    STDMETHOD(UnlockDevice)(HANDLE hDevice, BOOL fSaveState) = 0;
    STDMETHOD(GetVideoService)(HANDLE hDevice, REFIID riid, void** ppService) = 0;
};

// Order matters: SetDirectXManager if device surfaces are wanted, then InitializeSampleAllocator
// with the frame count and type, and only then AllocateSample.
struct IMFVideoSampleAllocator : IUnknown {
    STDMETHOD(SetDirectXManager)(IUnknown* pManager) = 0;
    STDMETHOD(UninitializeSampleAllocator)() = 0;
    STDMETHOD(InitializeSampleAllocator)(DWORD cRequestedFrames, IMFMediaType* pMediaType) = 0;
    STDMETHOD(AllocateSample)(IMFSample** ppSample) = 0;
};

// ---- Functions ---------------------------------------------------------------------------------
#define MF_VERSION 0x00020070
#define MFSTARTUP_FULL 0

extern "C" {
// Each successful call needs its own MFShutdown, because the platform counts them.
PLATFORM_API HRESULT MFStartup(ULONG version, DWORD flags);
PLATFORM_API HRESULT MFShutdown();
PLATFORM_API HRESULT MFCreateAttributes(IMFAttributes** ppMFAttributes, UINT32 cInitialSize);
PLATFORM_API HRESULT MFCreateMediaType(IMFMediaType** ppMFType);
PLATFORM_API HRESULT MFCreateMediaEvent(MediaEventType met, REFGUID guidExtendedType, HRESULT hrStatus,
                                        const PROPVARIANT* pvValue, IMFMediaEvent** ppEvent);
PLATFORM_API HRESULT MFCreateEventQueue(IMFMediaEventQueue** ppMediaEventQueue);
PLATFORM_API HRESULT MFCreateSample(IMFSample** ppIMFSample);
// Returns the tracking interface; query it for IMFSample to reach buffers and times.
PLATFORM_API HRESULT MFCreateTrackedSample(IMFTrackedSample** ppMFSample);
// cbMaxLength is the capacity. The valid length starts at 0 until SetCurrentLength is called.
PLATFORM_API HRESULT MFCreateMemoryBuffer(DWORD cbMaxLength, IMFMediaBuffer** ppBuffer);
PLATFORM_API HRESULT MFCreateCollection(IMFCollection** ppIMFCollection);
PLATFORM_API HRESULT MFCreateDXGIDeviceManager(UINT* resetToken, IMFDXGIDeviceManager** ppDeviceManager);
PLATFORM_API MFTIME MFGetSystemTime();
}

// Packs width into the high and height into the low 32 bits: 1920 by 1080 becomes
// 0x0000078000000438. The cast must come before the shift, since shifting a 32-bit value by 32 is
// undefined.
inline HRESULT MFSetAttributeSize(IMFAttributes* a, REFGUID key, UINT32 width, UINT32 height) {
    return a->SetUINT64(key, ((UINT64)width << 32) | height);
}
// Same packing, numerator high. The fraction is not reduced, so 30/1 and 60/2 are stored as
// different values and compare unequal.
inline HRESULT MFSetAttributeRatio(IMFAttributes* a, REFGUID key, UINT32 num, UINT32 den) {
    return a->SetUINT64(key, ((UINT64)num << 32) | den);
}
// Undoes the packing of MFSetAttributeSize. Both outputs are written even when the read fails,
// replacing any default the caller put there, so the returned result has to be checked. Neither
// pointer may be null.
inline HRESULT MFGetAttributeSize(IMFAttributes* a, REFGUID key, UINT32* width, UINT32* height) {
    UINT64 v = 0;
    HRESULT hr = a->GetUINT64(key, &v);
    *width = (UINT32)(v >> 32);
    *height = (UINT32)v;
    return hr;
}
// Works because ratios and sizes are packed alike. Check the result before dividing, as den can be
// 0 after a failed read.
inline HRESULT MFGetAttributeRatio(IMFAttributes* a, REFGUID key, UINT32* num, UINT32* den) {
    return MFGetAttributeSize(a, key, num, den);
}

// ---- GUIDs the module and its host use beyond the name table ----------------------------------
extern "C" {
PLATFORM_API extern const GUID IID_IMFAttributes;
PLATFORM_API extern const GUID IID_IMFMediaType;
PLATFORM_API extern const GUID IID_IMFMediaBuffer;
PLATFORM_API extern const GUID IID_IMFSample;
PLATFORM_API extern const GUID IID_IMFTrackedSample;
PLATFORM_API extern const GUID IID_IMFAsyncResult;
PLATFORM_API extern const GUID IID_IMFAsyncCallback;
PLATFORM_API extern const GUID IID_IMFMediaEvent;
PLATFORM_API extern const GUID IID_IMFMediaEventGenerator;
PLATFORM_API extern const GUID IID_IMFMediaEventQueue;
PLATFORM_API extern const GUID IID_IMFCollection;
PLATFORM_API extern const GUID IID_IMFShutdown;
PLATFORM_API extern const GUID IID_IMFDXGIDeviceManager;
PLATFORM_API extern const GUID IID_IDirect3DDeviceManager9;
PLATFORM_API extern const GUID IID_IMFVideoSampleAllocator;

// Attribute on a METransformNeedInput event that names the input stream wanting data.
PLATFORM_API extern const GUID MF_EVENT_MFT_INPUT_STREAM_ID;
PLATFORM_API extern const GUID MFSampleExtension_Discontinuity;
PLATFORM_API extern const GUID MF_TRANSFORM_ASYNC;
PLATFORM_API extern const GUID MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE;
PLATFORM_API extern const GUID MF_SA_D3D_AWARE;
PLATFORM_API extern const GUID MFT_ENUM_HARDWARE_URL_Attribute;
PLATFORM_API extern const GUID MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK;
PLATFORM_API extern const GUID MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME;
PLATFORM_API extern const GUID MFT_CATEGORY_VIDEO_PROCESSOR;
PLATFORM_API extern const GUID MF_DEVICESTREAM_EXTENSION_PLUGIN_CLSID;
PLATFORM_API extern const GUID MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT;
PLATFORM_API extern const GUID PINNAME_VIDEO_PREVIEW;
PLATFORM_API extern const GUID PINNAME_VIDEO_CAPTURE;
PLATFORM_API extern const GUID PINNAME_VIDEO_STILL;
}
