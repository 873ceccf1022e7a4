// Reading a transform's events the three ways a pipeline reads them, each event handed to one
// handler: asynchronously (BeginGetEvent/EndGetEvent, one read at a time, on the platform's work
// queue), by polling (GetEvent with MF_EVENT_FLAG_NO_WAIT) and blocking (GetEvent). Only the
// platform's API is used, so the same readers run on Windows, on the portable platform and under
// its controlled scheduler.
#pragma once

#include <atomic>
#include <functional>
#include <optional>

#include "host/pipeline/async_callback.h"
#include "host/pipeline/signal.h"
#include "platform/platform.h"

namespace host::model {

// One event as the pipeline reads it.
struct PipelineEvent {
    IMFMediaEvent* event = nullptr;  // valid for the handler's call
    MediaEventType type = MEUnknown;
    GUID extended = GUID_NULL;
    HRESULT status = S_OK;
    std::optional<UINT32> stream;  // MF_EVENT_MFT_INPUT_STREAM_ID

    bool IsInputChange() const { return type == METransformInputStreamStateChanged; }
    bool IsHaveOutput() const { return type == METransformHaveOutput; }
    bool IsStreamCreated() const { return type == MEUnknown && IsEqualGUID(extended, MEDeviceStreamCreated); }
    bool IsExtended(REFGUID guid) const { return type == MEUnknown && IsEqualGUID(extended, guid); }
};
PipelineEvent Describe(IMFMediaEvent* event);

// Handles one event on the reading thread; false ends the reading after it.
using EventHandler = std::function<bool(const PipelineEvent&)>;

// GetEvent(0) until it fails or the handler ends the reading, on the calling thread. S_OK when the
// handler ended it, otherwise GetEvent's failure.
HRESULT ReadBlocking(IMFMediaEventGenerator* generator, const EventHandler& handler);

// GetEvent(MF_EVENT_FLAG_NO_WAIT) until `quit` is set, it fails or the handler ends the reading,
// on the calling thread; an empty queue is looked at again after a millisecond, or with
// `untilEmpty` ends the reading. S_OK when quit, the handler or the empty queue ended it.
HRESULT ReadPolling(IMFMediaEventGenerator* generator, const EventHandler& handler, const std::atomic<bool>& quit,
                    bool untilEmpty = false);

// The asynchronous reader: each callback ends one read, hands the event over and begins the
// next, so events are handled one at a time in queue order. The transform's queue holds the
// reader while a read is pending, which may outlive its owner: Detach cuts it loose.
class AsyncEventReader final : public AsyncCallbackBase {
public:
    // Called once, on the thread that found it, when reading ended: S_OK (and no call) when the
    // handler ended it, otherwise the failure and the call that failed ("EndGetEvent" or
    // "BeginGetEvent").
    using EndHandler = std::function<void(HRESULT, const char* call)>;

    // Begins the first read. The generator must outlive the reader's attachment (until Detach
    // returned true). Null with *hr set when BeginGetEvent fails (onEnd is not called then).
    static ComPtr<AsyncEventReader> Start(IMFMediaEventGenerator* generator, EventHandler handler, EndHandler onEnd,
                                          HRESULT* hr);

    STDMETHODIMP Invoke(IMFAsyncResult* result) override EXCLUDES(lock_);
    // After this returns true no callback runs in the owner's code and none will; false: one still
    // runs after `ms` (it keeps running in the owner's code).
    bool Detach(DWORD ms) EXCLUDES(lock_);

private:
    AsyncEventReader(IMFMediaEventGenerator* generator, EventHandler handler, EndHandler onEnd);
    ~AsyncEventReader() override = default;

    CritSec lock_;
    Signal idle_;
    IMFMediaEventGenerator* generator_ GUARDED_BY(lock_);  // null once detached
    EventHandler handler_ GUARDED_BY(lock_);
    EndHandler onEnd_ GUARDED_BY(lock_);
    unsigned running_ GUARDED_BY(lock_) = 0;
};

}  // namespace host::model
