// The compliance suite: every scenario passes on our module, and each one fails, with its reason,
// against a transform wrapped to break exactly what that scenario exercises. The results also
// come out as JSON that reads back.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/check/check.h"
#include "faulty_transform.h"
#include "host_fixture.h"

namespace {

using hosttest::Fault;
using hosttest::FaultyTransform;
using hosttest::g_heldMutex;
using hosttest::g_held;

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
        {"shutdown", Fault::FailShutdownStreaming, "call failed: Shutdown returned E_UNEXPECTED (0x8000FFFF)"},
        {"release", Fault::HoldSourceUntilShutdown, "still holds 1 references on the device source"},
        {"handshake-time", Fault::SlowStart, "over the limit of 100 ms"},
        {"refusal", Fault::IgnoreRefusal, "expected E_ACCESSDENIED (0x80070005)"},
        {"refusal", Fault::RefusalReportsOk, "returned S_OK (0x00000000), expected E_ACCESSDENIED (0x80070005)"},
        {"refusal", Fault::RefusedAnswerApplied, "input 0 is DeviceStreamState_Run, it was DeviceStreamState_Stop"},
        {"refusal", Fault::DeadAfterFailure, "retried after a refusal, output 0 handed out 0 of"},
        {"refusal", Fault::RefusalKeepsPreference,
         "GetInputStreamPreferredState(0) reads DeviceStreamState_Run with NV12 640x480 @ 30/1 fps, it read "
         "DeviceStreamState_Stop with no type"},
        {"same-stream", Fault::RefusedReportsOk, "but only 1 handshake ran"},
        {"stale-answer", Fault::TakesStaleAnswer, "before the pipeline answered"},
        {"invalid", Fault::AcceptUnofferedType, "expected a failure: it names a type the stream does not offer"},
        {"disable", Fault::DisabledSticks, "handed out 0 of"},
        {"stale-samples", Fault::KeepQueueOnChange, "though it was queued before"},
        {"stale-samples", Fault::GateOpenAfterEnd, "before the next BEGIN_STREAMING: close the sample gate"},
        {"stale-samples", Fault::FlushMessageKeeps,
         "after ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH), though it was queued before"},
        {"stale-samples", Fault::GateOpenAfterEndOfStream,
         "delivered after ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM) returned and before the next"},
        {"deep-queue", Fault::DisorderDeepQueue, ": hand samples out in the order they came in"},
        {"end-during-begin", Fault::LoseEndDuringBegin, "custom stream 2 is left Run at the source"},
        {"shutdown-in-handshake", Fault::AcceptAfterShutdown, "refuse every request once Shutdown has begun"},
        // Announcements balance samples in every scenario, through the driver and on the rig.
        {"concurrent", Fault::DoubleAnnounce, "queue exactly one METransformHaveOutput per sample queued"},
        {"refusal", Fault::DoubleAnnounce, "queue exactly one METransformHaveOutput per sample queued"},
        {"types", Fault::HalfAnnounce, "queue one METransformHaveOutput per sample queued"},
    };
    std::set<std::string> covered;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + ", expecting \"" + c.reason + "\"");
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

// A transform that never announces output fails the whole run: the first three streaming
// scenarios each at the same stall, the remaining streaming ones not run with that stall as the
// reason (instead of each waiting out the bound again); each result told as it ends, in order.
TEST(Check, ATransformThatNeverAnnouncesFailsEveryStreamingScenario) {
    host::CheckOptions options = Quick();
    options.stallTimeout = std::chrono::milliseconds(1000);
    std::vector<std::string> told;
    options.onResult = [&](const host::CheckResult& r) { told.push_back(r.name); };
    const host::CheckRun run = host::RunCheck(options, FaultyConfig(Fault::NeverAnnounce));
    EXPECT_FALSE(run.Passed());
    ASSERT_EQ(run.results.size(), host::CheckScenarios().size());
    ASSERT_EQ(told.size(), run.results.size());
    // Only these stream nothing the transform must hand out.
    const std::set<std::string> quiet = {"end-during-begin"};
    size_t ran = 0;
    for (size_t i = 0; i < run.results.size(); ++i) {
        const auto& r = run.results[i];
        EXPECT_EQ(told[i], r.name);
        if (quiet.count(r.name)) {
            EXPECT_EQ(r.status, host::CheckStatus::Passed) << r.name << ": " << r.reason;
            continue;
        }
        EXPECT_EQ(r.status, host::CheckStatus::Failed) << r.name << ": " << r.reason;
        EXPECT_FALSE(r.hung) << r.name;
        if (ran < 3) {
            EXPECT_EQ(r.reason.find("not run"), std::string::npos) << r.name << ": " << r.reason;
            ++ran;
            continue;
        }
        EXPECT_EQ(r.reason.rfind("not run: types, switch and concurrent each ended at the same stall", 0), 0u)
            << r.name << ": " << r.reason;
        EXPECT_NE(r.reason.find("(no METransformHaveOutput read, no sample came out)"), std::string::npos)
            << r.name << ": " << r.reason;
    }
}

TEST(Check, ScenarioNamesAreValidated) {
    std::string error;
    EXPECT_TRUE(host::ValidateScenarioNames({"types", "release"}, &error));
    EXPECT_FALSE(host::ValidateScenarioNames({"types", "typo"}, &error));
    EXPECT_NE(error.find("\"typo\""), std::string::npos) << error;
}

}  // namespace
