// The camera pipeline's side of a device transform: creates the transform through the module's
// class factory, initializes it with a device source, reads its events on a thread of its own
// and answers input-stream state changes there the way the pipeline does
// (GetInputStreamPreferredState, then SetInputStreamState). Tests and hosts drive the output
// streams from their own threads meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "platform/platform.h"

// The module's exports, as the Windows SDK declares them.
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
STDAPI DllCanUnloadNow(void);
STDAPI DllRegisterServer(void);
STDAPI DllUnregisterServer(void);

namespace dmfttest {

// How long any wait for the transform may take before it counts as hung.
inline constexpr std::chrono::milliseconds kWait{5000};
// The result reported for a call that did not return within its time-out.
inline constexpr HRESULT kTimedOut = static_cast<HRESULT>(0x80070102);  // HRESULT_FROM_WIN32(WAIT_TIMEOUT)

// An HRESULT that prints as eight hexadecimal digits.
struct Hr {
    HRESULT value;
    bool operator==(const Hr& other) const { return value == other.value; }
};
std::ostream& operator<<(std::ostream& os, Hr hr);

// The transform, created through DllGetClassObject and IClassFactory::CreateInstance.
HRESULT CreateTransform(REFIID riid, void** object);

// The reference count of an object, read with an AddRef/Release pair.
ULONG RefCount(IUnknown* object);

// The object with a reference added, for a call that takes a reference over (as the sample path
// does from ProcessInput on).
template <class T>
T* Ref(T* object) {
    if (object) object->AddRef();
    return object;
}
template <class T>
T* Ref(const ComPtr<T>& object) {
    return Ref(object.Get());
}

// A new sample without buffers; with a time stamp when one is given.
ComPtr<IMFSample> MakeSample(std::optional<LONGLONG> time = std::nullopt);

// The attribute store a pipeline passes to InitializeTransform: the source under
// MF_DEVICEMFT_CONNECTED_FILTER_KSCONTROL and, when given, the symbolic link.
HRESULT CreateInitAttributes(IUnknown* source, const wchar_t* symbolicLink, IMFAttributes** attributes);

// Calls ProcessOutput once with one buffer per output stream, as the pipeline asks; hands every
// sample to onSample (may be empty) and releases it. Returns the number of samples collected.
using SampleSink = std::function<void(DWORD outputStreamId, IMFSample* sample)>;
unsigned PullOutput(IMFDeviceTransform* transform, const SampleSink& onSample);

struct RecordedEvent {
    MediaEventType type;
    GUID extendedType;
    HRESULT status;
    std::optional<UINT32> streamId;  // MF_EVENT_MFT_INPUT_STREAM_ID
};

// Matches events by type and, when given, by stream identifier.
std::function<bool(const RecordedEvent&)> EventIs(MediaEventType type, std::optional<UINT32> streamId = std::nullopt);
// Matches MEUnknown events with extended type MEDeviceStreamCreated for the output stream.
std::function<bool(const RecordedEvent&)> StreamCreated(UINT32 outputStreamId);

// One answer to METransformInputStreamStateChanged.
struct StateAnswer {
    DWORD streamId;
    HRESULT preferredResult;  // of GetInputStreamPreferredState
    DeviceStreamState preferredState;
    ComPtr<IMFMediaType> preferredType;
    DWORD status;       // the last argument of SetInputStreamState
    HRESULT setResult;  // of SetInputStreamState
};

// Runs a call on a thread of its own, so that the caller can act while it blocks.
class AsyncCall {
public:
    explicit AsyncCall(std::function<HRESULT()> call);
    // Waits up to kWait; a call that still blocks then is left running on its detached thread,
    // holding whatever it captured, so that nothing it uses is freed underneath it.
    ~AsyncCall();
    AsyncCall(const AsyncCall&) = delete;
    AsyncCall& operator=(const AsyncCall&) = delete;

    // The call's result, or nullopt when it has not returned within the time-out.
    std::optional<HRESULT> Wait(std::chrono::milliseconds timeout = kWait);
    bool Done() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

class Pipeline {
public:
    Pipeline();
    // Shuts the transform down first unless ShutdownOnDestroy(false) was asked for, stops the
    // event thread and releases the transform.
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Creates the transform and starts reading its events.
    HRESULT Create();
    // Before Create: the event thread calls PullOutput on every METransformHaveOutput.
    void SetPullOutput(SampleSink onSample);
    // InitializeTransform with an attribute store holding the source under
    // MF_DEVICEMFT_CONNECTED_FILTER_KSCONTROL and, when given, the symbolic link.
    HRESULT Initialize(IUnknown* source, const wchar_t* symbolicLink = nullptr);

    IMFDeviceTransform* Transform() const { return transform_.Get(); }
    template <class I>
    ComPtr<I> Query(REFIID riid) const {
        ComPtr<I> face;
        if (transform_) transform_->QueryInterface(riid, face.ReleaseAndGetVoidAddressOf());
        return face;
    }

    // ---- Input-stream state changes --------------------------------------------------------
    // Whether the event thread answers METransformInputStreamStateChanged (default true).
    void SetAutoAnswer(bool answer);
    // The status the event thread passes as the last argument of SetInputStreamState.
    void SetAnswerStatus(HRESULT status);
    // The status of the event thread's next answer only.
    void SetNextAnswerStatus(HRESULT status);
    // Answers a state change for the input stream from the calling thread; returns the result
    // of SetInputStreamState (or of GetInputStreamPreferredState when that fails).
    HRESULT Answer(DWORD inputStreamId, HRESULT status = S_OK);
    // When the preferred state cannot be read, the event thread still calls SetInputStreamState,
    // with that failure as its status, so that the waiting call ends with it (default false: it
    // does not answer then).
    void SetReportPreferredFailure(bool report);
    std::vector<StateAnswer> Answers() const;

    // SetOutputStreamState from the calling thread, kTimedOut when it does not return in time.
    HRESULT SetOutputState(DWORD outputStreamId, IMFMediaType* type, DeviceStreamState state);
    // ProcessMessage from the calling thread, kTimedOut when it does not return in time.
    HRESULT Message(MFT_MESSAGE_TYPE message, ULONG_PTR param = 0);

    // ---- Events ----------------------------------------------------------------------------
    std::vector<RecordedEvent> Events() const;
    size_t CountEvents(const std::function<bool(const RecordedEvent&)>& match) const;
    void ClearEvents();
    // Waits until an event that matches has been read (also one read before the call).
    std::optional<RecordedEvent> WaitForEvent(const std::function<bool(const RecordedEvent&)>& match,
                                              std::chrono::milliseconds timeout = kWait);
    // Waits until every event queued before the call has been read and answered. False when
    // the transform's event queue is shut down or the time-out passes.
    bool Drain(std::chrono::milliseconds timeout = kWait);
    // Waits until the transform asks nothing more of the pipeline: an answer may ask the next
    // step of a negotiation, so it drains until no METransformInputStreamStateChanged was handled
    // during a drain.
    // False when a drain fails or the time-out passes.
    bool Settle(std::chrono::milliseconds timeout = kWait);
    // Called on the event thread with every recorded event, before it is answered; as a pipeline
    // that acts on an event from the thread that reads it would.
    void SetOnEvent(std::function<void(const RecordedEvent&)> onEvent);
    // The result that ended the event thread's reading (S_OK while it reads).
    HRESULT ReadResult() const;

    // ---- Lifetime --------------------------------------------------------------------------
    HRESULT Shutdown();
    void ShutdownOnDestroy(bool shutdown) { shutdownOnDestroy_ = shutdown; }
    // Stops reading events (without shutting the transform down); idempotent.
    void StopEvents();
    // Releases the transform (stopping the event thread first); returns the last Release's count.
    ULONG ReleaseTransform();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    ComPtr<IMFDeviceTransform> transform_;
    std::thread reader_;
    bool shutdownOnDestroy_ = true;
    bool shutDown_ = false;
    bool readerStuck_ = false;
};

}  // namespace dmfttest
