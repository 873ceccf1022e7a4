/*
 * Turns media events into PipelineEvent values and hands them to a handler until it returns false
 * or a read fails. Two readers are loops on the calling thread. The third is a chain of callbacks:
 * Start begins a read; Invoke ends it, calls the handler and begins the next. Its lock_ guards the
 * handlers and running_, the count of callbacks at work, which Detach waits to see at zero.
 */
#include "host/pipeline/events.h"

namespace host::model {

PipelineEvent Describe(IMFMediaEvent* event) {
    PipelineEvent e;
    e.event = event;
    event->GetType(&e.type);
    event->GetExtendedType(&e.extended);
    event->GetStatus(&e.status);
    UINT32 value = 0;
    // Stays empty for an event without the attribute, so that stream 0 and no stream differ.
    if (SUCCEEDED(event->GetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, &value))) e.stream = value;
    return e;
}

HRESULT ReadBlocking(IMFMediaEventGenerator* generator, const EventHandler& handler) {
    for (;;) {
        ComPtr<IMFMediaEvent> event;
        const HRESULT hr = generator->GetEvent(0, event.GetAddressOf());
        if (FAILED(hr)) return hr;
        // A success without an event leaves nothing to read: the reading ends as at a failure.
        if (!event) return E_POINTER;
        if (!handler(Describe(event.Get()))) return S_OK;
    }
}

HRESULT ReadPolling(IMFMediaEventGenerator* generator, const EventHandler& handler, const std::atomic<bool>& quit,
                    bool untilEmpty) {
    while (!quit) {
        ComPtr<IMFMediaEvent> event;
        const HRESULT hr = generator->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.GetAddressOf());
        // This code is itself a failure, so it is tested before FAILED; otherwise an empty queue
        // would end the reading.
        if (hr == MF_E_NO_EVENTS_AVAILABLE) {
            if (untilEmpty) return S_OK;
            Sleep(1);
            continue;
        }
        if (FAILED(hr)) return hr;
        if (!event) return E_POINTER;
        if (!handler(Describe(event.Get()))) return S_OK;
    }
    return S_OK;
}

AsyncEventReader::AsyncEventReader(IMFMediaEventGenerator* generator, EventHandler handler, EndHandler onEnd)
    : generator_(generator), handler_(std::move(handler)), onEnd_(std::move(onEnd)) {}

ComPtr<AsyncEventReader> AsyncEventReader::Start(IMFMediaEventGenerator* generator, EventHandler handler,
                                                 EndHandler onEnd, HRESULT* hr) {
    ComPtr<AsyncEventReader> reader;
    reader.Attach(new AsyncEventReader(generator, std::move(handler), std::move(onEnd)));
    *hr = generator->BeginGetEvent(reader.Get(), nullptr);
    if (FAILED(*hr)) {
        reader->Detach(0);
        return nullptr;
    }
    return reader;
}

STDMETHODIMP AsyncEventReader::Invoke(IMFAsyncResult* result) {
    IMFMediaEventGenerator* generator;
    EventHandler handler;
    EndHandler onEnd;
    {
        AutoLock guard(lock_);
        // A read still pending at Detach arrives here; no further read is begun, so the chain
        // ends.
        if (!generator_) return S_OK;
        generator = generator_;
        // Copies: Detach may clear the members while this callback runs.
        handler = handler_;
        onEnd = onEnd_;
        // A count, not a flag: once the next read is begun, its callback may start before this one
        // has left.
        ++running_;
    }
    HRESULT end = S_OK;
    const char* failed = nullptr;
    bool ended = false;
    {
        ComPtr<IMFMediaEvent> event;
        HRESULT hr = generator->EndGetEvent(result, event.GetAddressOf());
        if (FAILED(hr)) {
            end = hr;
            failed = "EndGetEvent";
            ended = true;
        } else if (!event) {
            end = E_POINTER;
            failed = "EndGetEvent (S_OK without an event)";
            ended = true;
        } else if (!handler(Describe(event.Get()))) {
            ended = true;
        } else {
            event.Reset();
            hr = generator->BeginGetEvent(this, nullptr);
            if (FAILED(hr)) {
                end = hr;
                failed = "BeginGetEvent";
                ended = true;
            }
        }
    }
    if (ended && onEnd) onEnd(end, failed);
    // The copies go before running_ falls, so none is left in this callback when Detach returns
    // true.
    handler = nullptr;
    onEnd = nullptr;
    {
        AutoLock guard(lock_);
        --running_;
    }
    idle_.NotifyAll();
    return S_OK;
}

bool AsyncEventReader::Detach(DWORD ms) {
    AutoLock guard(lock_);
    const ULONGLONG deadline = DeadlineIn(ms);
    // A wake-up alone proves nothing, so the count is read again. A handler must not wait here for
    // its own callback, which stays counted until it returns. On false the members stay set, and
    // Detach can be called again.
    while (running_ != 0)
        if (!idle_.WaitBefore(lock_, deadline)) return false;
    generator_ = nullptr;
    handler_ = nullptr;
    onEnd_ = nullptr;
    return true;
}

}  // namespace host::model
