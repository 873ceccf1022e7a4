// The compliance suite: every scenario passes on our module, and each one fails, with its reason,
// against a transform wrapped to break exactly what that scenario exercises. The results also
// come out as JSON that reads back.
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/check.h"
#include "forwarding_transform.h"
#include "host_fixture.h"

namespace {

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
};

// Held back by HoldSourceUntilShutdown; the test lets go of it after the run.
std::mutex g_heldMutex;
std::vector<ComPtr<IUnknown>> g_held;

// Forwards everything to the real transform except what its fault changes.
class FaultyTransform final : public hosttest::ForwardingTransform, public IMFShutdown, public IKsControl {
public:
    FaultyTransform(IMFDeviceTransform* inner, Fault fault) : ForwardingTransform(inner), fault_(fault) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IMFShutdown)) {
            *ppv = static_cast<IMFShutdown*>(this);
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
        return Inner()->ProcessMessage(m, p);
    }

    STDMETHODIMP FlushOutputStream(DWORD s, DWORD f) override {
        if (fault_ == Fault::FailFlush) return MF_E_INVALIDSTREAMNUMBER;
        return Inner()->FlushOutputStream(s, f);
    }

    STDMETHODIMP ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers, DWORD* status) override {
        HRESULT hr = Inner()->ProcessOutput(flags, count, buffers, status);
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
    bool Running(DWORD s) const { return s < 32 && (running_ & (1u << s)); }
    bool Started(DWORD s) const { return s < 32 && (started_ & (1u << s)); }

    const Fault fault_;
    // Per output stream bits; changed on the control thread, read on the event thread.
    std::atomic<uint32_t> started_{0}, running_{0}, switched_{0};
    std::atomic<unsigned> begins_{0};
};

host::PipelineConfig FaultyConfig(Fault fault) {
    host::PipelineConfig config = hosttest::Config();
    auto real = config.createTransform;
    config.createTransform = [real, fault](IMFDeviceTransform** t) {
        ComPtr<IMFDeviceTransform> inner;
        HRESULT hr = real(inner.ReleaseAndGetAddressOf());
        if (SUCCEEDED(hr)) *t = static_cast<IMFDeviceTransform*>(new FaultyTransform(inner.Get(), fault));
        return hr;
    };
    return config;
}

// Few frames per step; the stall time stays the suite's own, generous for sanitizers and Wine.
host::CheckOptions Quick() {
    host::CheckOptions o;
    o.frames = 8;
    return o;
}

std::string Text(const host::CheckRun& run) {
    std::ostringstream s;
    host::PrintCheckTable(s, run);
    return s.str();
}

TEST(Check, EveryScenarioPassesOnTheModule) {
    const host::CheckRun run = host::RunCheck(Quick(), hosttest::Config());
    EXPECT_TRUE(run.Passed()) << Text(run);
    ASSERT_EQ(run.results.size(), host::CheckScenarios().size());
    for (const auto& r : run.results) {
        EXPECT_EQ(r.status, host::CheckStatus::Passed) << r.name << ": " << r.reason;
        EXPECT_FALSE(r.notes.empty()) << r.name;
    }

    // The JSON reads back with one entry per scenario and the run's verdict.
    const auto j = nlohmann::json::parse(host::CheckJson(run));
    EXPECT_EQ(j["passed"], true);
    ASSERT_EQ(j["scenarios"].size(), run.results.size());
    for (size_t i = 0; i < run.results.size(); ++i) {
        EXPECT_EQ(j["scenarios"][i]["name"], run.results[i].name);
        EXPECT_EQ(j["scenarios"][i]["status"], "passed");
    }
    const std::string junit = host::CheckJUnit(run);
    EXPECT_NE(junit.find("tests=\"" + std::to_string(run.results.size()) + "\" failures=\"0\""), std::string::npos);
}

TEST(Check, EachScenarioFailsWithItsReasonOnAFaultyTransform) {
    struct Case {
        const char* scenario;
        Fault fault;
        const char* reason;  // part of the reason the scenario gives
    };
    const Case cases[] = {
        {"types", Fault::RejectMjpg, "MJPG"},
        {"switch", Fault::StripAfterSwitch, "missing discontinuity"},
        {"concurrent", Fault::SwapStreams, "sample on the wrong stream"},
        {"start-stop", Fault::FailRestart, "call failed: SetOutputStreamState"},
        {"begin-end", Fault::FailSecondBegin, "call failed: ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING)"},
        {"flush", Fault::FailFlush, "call failed: FlushOutputStream"},
        {"control", Fault::SwallowControls, "the camera received 0 requests"},
        {"shutdown", Fault::FailShutdownStreaming, "call failed: Shutdown returned 0x8000FFFF"},
        {"release", Fault::HoldSourceUntilShutdown, "still holds 1 references on the device source"},
        {"handshake-time", Fault::SlowStart, "over the limit of 100 ms"},
    };
    std::set<std::string> covered;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        covered.insert(c.scenario);
        host::CheckOptions options = Quick();
        // A fault that loses samples is waited for this long; it fails either way.
        options.stallTimeout = std::chrono::milliseconds(1000);
        options.scenarios = {c.scenario};
        options.handshakeLimit = std::chrono::milliseconds(100);
        const host::CheckRun run = host::RunCheck(options, FaultyConfig(c.fault));
        {
            std::lock_guard lock(g_heldMutex);
            g_held.clear();
        }
        ASSERT_EQ(run.results.size(), 1u);
        EXPECT_FALSE(run.Passed());
        EXPECT_EQ(run.results[0].status, host::CheckStatus::Failed) << Text(run);
        EXPECT_NE(run.results[0].reason.find(c.reason), std::string::npos) << Text(run);

        const auto j = nlohmann::json::parse(host::CheckJson(run));
        EXPECT_EQ(j["passed"], false);
        EXPECT_EQ(j["scenarios"][0]["status"], "failed");
        EXPECT_EQ(host::CheckJUnit(run).find("<failure message=") != std::string::npos, true);
    }
    // A new scenario needs its fault here.
    for (const auto& s : host::CheckScenarios()) EXPECT_TRUE(covered.count(s.name)) << s.name;
}

TEST(Check, ScenarioNamesAreValidated) {
    std::string error;
    EXPECT_TRUE(host::ValidateScenarioNames({"types", "release"}, &error));
    EXPECT_FALSE(host::ValidateScenarioNames({"types", "typo"}, &error));
    EXPECT_NE(error.find("\"typo\""), std::string::npos) << error;
}

}  // namespace
