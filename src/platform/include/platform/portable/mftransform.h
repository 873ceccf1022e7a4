// Portable stand-in for the transform interfaces (mftransform/mfidl) and kernel-streaming control
// (ks/ksproxy). Layouts and values follow the Windows SDK.
#pragma once

#include "platform/portable/mf.h"

// Declares the contracts between a media pipeline and its transforms, and the kernel-streaming
// calls that reach camera controls. A client agrees on media types, sends messages through
// ProcessMessage, feeds samples with ProcessInput and collects results with ProcessOutput in an
// array of MFT_OUTPUT_DATA_BUFFER. IMFDeviceTransform follows the same data path but sets a
// stream's media type together with its run state. IKsControl carries property, method and event
// requests, each led by a KSIDENTIFIER naming a set and an item in it.
typedef enum _MFT_MESSAGE_TYPE {
    MFT_MESSAGE_COMMAND_FLUSH = 0x00000000,
    MFT_MESSAGE_COMMAND_DRAIN = 0x00000001,
    // ulParam carries the device manager as an IUnknown pointer, which is why ProcessMessage takes
    // a ULONG_PTR; 0 tells the transform to let go of its manager.
    MFT_MESSAGE_SET_D3D_MANAGER = 0x00000002,
    MFT_MESSAGE_DROP_SAMPLES = 0x00000003,
    MFT_MESSAGE_COMMAND_TICK = 0x00000004,
    MFT_MESSAGE_NOTIFY_BEGIN_STREAMING = 0x10000000,
    MFT_MESSAGE_NOTIFY_END_STREAMING = 0x10000001,
    MFT_MESSAGE_NOTIFY_END_OF_STREAM = 0x10000002,
    MFT_MESSAGE_NOTIFY_START_OF_STREAM = 0x10000003,
    MFT_MESSAGE_NOTIFY_RELEASE_RESOURCES = 0x10000004,
    MFT_MESSAGE_NOTIFY_REACQUIRE_RESOURCES = 0x10000005,
    MFT_MESSAGE_NOTIFY_EVENT = 0x10000006,
    // This COMMAND and the next lie in the 0x10000000 block among the NOTIFY values, so the
    // numeric range does not separate commands from notifications.
    MFT_MESSAGE_COMMAND_SET_OUTPUT_STREAM_STATE = 0x10000007,
    MFT_MESSAGE_COMMAND_FLUSH_OUTPUT_STREAM = 0x10000008,
    MFT_MESSAGE_COMMAND_MARKER = 0x20000000,
} MFT_MESSAGE_TYPE;

// One entry per output stream in a ProcessOutput call. The caller fills in dwStreamID and, unless
// the transform supplies its own samples, pSample; the transform sets dwStatus and may set
// pEvents, which the caller must release.
typedef struct _MFT_OUTPUT_DATA_BUFFER {
    DWORD dwStreamID;
    IMFSample* pSample;
    DWORD dwStatus;
    IMFCollection* pEvents;
} MFT_OUTPUT_DATA_BUFFER, *PMFT_OUTPUT_DATA_BUFFER;

enum _MFT_OUTPUT_DATA_BUFFER_FLAGS {
    MFT_OUTPUT_DATA_BUFFER_INCOMPLETE = 0x01000000,
    MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE = 0x00000100,
    MFT_OUTPUT_DATA_BUFFER_STREAM_END = 0x00000200,
    // Not a bit of its own: 0x300 is FORMAT_CHANGE | STREAM_END. Mask with 0x300 and compare for
    // equality, since a plain AND test would also be true for either of those two alone.
    MFT_OUTPUT_DATA_BUFFER_NO_SAMPLE = 0x00000300,
};

typedef struct _MFT_INPUT_STREAM_INFO {
    // In units of 100 nanoseconds, as sample times are.
    LONGLONG hnsMaxLatency;
    DWORD dwFlags;
    DWORD cbSize;
    DWORD cbMaxLookahead;
    DWORD cbAlignment;
} MFT_INPUT_STREAM_INFO;

typedef struct _MFT_OUTPUT_STREAM_INFO {
    DWORD dwFlags;
    // The smallest buffer the caller must provide for this stream when it allocates the output
    // samples. It can change with the media type, so read it again after a type change.
    DWORD cbSize;
    DWORD cbAlignment;
} MFT_OUTPUT_STREAM_INFO;

// Media types must be set on the streams before data can flow. After that the client alternates
// ProcessInput and ProcessOutput, led by their return codes or, for an asynchronous transform, by
// its events.
struct IMFTransform : IUnknown {
    STDMETHOD(GetStreamLimits)(DWORD* pdwInputMinimum, DWORD* pdwInputMaximum, DWORD* pdwOutputMinimum,
                               DWORD* pdwOutputMaximum) = 0;
    STDMETHOD(GetStreamCount)(DWORD* pcInputStreams, DWORD* pcOutputStreams) = 0;
    // May return E_NOTIMPL, which means that the identifiers are simply 0, 1, 2 and so on. Size
    // the arrays from GetStreamCount.
    STDMETHOD(GetStreamIDs)(DWORD dwInputIDArraySize, DWORD* pdwInputIDs, DWORD dwOutputIDArraySize,
                            DWORD* pdwOutputIDs) = 0;
    STDMETHOD(GetInputStreamInfo)(DWORD dwInputStreamID, MFT_INPUT_STREAM_INFO* pStreamInfo) = 0;
    STDMETHOD(GetOutputStreamInfo)(DWORD dwOutputStreamID, MFT_OUTPUT_STREAM_INFO* pStreamInfo) = 0;
    STDMETHOD(GetAttributes)(IMFAttributes** pAttributes) = 0;
    STDMETHOD(GetInputStreamAttributes)(DWORD dwInputStreamID, IMFAttributes** pAttributes) = 0;
    STDMETHOD(GetOutputStreamAttributes)(DWORD dwOutputStreamID, IMFAttributes** pAttributes) = 0;
    STDMETHOD(DeleteInputStream)(DWORD dwStreamID) = 0;
    STDMETHOD(AddInputStreams)(DWORD cStreams, DWORD* adwStreamIDs) = 0;
    // Enumerate by raising dwTypeIndex from 0 until MF_E_NO_MORE_TYPES. The list can depend on the
    // type already set on the other side.
    STDMETHOD(GetInputAvailableType)(DWORD dwInputStreamID, DWORD dwTypeIndex, IMFMediaType** ppType) = 0;
    STDMETHOD(GetOutputAvailableType)(DWORD dwOutputStreamID, DWORD dwTypeIndex, IMFMediaType** ppType) = 0;
    // dwFlags can ask only for a test of the type, leaving the current one in place. A null pType
    // clears the type.
    STDMETHOD(SetInputType)(DWORD dwInputStreamID, IMFMediaType* pType, DWORD dwFlags) = 0;
    STDMETHOD(SetOutputType)(DWORD dwOutputStreamID, IMFMediaType* pType, DWORD dwFlags) = 0;
    STDMETHOD(GetInputCurrentType)(DWORD dwInputStreamID, IMFMediaType** ppType) = 0;
    STDMETHOD(GetOutputCurrentType)(DWORD dwOutputStreamID, IMFMediaType** ppType) = 0;
    STDMETHOD(GetInputStatus)(DWORD dwInputStreamID, DWORD* pdwFlags) = 0;
    STDMETHOD(GetOutputStatus)(DWORD* pdwFlags) = 0;
    STDMETHOD(SetOutputBounds)(LONGLONG hnsLowerBound, LONGLONG hnsUpperBound) = 0;
    STDMETHOD(ProcessEvent)(DWORD dwInputStreamID, IMFMediaEvent* pEvent) = 0;
    STDMETHOD(ProcessMessage)(MFT_MESSAGE_TYPE eMessage, ULONG_PTR ulParam) = 0;
    // MF_E_NOTACCEPTING means that output has to be drawn first; the same sample can then be
    // offered again. The transform may keep a reference to the sample, so the caller should not
    // reuse its buffers right after the call.
    STDMETHOD(ProcessInput)(DWORD dwInputStreamID, IMFSample* pSample, DWORD dwFlags) = 0;
    // MF_E_TRANSFORM_NEED_MORE_INPUT ends a normal draining loop. After
    // MF_E_TRANSFORM_STREAM_CHANGE the client must agree on a new output type before it calls
    // again.
    STDMETHOD(ProcessOutput)(DWORD dwFlags, DWORD cOutputBufferCount, MFT_OUTPUT_DATA_BUFFER* pOutputSamples,
                             DWORD* pdwStatus) = 0;
};

typedef enum _DeviceStreamState {
    DeviceStreamState_Stop = 0,
    DeviceStreamState_Pause = 1,
    DeviceStreamState_Run = 2,
    DeviceStreamState_Disabled = 3,
} DeviceStreamState,
    *PDeviceStreamState;

// Answer of GetAllocatorUsage: whether the stream takes the allocator offered to it, brings its
// own, or allocates no samples at all.
typedef enum MFSampleAllocatorUsage {
    MFSampleAllocatorUsage_UsesProvidedAllocator = 0,
    MFSampleAllocatorUsage_UsesCustomAllocator = 1,
    MFSampleAllocatorUsage_DoesNotAllocate = 2,
} MFSampleAllocatorUsage;

// Not derived from IMFTransform, and the methods with the same names stand in a different order,
// so a pointer must be obtained by QueryInterface, not by a cast. There are no SetInputType or
// SetOutputType methods: types arrive through the two stream state setters.
struct IMFDeviceTransform : IUnknown {
    // Comes before the other calls; the attributes give the transform its link to the source
    // device.
    STDMETHOD(InitializeTransform)(IMFAttributes* pAttributes) = 0;
    STDMETHOD(GetInputAvailableType)(DWORD dwInputStreamID, DWORD dwTypeIndex, IMFMediaType** pMediaType) = 0;
    STDMETHOD(GetInputCurrentType)(DWORD dwInputStreamID, IMFMediaType** pMediaType) = 0;
    STDMETHOD(GetInputStreamAttributes)(DWORD dwInputStreamID, IMFAttributes** ppAttributes) = 0;
    STDMETHOD(GetOutputAvailableType)(DWORD dwOutputStreamID, DWORD dwTypeIndex, IMFMediaType** pMediaType) = 0;
    STDMETHOD(GetOutputCurrentType)(DWORD dwOutputStreamID, IMFMediaType** pMediaType) = 0;
    STDMETHOD(GetOutputStreamAttributes)(DWORD dwOutputStreamID, IMFAttributes** ppAttributes) = 0;
    STDMETHOD(GetStreamCount)(DWORD* pcInputStreams, DWORD* pcOutputStreams) = 0;
    STDMETHOD(GetStreamIDs)(DWORD dwInputIDArraySize, DWORD* pdwInputStreamIds, DWORD dwOutputIDArraySize,
                            DWORD* pdwOutputStreamIds) = 0;
    STDMETHOD(ProcessEvent)(DWORD dwInputStreamID, IMFMediaEvent* pEvent) = 0;
    STDMETHOD(ProcessInput)(DWORD dwInputStreamID, IMFSample* pSample, DWORD dwFlags) = 0;
    STDMETHOD(ProcessMessage)(MFT_MESSAGE_TYPE eMessage, ULONG_PTR ulParam) = 0;
    STDMETHOD(ProcessOutput)(DWORD dwFlags, DWORD cOutputBufferCount, MFT_OUTPUT_DATA_BUFFER* pOutputSample,
                             DWORD* pdwStatus) = 0;
    // Takes type and state in one call, so a stream does not run with a type meant for another
    // state.
    STDMETHOD(SetInputStreamState)(DWORD dwStreamID, IMFMediaType* pMediaType, DeviceStreamState value,
                                   DWORD dwFlags) = 0;
    STDMETHOD(GetInputStreamState)(DWORD dwStreamID, DeviceStreamState* value) = 0;
    STDMETHOD(SetOutputStreamState)(DWORD dwStreamID, IMFMediaType* pMediaType, DeviceStreamState value,
                                    DWORD dwFlags) = 0;
    STDMETHOD(GetOutputStreamState)(DWORD dwStreamID, DeviceStreamState* value) = 0;
    // Tells the pipeline which state and type the transform now wants on an input. It is read
    // after a METransformInputStreamStateChanged event and answered with SetInputStreamState.
    STDMETHOD(GetInputStreamPreferredState)(DWORD dwStreamID, DeviceStreamState* value,
                                            IMFMediaType** ppMediaType) = 0;
    STDMETHOD(FlushInputStream)(DWORD dwStreamIndex, DWORD dwFlags) = 0;
    STDMETHOD(FlushOutputStream)(DWORD dwStreamIndex, DWORD dwFlags) = 0;
};

// Lets the pipeline place the object's work on its own prioritised threads or work queue.
// UnregisterThreads undoes RegisterThreadsEx.
struct IMFRealTimeClientEx : IUnknown {
    STDMETHOD(RegisterThreadsEx)(DWORD* pdwTaskIndex, LPCWSTR wszClassName, LONG lBasePriority) = 0;
    STDMETHOD(UnregisterThreads)() = 0;
    STDMETHOD(SetWorkQueueEx)(DWORD dwMultithreadedWorkQueueId, LONG lWorkItemBasePriority) = 0;
};

struct IMFSampleAllocatorControl : IUnknown {
    STDMETHOD(SetDefaultAllocator)(DWORD dwOutputStreamID, IUnknown* pAllocator) = 0;
    // pdwInputStreamID receives the input stream whose allocator is passed on, which matters for
    // an output that does not allocate.
    STDMETHOD(GetAllocatorUsage)(DWORD dwOutputStreamID, DWORD* pdwInputStreamID,
                                 MFSampleAllocatorUsage* peUsage) = 0;
};

// ---- Kernel streaming --------------------------------------------------------------------------
typedef struct {
    // The LONGLONG member carries no data; it forces 8-byte alignment. A 16-byte GUID and two
    // 4-byte fields make 24 bytes.
    union {
        struct {
            GUID Set;
            ULONG Id;
            ULONG Flags;
        };
        LONGLONG Alignment;
    };
} KSIDENTIFIER, *PKSIDENTIFIER;
// Properties, methods and events are one and the same type, so the compiler does not notice a
// request handed to the wrong IKsControl method.
typedef KSIDENTIFIER KSPROPERTY, *PKSPROPERTY, KSMETHOD, *PKSMETHOD, KSEVENT, *PKSEVENT;

#define KSPROPERTY_TYPE_GET 0x00000001
#define KSPROPERTY_TYPE_SET 0x00000002
#define KSPROPERTY_TYPE_SETSUPPORT 0x00000100
#define KSPROPERTY_TYPE_BASICSUPPORT 0x00000200
// The value 1 also stands for KSPROPERTY_TYPE_GET and KSEVENT_TYPE_ENABLE, so Flags can be read
// only together with the kind of request.
#define KSMETHOD_TYPE_SEND 0x00000001
#define KSEVENT_TYPE_ENABLE 0x00000001

// Property identifiers of the two standard camera property sets (values as the platform's).
typedef enum {
    // Identifiers are unique only within their set: 0 is brightness here and pan in the camera
    // control set, so Id must be checked together with Set.
    KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS = 0,
    KSPROPERTY_VIDEOPROCAMP_CONTRAST = 1,
    KSPROPERTY_VIDEOPROCAMP_HUE = 2,
    KSPROPERTY_VIDEOPROCAMP_SATURATION = 3,
    KSPROPERTY_VIDEOPROCAMP_SHARPNESS = 4,
    KSPROPERTY_VIDEOPROCAMP_GAMMA = 5,
    KSPROPERTY_VIDEOPROCAMP_COLORENABLE = 6,
    KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE = 7,
    KSPROPERTY_VIDEOPROCAMP_BACKLIGHT_COMPENSATION = 8,
    KSPROPERTY_VIDEOPROCAMP_GAIN = 9,
    KSPROPERTY_VIDEOPROCAMP_DIGITAL_MULTIPLIER = 10,
    KSPROPERTY_VIDEOPROCAMP_DIGITAL_MULTIPLIER_LIMIT = 11,
    KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE_COMPONENT = 12,
    KSPROPERTY_VIDEOPROCAMP_POWERLINE_FREQUENCY = 13
} KSPROPERTY_VIDCAP_VIDEOPROCAMP;

typedef enum {
    KSPROPERTY_CAMERACONTROL_PAN = 0,
    KSPROPERTY_CAMERACONTROL_TILT = 1,
    KSPROPERTY_CAMERACONTROL_ROLL = 2,
    KSPROPERTY_CAMERACONTROL_ZOOM = 3,
    KSPROPERTY_CAMERACONTROL_EXPOSURE = 4,
    KSPROPERTY_CAMERACONTROL_IRIS = 5,
    KSPROPERTY_CAMERACONTROL_FOCUS = 6,
    KSPROPERTY_CAMERACONTROL_SCANMODE = 7,
    KSPROPERTY_CAMERACONTROL_PRIVACY = 8,
    KSPROPERTY_CAMERACONTROL_PANTILT = 9,
    // The relative forms from pan to focus are the absolute identifier plus 10, as in tilt 1 and
    // 11. The rule stops there: pan-tilt is 9 and its relative form 17.
    KSPROPERTY_CAMERACONTROL_PAN_RELATIVE = 10,
    KSPROPERTY_CAMERACONTROL_TILT_RELATIVE = 11,
    KSPROPERTY_CAMERACONTROL_ROLL_RELATIVE = 12,
    KSPROPERTY_CAMERACONTROL_ZOOM_RELATIVE = 13,
    KSPROPERTY_CAMERACONTROL_EXPOSURE_RELATIVE = 14,
    KSPROPERTY_CAMERACONTROL_IRIS_RELATIVE = 15,
    KSPROPERTY_CAMERACONTROL_FOCUS_RELATIVE = 16,
    KSPROPERTY_CAMERACONTROL_PANTILT_RELATIVE = 17,
    KSPROPERTY_CAMERACONTROL_FOCAL_LENGTH = 18
} KSPROPERTY_VIDCAP_CAMERACONTROL;

// Each request struct begins with a KSIDENTIFIER but may be longer, hence the separate length
// argument. Data and its length come apart from the request, and BytesReturned tells how much was
// written.
struct IKsControl : IUnknown {
    STDMETHOD(KsProperty)(PKSPROPERTY Property, ULONG PropertyLength, LPVOID PropertyData, ULONG DataLength,
                          ULONG* BytesReturned) = 0;
    STDMETHOD(KsMethod)(PKSMETHOD Method, ULONG MethodLength, LPVOID MethodData, ULONG DataLength,
                        ULONG* BytesReturned) = 0;
    STDMETHOD(KsEvent)(PKSEVENT Event, ULONG EventLength, LPVOID EventData, ULONG DataLength,
                       ULONG* BytesReturned) = 0;
};

extern "C" {
PLATFORM_API extern const GUID IID_IMFTransform;
PLATFORM_API extern const GUID IID_IMFDeviceTransform;
PLATFORM_API extern const GUID IID_IMFRealTimeClientEx;
PLATFORM_API extern const GUID IID_IMFSampleAllocatorControl;
PLATFORM_API extern const GUID IID_IKsControl;

// Key in the attributes given to InitializeTransform, under which the device's control object is
// found and queried for IKsControl.
PLATFORM_API extern const GUID MF_DEVICEMFT_CONNECTED_FILTER_KSCONTROL;
PLATFORM_API extern const GUID MF_DEVICESTREAM_STREAM_ID;
PLATFORM_API extern const GUID MF_DEVICESTREAM_STREAM_CATEGORY;
PLATFORM_API extern const GUID MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES;
// A GUID, not a MediaEventType number, so it travels as the extended type of an MEExtendedType
// event.
PLATFORM_API extern const GUID MEDeviceStreamCreated;
PLATFORM_API extern const GUID MF_XVP_DISABLE_FRC;
PLATFORM_API extern const GUID KSPROPERTYSETID_ExtendedCameraControl;
// Goes into KSIDENTIFIER::Set with the KSPROPERTY_CAMERACONTROL identifiers; the next GUID goes
// with the VIDEOPROCAMP ones.
PLATFORM_API extern const GUID PROPSETID_VIDCAP_CAMERACONTROL;
PLATFORM_API extern const GUID PROPSETID_VIDCAP_VIDEOPROCAMP;
}
