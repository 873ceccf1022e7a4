// Declarations that older Windows SDK headers (mingw-w64 10) lack. Each block is guarded by the
// SDK's own interface guard, so a current Windows SDK, which declares them itself, skips it.
// Values equal the platform's.
#pragma once

// Supplies Media Foundation interfaces, message values and GUIDs that older SDK headers leave out,
// so other code can use one set of names with either SDK. It has to come after the SDK headers,
// because each interface block tests a guard macro that those headers set. The IMFDeviceTransform
// block also sets a marker that turns on the later message constants and attribute keys.
// DECLSPEC_SELECTANY lets each source file that includes this carry the same GUID definition, of
// which the linker keeps one.
#define DMFT_WIN_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    EXTERN_C const GUID DECLSPEC_SELECTANY name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

// ---- Transform-side interfaces ----------------------------------------------------------------
#ifndef __IMFDeviceTransform_INTERFACE_DEFINED__
#define __IMFDeviceTransform_INTERFACE_DEFINED__
// From here on the guard is defined whichever header declared the interface, so this marker is
// what still records that the SDK lacked it.
#define DMFT_SDK_LACKS_DEVICE_TRANSFORM 1

// Stop is 0, Pause 1, Run 2 and Disabled 3. Each value builds on the one before, so inserting or
// reordering a member changes numbers that cross the interface.
typedef enum _DeviceStreamState {
    DeviceStreamState_Stop = 0,
    DeviceStreamState_Pause = (DeviceStreamState_Stop + 1),
    DeviceStreamState_Run = (DeviceStreamState_Pause + 1),
    DeviceStreamState_Disabled = (DeviceStreamState_Run + 1),
} DeviceStreamState,
    *PDeviceStreamState;

DMFT_WIN_GUID(IID_IMFDeviceTransform, 0xd818fbd8, 0xfc46, 0x42f2, 0x87, 0xac, 0x1e, 0xa2, 0xd1, 0xf9, 0xbf, 0x32);

// Callers reach these methods by vtable slot, so order, parameters and calling convention are a
// binary contract: after the three IUnknown slots (0 to 2), InitializeTransform is slot 3 and
// GetInputAvailableType slot 4. Adding, removing or moving a method sends callers built against
// the SDK to the wrong one.
struct IMFDeviceTransform : public IUnknown {
    STDMETHOD(InitializeTransform)(IMFAttributes* pAttributes) PURE;
    STDMETHOD(GetInputAvailableType)(DWORD dwInputStreamID, DWORD dwTypeIndex, IMFMediaType** pMediaType) PURE;
    STDMETHOD(GetInputCurrentType)(DWORD dwInputStreamID, IMFMediaType** pMediaType) PURE;
    STDMETHOD(GetInputStreamAttributes)(DWORD dwInputStreamID, IMFAttributes** ppAttributes) PURE;
    STDMETHOD(GetOutputAvailableType)(DWORD dwOutputStreamID, DWORD dwTypeIndex, IMFMediaType** pMediaType) PURE;
    STDMETHOD(GetOutputCurrentType)(DWORD dwOutputStreamID, IMFMediaType** pMediaType) PURE;
    STDMETHOD(GetOutputStreamAttributes)(DWORD dwOutputStreamID, IMFAttributes** ppAttributes) PURE;
    STDMETHOD(GetStreamCount)(DWORD* pcInputStreams, DWORD* pcOutputStreams) PURE;
    STDMETHOD(GetStreamIDs)(DWORD dwInputIDArraySize, DWORD* pdwInputStreamIds, DWORD dwOutputIDArraySize,
                            DWORD* pdwOutputStreamIds) PURE;
    STDMETHOD(ProcessEvent)(DWORD dwInputStreamID, IMFMediaEvent* pEvent) PURE;
    STDMETHOD(ProcessInput)(DWORD dwInputStreamID, IMFSample* pSample, DWORD dwFlags) PURE;
    STDMETHOD(ProcessMessage)(MFT_MESSAGE_TYPE eMessage, ULONG_PTR ulParam) PURE;
    STDMETHOD(ProcessOutput)(DWORD dwFlags, DWORD cOutputBufferCount, MFT_OUTPUT_DATA_BUFFER* pOutputSample,
                             DWORD* pdwStatus) PURE;
    STDMETHOD(SetInputStreamState)(DWORD dwStreamID, IMFMediaType* pMediaType, DeviceStreamState value,
                                   DWORD dwFlags) PURE;
    STDMETHOD(GetInputStreamState)(DWORD dwStreamID, DeviceStreamState* value) PURE;
    STDMETHOD(SetOutputStreamState)(DWORD dwStreamID, IMFMediaType* pMediaType, DeviceStreamState value,
                                    DWORD dwFlags) PURE;
    STDMETHOD(GetOutputStreamState)(DWORD dwStreamID, DeviceStreamState* value) PURE;
    STDMETHOD(GetInputStreamPreferredState)(DWORD dwStreamID, DeviceStreamState* value,
                                            IMFMediaType** ppMediaType) PURE;
    STDMETHOD(FlushInputStream)(DWORD dwStreamIndex, DWORD dwFlags) PURE;
    STDMETHOD(FlushOutputStream)(DWORD dwStreamIndex, DWORD dwFlags) PURE;
};

// This is a GUID, although other SDK names with the ME prefix are numeric event types, so it
// cannot be compared with what IMFMediaEvent::GetType returns.
DMFT_WIN_GUID(MEDeviceStreamCreated, 0x0252a1cf, 0x3540, 0x43b4, 0x91, 0x64, 0xd7, 0x2e, 0xb4, 0x05, 0xfa, 0x40);
#endif  // __IMFDeviceTransform_INTERFACE_DEFINED__

#ifndef __IMFRealTimeClientEx_INTERFACE_DEFINED__
#define __IMFRealTimeClientEx_INTERFACE_DEFINED__
DMFT_WIN_GUID(IID_IMFRealTimeClientEx, 0x03910848, 0xab16, 0x4611, 0xb1, 0x00, 0x17, 0xb8, 0x8a, 0xe2, 0xf2, 0x48);
// Derives straight from IUnknown, so a pointer to IMFRealTimeClient cannot be cast to it; it has
// to be queried for by its own IID.
struct IMFRealTimeClientEx : public IUnknown {
    STDMETHOD(RegisterThreadsEx)(DWORD* pdwTaskIndex, LPCWSTR wszClassName, LONG lBasePriority) PURE;
    STDMETHOD(UnregisterThreads)() PURE;
    STDMETHOD(SetWorkQueueEx)(DWORD dwMultithreadedWorkQueueId, LONG lWorkItemBasePriority) PURE;
};
#endif

#ifndef __IMFSampleAllocatorControl_INTERFACE_DEFINED__
#define __IMFSampleAllocatorControl_INTERFACE_DEFINED__
// UsesProvidedAllocator is 0, so a zeroed variable already reads as that answer and not as
// "unset".
typedef enum MFSampleAllocatorUsage {
    MFSampleAllocatorUsage_UsesProvidedAllocator = 0,
    MFSampleAllocatorUsage_UsesCustomAllocator = (MFSampleAllocatorUsage_UsesProvidedAllocator + 1),
    MFSampleAllocatorUsage_DoesNotAllocate = (MFSampleAllocatorUsage_UsesCustomAllocator + 1),
} MFSampleAllocatorUsage;

DMFT_WIN_GUID(IID_IMFSampleAllocatorControl, 0xda62b958, 0x3a38, 0x4a97, 0xbd, 0x27, 0x14, 0x9c, 0x64, 0x0c, 0x07, 0x71);
struct IMFSampleAllocatorControl : public IUnknown {
    STDMETHOD(SetDefaultAllocator)(DWORD dwOutputStreamID, IUnknown* pAllocator) PURE;
    STDMETHOD(GetAllocatorUsage)(DWORD dwOutputStreamID, DWORD* pdwInputStreamID, MFSampleAllocatorUsage* peUsage) PURE;
};
#endif

// ---- Values of the older headers' gaps (same SDK generation as IMFDeviceTransform) -------------
#if defined(DMFT_SDK_LACKS_DEVICE_TRANSFORM)
// The enumeration exists but lacks these members; they can only be added as typed constants.
constexpr MFT_MESSAGE_TYPE MFT_MESSAGE_DROP_SAMPLES = static_cast<MFT_MESSAGE_TYPE>(0x00000003);
// Being constexpr, these constants can still serve as case labels beside the enumeration's own
// members.
constexpr MFT_MESSAGE_TYPE MFT_MESSAGE_COMMAND_TICK = static_cast<MFT_MESSAGE_TYPE>(0x00000004);
constexpr MFT_MESSAGE_TYPE MFT_MESSAGE_NOTIFY_RELEASE_RESOURCES = static_cast<MFT_MESSAGE_TYPE>(0x10000004);
constexpr MFT_MESSAGE_TYPE MFT_MESSAGE_NOTIFY_REACQUIRE_RESOURCES = static_cast<MFT_MESSAGE_TYPE>(0x10000005);
constexpr MFT_MESSAGE_TYPE MFT_MESSAGE_NOTIFY_EVENT = static_cast<MFT_MESSAGE_TYPE>(0x10000006);
// Named a command but numbered in the 0x10000000 range with the notifications, so a range test
// cannot tell the two groups apart.
constexpr MFT_MESSAGE_TYPE MFT_MESSAGE_COMMAND_SET_OUTPUT_STREAM_STATE = static_cast<MFT_MESSAGE_TYPE>(0x10000007);
constexpr MFT_MESSAGE_TYPE MFT_MESSAGE_COMMAND_FLUSH_OUTPUT_STREAM = static_cast<MFT_MESSAGE_TYPE>(0x10000008);

// The preprocessor cannot test whether a GUID variable exists, so these keys depend on the
// IMFDeviceTransform marker instead of guards of their own.
DMFT_WIN_GUID(MF_DEVICEMFT_CONNECTED_FILTER_KSCONTROL, 0x6a2c4fa6, 0xd179, 0x41cd, 0x95, 0x23, 0x82, 0x23, 0x71, 0xea, 0x40, 0xe5);
DMFT_WIN_GUID(MF_DEVICESTREAM_STREAM_ID, 0x11bd5120, 0xd124, 0x446b, 0x88, 0xe6, 0x17, 0x06, 0x02, 0x57, 0xff, 0xf9);
DMFT_WIN_GUID(MF_DEVICESTREAM_STREAM_CATEGORY, 0x2939e7b8, 0xa62e, 0x4579, 0xb6, 0x74, 0xd4, 0x07, 0x3d, 0xfa, 0xbb, 0xba);
DMFT_WIN_GUID(MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES, 0x17145fd1, 0x1b2b, 0x423c, 0x80, 0x01, 0x2b, 0x68, 0x33, 0xed, 0x35, 0x88);
DMFT_WIN_GUID(MF_DEVICESTREAM_EXTENSION_PLUGIN_CLSID, 0x048e6558, 0x60c4, 0x4173, 0xbd, 0x5b, 0x6a, 0x3c, 0xa2, 0x89, 0x6a, 0xee);
DMFT_WIN_GUID(MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT, 0x37f9375c, 0xe664, 0x4ea4, 0xaa, 0xe4, 0xcb, 0x6d, 0x1d, 0xac, 0xa1, 0xf4);
DMFT_WIN_GUID(MF_XVP_DISABLE_FRC, 0x2c0afa19, 0x7a97, 0x4d5a, 0x9e, 0xe8, 0x16, 0xd4, 0xfc, 0x51, 0x8d, 0x8c);
DMFT_WIN_GUID(KSPROPERTYSETID_ExtendedCameraControl, 0x1cb79112, 0xc0d2, 0x4213, 0x9c, 0xa6, 0xcd, 0x4f, 0xdb, 0x92, 0x79, 0x72);
#endif

#if defined(__MINGW32__)
// No mingw-w64 import library defines these identifiers.
DMFT_WIN_GUID(IID_IDirect3DDeviceManager9_Dmft, 0xa0cade0f, 0x06d5, 0x4cf4, 0xa1, 0xc7, 0xf3, 0xcd, 0xd7, 0x25, 0xaa, 0x75);
// After this line the SDK's name expands to the local definition, so uses of it no longer need the
// external symbol at link time. It must follow the SDK headers, or their own declaration would be
// renamed too.
#define IID_IDirect3DDeviceManager9 IID_IDirect3DDeviceManager9_Dmft
#endif

// ---- Tracked samples: mfplat exports the function; mingw-w64 10 declares only the interface
// (evr.h), and no import library defines its identifier.
#ifndef DMFT_HAVE_MFCREATETRACKEDSAMPLE
#define DMFT_HAVE_MFCREATETRACKEDSAMPLE 1
// A build that already has these two declarations can define DMFT_HAVE_MFCREATETRACKEDSAMPLE
// beforehand to skip them.
EXTERN_C HRESULT WINAPI MFCreateTrackedSample(IMFTrackedSample** ppMFSample);
DMFT_WIN_GUID(IID_IMFTrackedSample, 0x245bf8e9, 0x0755, 0x40f7, 0x88, 0xa5, 0xae, 0x0f, 0x18, 0xd5, 0x5e, 0x17);
#endif
