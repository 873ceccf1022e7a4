// The faulty transforms the tests and the example module (faulty_module.cpp) drive: each
// forwards everything to the real transform but what its fault changes, so that every check
// scenario has a transform on which it fails. kFaults names them for the example module.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "forwarding_transform.h"

namespace hosttest {

enum class Fault {
    RejectMjpg,             // refuses every MJPG type
    StripAfterSwitch,       // no discontinuity mark once a running stream changed its type
    SwapStreams,            // hands samples of stream 1 out on stream 0 while both run
    FailRestart,            // refuses to start a stream a second time
    FailSecondBegin,        // refuses a second MFT_MESSAGE_NOTIFY_BEGIN_STREAMING
    FailFlush,              // refuses FlushOutputStream
    SwallowControls,        // answers camera controls itself instead of forwarding them
    FailShutdownStreaming,  // reports a failure from Shutdown while a stream runs
    HoldSourceUntilShutdown,  // lets go of the device source only in Shutdown
    SlowStart,              // takes 300 ms for the first start of each stream
    // The pipeline's side of the contract
    IgnoreRefusal,          // drops the pipeline's failing status from SetInputStreamState
    RefusalReportsOk,       // a change that failed reports S_OK
    RefusedAnswerApplied,   // reports the refused answer's state as the input's
    RefusalKeepsPreference,  // after a refused change, the input still prefers what was asked
    DeadAfterFailure,       // drops every sample of a stream once one of its changes failed
    RefusedReportsOk,       // a change refused for a concurrent one reports S_OK
    TakesStaleAnswer,       // after an unasked answer, the next change is answered from inside
    AcceptUnofferedType,    // takes a type the stream does not offer for its current one
    DisabledSticks,         // once Disabled, the input is told Disabled whatever is asked
    KeepQueueOnChange,      // samples queued before a change still come out after it
    GateOpenAfterEnd,       // ignores END_STREAMING
    FlushMessageKeeps,      // MFT_MESSAGE_COMMAND_FLUSH drops nothing
    GateOpenAfterEndOfStream,  // ignores END_OF_STREAM
    DisorderDeepQueue,      // hands out the 9th and later samples pending at once in reverse order
    LoseEndDuringBegin,     // ignores END_STREAMING while BEGIN_STREAMING is under way
    AcceptAfterShutdown,    // accepts state changes after Shutdown
    // Announcements
    NeverAnnounce,          // every METransformHaveOutput reaches the pipeline as MEUnknown
    HalfAnnounce,           // every second METransformHaveOutput reaches the pipeline as MEUnknown
    DoubleAnnounce,         // one METransformHaveOutput more per ProcessInput
};

// Held back by HoldSourceUntilShutdown; the test lets go of it after the run.
inline std::mutex g_heldMutex;
inline std::vector<ComPtr<IUnknown>> g_held;

// Forwards everything to the real transform except what its fault changes.
class FaultyTransform final : public hosttest::ForwardingTransform,
                              public IMFShutdown,
                              public IKsControl,
                              public IMFMediaEventGenerator {
public:
    FaultyTransform(IMFDeviceTransform* inner, Fault fault) : ForwardingTransform(inner), fault_(fault) {
        inner->QueryInterface(IID_IMFMediaEventGenerator, events_.ReleaseAndGetVoidAddressOf());
    }
    ~FaultyTransform() override {
        if (helper_.joinable()) helper_.join();
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IMFShutdown)) {
            *ppv = static_cast<IMFShutdown*>(this);
        } else if (IsEqualIID(riid, IID_IMFMediaEventGenerator)) {
            *ppv = static_cast<IMFMediaEventGenerator*>(this);
        } else if (IsEqualIID(riid, IID_IKsControl) && fault_ == Fault::SwallowControls) {
            *ppv = static_cast<IKsControl*>(this);
        } else {
            return ForwardingTransform::QueryInterface(riid, ppv);
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ForwardingTransform::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return ForwardingTransform::Release(); }

    STDMETHODIMP InitializeTransform(IMFAttributes* attributes) override {
        if (fault_ == Fault::HoldSourceUntilShutdown && attributes) {
            ComPtr<IUnknown> source;
            if (SUCCEEDED(attributes->GetUnknown(MF_DEVICEMFT_CONNECTED_FILTER_KSCONTROL, IID_IUnknown,
                                                 source.ReleaseAndGetVoidAddressOf()))) {
                std::lock_guard lock(g_heldMutex);
                g_held.push_back(source);
            }
        }
        return Inner()->InitializeTransform(attributes);
    }

    STDMETHODIMP SetOutputStreamState(DWORD s, IMFMediaType* t, DeviceStreamState v, DWORD f) override {
        if (fault_ == Fault::AcceptAfterShutdown && shutDown_) return S_OK;
        if (fault_ == Fault::AcceptUnofferedType && t && !Offered(s, t)) {
            ComPtr<IMFMediaType> current;
            if (SUCCEEDED(Inner()->GetOutputCurrentType(s, current.GetAddressOf()))) t = current.Get();
        }
        if (fault_ == Fault::DisabledSticks && v == DeviceStreamState_Disabled && s < 32) disabled_ |= 1u << s;
        if (fault_ == Fault::TakesStaleAnswer && unasked_.exchange(false)) AnswerFromInside(s);
        if (fault_ == Fault::KeepQueueOnChange) Stash(s);
        changing_ = true;
        const HRESULT result = SetOutputStreamStateFaulty(s, t, v, f);
        changing_ = false;
        if (FAILED(result) && fault_ == Fault::DeadAfterFailure && s < 32) dead_ |= 1u << s;
        if (FAILED(result) && fault_ == Fault::RefusalReportsOk && result != MF_E_INVALIDREQUEST) return S_OK;
        if (result == MF_E_INVALIDREQUEST && fault_ == Fault::RefusedReportsOk) return S_OK;
        return result;
    }

    HRESULT SetOutputStreamStateFaulty(DWORD s, IMFMediaType* t, DeviceStreamState v, DWORD f) {
        GUID subtype = GUID_NULL;
        if (fault_ == Fault::RejectMjpg && t && SUCCEEDED(t->GetGUID(MF_MT_SUBTYPE, &subtype)) &&
            IsEqualGUID(subtype, MFVideoFormat_MJPG))
            return MF_E_INVALIDMEDIATYPE;
        const bool wasRunning = Running(s);
        if (fault_ == Fault::FailRestart && v == DeviceStreamState_Run && !wasRunning && Started(s))
            return E_FAIL;
        if (fault_ == Fault::SlowStart && v == DeviceStreamState_Run && !Started(s))
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        HRESULT hr = Inner()->SetOutputStreamState(s, t, v, f);
        if (SUCCEEDED(hr) && s < 32) {
            if (v == DeviceStreamState_Run) started_ |= 1u << s;
            if (v == DeviceStreamState_Run) running_ |= 1u << s;
            else running_ &= ~(1u << s);
            if (v == DeviceStreamState_Run && wasRunning && t) switched_ |= 1u << s;
        }
        return hr;
    }

    STDMETHODIMP ProcessMessage(MFT_MESSAGE_TYPE m, ULONG_PTR p) override {
        if (fault_ == Fault::FailSecondBegin && m == MFT_MESSAGE_NOTIFY_BEGIN_STREAMING && begins_++ > 0)
            return E_FAIL;
        if (m == MFT_MESSAGE_NOTIFY_END_STREAMING &&
            (fault_ == Fault::GateOpenAfterEnd || (fault_ == Fault::LoseEndDuringBegin && beginning_)))
            return S_OK;
        if ((m == MFT_MESSAGE_COMMAND_FLUSH && fault_ == Fault::FlushMessageKeeps) ||
            (m == MFT_MESSAGE_NOTIFY_END_OF_STREAM && fault_ == Fault::GateOpenAfterEndOfStream))
            return S_OK;
        // BEGIN's custom negotiation runs on after the message returns, until a stream is Run.
        if (m == MFT_MESSAGE_NOTIFY_BEGIN_STREAMING) beginning_ = true;
        return Inner()->ProcessMessage(m, p);
    }

    STDMETHODIMP SetInputStreamState(DWORD s, IMFMediaType* t, DeviceStreamState v, DWORD status) override {
        if (v == DeviceStreamState_Run) beginning_ = false;
        if (fault_ == Fault::IgnoreRefusal) status = 0;
        if (fault_ == Fault::DisabledSticks && s < 32 && (disabled_ & (1u << s))) v = DeviceStreamState_Disabled;
        if (fault_ == Fault::TakesStaleAnswer && !changing_) unasked_ = true;
        if (fault_ == Fault::RefusedAnswerApplied && FAILED(HRESULT(status))) {
            std::lock_guard lock(mutex_);
            applied_[s] = v;
        }
        if (fault_ == Fault::RefusalKeepsPreference) KeepPreference(s, HRESULT(status));
        return Inner()->SetInputStreamState(s, t, v, status);
    }

    STDMETHODIMP GetInputStreamPreferredState(DWORD s, DeviceStreamState* v, IMFMediaType** t) override {
        {
            std::lock_guard lock(mutex_);
            if (auto it = kept_.find(s); it != kept_.end() && v && t) {
                *v = it->second.state;
                *t = nullptr;
                if (it->second.type) it->second.type.CopyTo(t);
                return S_OK;
            }
        }
        return Inner()->GetInputStreamPreferredState(s, v, t);
    }

    STDMETHODIMP GetInputStreamState(DWORD s, DeviceStreamState* v) override {
        {
            std::lock_guard lock(mutex_);
            if (auto it = applied_.find(s); it != applied_.end() && v) {
                *v = it->second;
                return S_OK;
            }
        }
        return Inner()->GetInputStreamState(s, v);
    }

    STDMETHODIMP ProcessInput(DWORD s, IMFSample* sample, DWORD f) override {
        if (fault_ == Fault::DeadAfterFailure && s < 32 && (dead_ & (1u << s))) {
            if (sample) sample->Release();
            return S_OK;
        }
        const HRESULT hr = Inner()->ProcessInput(s, sample, f);
        if (fault_ == Fault::DoubleAnnounce && SUCCEEDED(hr) && events_)
            events_->QueueEvent(METransformHaveOutput, GUID_NULL, S_OK, nullptr);
        return hr;
    }

    // IMFMediaEventGenerator: the real queue, with announcements turned into MEUnknown by the
    // announcement faults.
    STDMETHODIMP GetEvent(DWORD flags, IMFMediaEvent** event) override {
        const HRESULT hr = events_->GetEvent(flags, event);
        return SUCCEEDED(hr) ? Translate(event) : hr;
    }
    STDMETHODIMP BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override {
        return events_->BeginGetEvent(callback, state);
    }
    STDMETHODIMP EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override {
        const HRESULT hr = events_->EndGetEvent(result, event);
        return SUCCEEDED(hr) ? Translate(event) : hr;
    }
    STDMETHODIMP QueueEvent(MediaEventType type, REFGUID extended, HRESULT status, const PROPVARIANT* value) override {
        return events_->QueueEvent(type, extended, status, value);
    }

    STDMETHODIMP FlushOutputStream(DWORD s, DWORD f) override {
        if (fault_ == Fault::FailFlush) return MF_E_INVALIDSTREAMNUMBER;
        return Inner()->FlushOutputStream(s, f);
    }

    STDMETHODIMP ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers, DWORD* status) override {
        HRESULT hr = Inner()->ProcessOutput(flags, count, buffers, status);
        if (fault_ == Fault::DisorderDeepQueue && SUCCEEDED(hr)) Disorder(buffers, count);
        if (fault_ == Fault::KeepQueueOnChange && SUCCEEDED(hr)) {
            // What was stashed at the change comes out first.
            std::lock_guard lock(mutex_);
            for (DWORD i = 0; i < count; ++i) {
                auto& stash = stash_[buffers[i].dwStreamID];
                if (stash.empty()) continue;
                if (buffers[i].pSample) stash.push_back(ComPtr<IMFSample>(buffers[i].pSample));
                if (buffers[i].pSample) buffers[i].pSample->Release();
                buffers[i].pSample = stash.front().Detach();
                stash.erase(stash.begin());
            }
        }
        for (DWORD i = 0; i < count; ++i) {
            if (!buffers[i].pSample) continue;
            if (fault_ == Fault::StripAfterSwitch && buffers[i].dwStreamID < 32 &&
                (switched_ & (1u << buffers[i].dwStreamID)))
                buffers[i].pSample->DeleteItem(MFSampleExtension_Discontinuity);
        }
        if (fault_ == Fault::SwapStreams && (running_ & 3u) == 3u) {
            // With both streams running, a sample of stream 1 comes out on stream 0 (and back).
            MFT_OUTPUT_DATA_BUFFER *zero = nullptr, *one = nullptr;
            for (DWORD i = 0; i < count; ++i) {
                if (buffers[i].dwStreamID == 0) zero = &buffers[i];
                if (buffers[i].dwStreamID == 1) one = &buffers[i];
            }
            if (zero && one && one->pSample) std::swap(zero->pSample, one->pSample);
        }
        return hr;
    }

    // IMFShutdown
    STDMETHODIMP Shutdown() override {
        ComPtr<IMFShutdown> inner;
        HRESULT hr = Inner()->QueryInterface(IID_IMFShutdown, inner.ReleaseAndGetVoidAddressOf());
        if (SUCCEEDED(hr)) hr = inner->Shutdown();
        if (fault_ == Fault::HoldSourceUntilShutdown) {
            std::lock_guard lock(g_heldMutex);
            g_held.clear();
        }
        if (fault_ == Fault::FailShutdownStreaming && running_ != 0) return E_UNEXPECTED;
        shutDown_ = true;
        {
            std::lock_guard lock(mutex_);
            stash_.clear();
        }
        return hr;
    }
    STDMETHODIMP GetShutdownStatus(MFSHUTDOWN_STATUS* status) override {
        ComPtr<IMFShutdown> inner;
        HRESULT hr = Inner()->QueryInterface(IID_IMFShutdown, inner.ReleaseAndGetVoidAddressOf());
        return SUCCEEDED(hr) ? inner->GetShutdownStatus(status) : hr;
    }

    // IKsControl, answered here (SwallowControls)
    STDMETHODIMP KsProperty(PKSPROPERTY, ULONG, LPVOID data, ULONG length, ULONG* returned) override {
        if (data && length >= sizeof(LONG)) std::memset(data, 0, sizeof(LONG));
        if (returned) *returned = sizeof(LONG);
        return S_OK;
    }
    STDMETHODIMP KsMethod(PKSMETHOD, ULONG, LPVOID, ULONG, ULONG*) override { return S_OK; }
    STDMETHODIMP KsEvent(PKSEVENT, ULONG, LPVOID, ULONG, ULONG*) override { return S_OK; }

private:
    HRESULT Translate(IMFMediaEvent** event) {
        MediaEventType type = MEUnknown;
        if (!*event || FAILED((*event)->GetType(&type)) || type != METransformHaveOutput) return S_OK;
        const bool hide = fault_ == Fault::NeverAnnounce || (fault_ == Fault::HalfAnnounce && (announced_++ % 2));
        if (!hide) return S_OK;
        (*event)->Release();
        *event = nullptr;
        return MFCreateMediaEvent(MEUnknown, GUID_NULL, S_OK, nullptr, event);
    }

    bool Offered(DWORD s, IMFMediaType* t) {
        for (DWORD i = 0;; ++i) {
            ComPtr<IMFMediaType> offered;
            if (FAILED(Inner()->GetOutputAvailableType(s, i, offered.GetAddressOf()))) return false;
            DWORD flags = 0;
            if (offered->IsEqual(t, &flags) == S_OK) return true;
        }
    }

    // Answers the change about to start from inside, as if the unasked answer had been its own
    // (the default profile's output k is fed by input k).
    void AnswerFromInside(DWORD s) {
        ComPtr<IMFDeviceTransform> inner(Inner());
        if (helper_.joinable()) helper_.join();
        helper_ = std::thread([inner, s] {
            for (int i = 0; i < 500; ++i) {
                DeviceStreamState state = DeviceStreamState_Stop;
                ComPtr<IMFMediaType> type;
                if (SUCCEEDED(inner->GetInputStreamPreferredState(s, &state, type.GetAddressOf())) && type) {
                    inner->SetInputStreamState(s, type.Get(), state, 0);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }

    // What the input preferred while the refused change waited stays its preference until an answer
    // that succeeds.
    void KeepPreference(DWORD s, HRESULT status) {
        Preference asked;
        if (FAILED(status) &&
            FAILED(Inner()->GetInputStreamPreferredState(s, &asked.state, asked.type.GetAddressOf())))
            return;
        std::lock_guard lock(mutex_);
        if (FAILED(status))
            kept_[s] = asked;
        else
            kept_.erase(s);
    }

    // Takes all that each stream asked has queued; of what is pending at once, the 9th and later
    // samples come out in reverse order.
    void Disorder(MFT_OUTPUT_DATA_BUFFER* buffers, DWORD count) {
        for (DWORD i = 0; i < count; ++i) {
            const DWORD s = buffers[i].dwStreamID;
            std::vector<ComPtr<IMFSample>> taken;
            if (buffers[i].pSample) {
                taken.emplace_back(buffers[i].pSample);
                buffers[i].pSample->Release();
                buffers[i].pSample = nullptr;
            }
            for (;;) {
                MFT_OUTPUT_DATA_BUFFER b{s, nullptr, 0, nullptr};
                DWORD status = 0;
                if (FAILED(Inner()->ProcessOutput(0, 1, &b, &status)) || !b.pSample) break;
                if (b.pEvents) b.pEvents->Release();
                taken.emplace_back(b.pSample);
                b.pSample->Release();
            }
            std::lock_guard lock(mutex_);
            auto& pending = stash_[s];
            const size_t from = std::max<size_t>(8, pending.size());
            pending.insert(pending.end(), taken.begin(), taken.end());
            if (pending.size() > from) std::reverse(pending.begin() + from, pending.end());
            if (pending.empty()) continue;
            buffers[i].pSample = pending.front().Detach();
            pending.erase(pending.begin());
        }
    }

    // Takes every sample queued on the output before its change.
    void Stash(DWORD s) {
        for (;;) {
            MFT_OUTPUT_DATA_BUFFER b{s, nullptr, 0, nullptr};
            DWORD status = 0;
            if (FAILED(Inner()->ProcessOutput(0, 1, &b, &status)) || !b.pSample) return;
            std::lock_guard lock(mutex_);
            stash_[s].push_back(ComPtr<IMFSample>(b.pSample));
            b.pSample->Release();
        }
    }

    bool Running(DWORD s) const { return s < 32 && (running_ & (1u << s)); }
    bool Started(DWORD s) const { return s < 32 && (started_ & (1u << s)); }

    const Fault fault_;
    // Per output stream bits; changed on the control thread, read on the event thread.
    std::atomic<uint32_t> started_{0}, running_{0}, switched_{0};
    std::atomic<unsigned> begins_{0};
    std::atomic<uint32_t> disabled_{0}, dead_{0};
    std::atomic<bool> beginning_{false};
    std::atomic<bool> changing_{false}, unasked_{false}, shutDown_{false};
    std::atomic<uint64_t> announced_{0};
    ComPtr<IMFMediaEventGenerator> events_;
    struct Preference {
        DeviceStreamState state = DeviceStreamState_Stop;
        ComPtr<IMFMediaType> type;
    };
    std::mutex mutex_;  // guards applied_, kept_ and stash_
    std::map<DWORD, DeviceStreamState> applied_;
    std::map<DWORD, Preference> kept_;
    std::map<DWORD, std::vector<ComPtr<IMFSample>>> stash_;
    std::thread helper_;  // the answer from inside (TakesStaleAnswer); joined before the next and at the end
};

// The faults by the name the example module takes, with the scenario each one fails.
struct FaultName {
    const char* name;
    Fault fault;
    const char* scenario;
};
inline constexpr FaultName kFaults[] = {
    {"reject-mjpg", Fault::RejectMjpg, "types"},
    {"strip-after-switch", Fault::StripAfterSwitch, "switch"},
    {"swap-streams", Fault::SwapStreams, "concurrent"},
    {"fail-restart", Fault::FailRestart, "start-stop"},
    {"fail-second-begin", Fault::FailSecondBegin, "begin-end"},
    {"fail-flush", Fault::FailFlush, "flush"},
    {"swallow-controls", Fault::SwallowControls, "control"},
    {"fail-shutdown-streaming", Fault::FailShutdownStreaming, "shutdown"},
    {"hold-source", Fault::HoldSourceUntilShutdown, "release"},
    {"slow-start", Fault::SlowStart, "handshake-time"},
    {"ignore-refusal", Fault::IgnoreRefusal, "refusal"},
    {"refusal-reports-ok", Fault::RefusalReportsOk, "refusal"},
    {"refused-answer-applied", Fault::RefusedAnswerApplied, "refusal"},
    {"refusal-keeps-preference", Fault::RefusalKeepsPreference, "refusal"},
    {"dead-after-failure", Fault::DeadAfterFailure, "refusal"},
    {"refused-reports-ok", Fault::RefusedReportsOk, "same-stream"},
    {"takes-stale-answer", Fault::TakesStaleAnswer, "stale-answer"},
    {"accept-unoffered-type", Fault::AcceptUnofferedType, "invalid"},
    {"disabled-sticks", Fault::DisabledSticks, "disable"},
    {"keep-queue-on-change", Fault::KeepQueueOnChange, "stale-samples"},
    {"gate-open-after-end", Fault::GateOpenAfterEnd, "stale-samples"},
    {"flush-message-keeps", Fault::FlushMessageKeeps, "stale-samples"},
    {"gate-open-after-end-of-stream", Fault::GateOpenAfterEndOfStream, "stale-samples"},
    {"disorder-deep-queue", Fault::DisorderDeepQueue, "deep-queue"},
    {"lose-end-during-begin", Fault::LoseEndDuringBegin, "end-during-begin"},
    {"accept-after-shutdown", Fault::AcceptAfterShutdown, "shutdown-in-handshake"},
    {"never-announce", Fault::NeverAnnounce, "every streaming scenario"},
    {"half-announce", Fault::HalfAnnounce, "types"},
    {"double-announce", Fault::DoubleAnnounce, "concurrent"},
};

}  // namespace hosttest
