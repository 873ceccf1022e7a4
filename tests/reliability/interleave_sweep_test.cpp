// Interleaving sweep: one streaming session (initialize on a camera with a custom stream, begin
// streaming, start every stream, stream, switch a format, stream, end streaming, shut down) runs
// once to count the platform calls the module makes after initialization, then once for every k
// with something happening at the k-th call:
//   - Shutdown: another thread shuts the transform down right then (and the pipeline answers no
//     change from then on);
//   - Refusal: the pipeline refuses the next input-stream change it answers.
// Every run is a child process with a deadline. It passes when every call returns (a hang is
// killed at the deadline), with S_OK or MF_E_SHUTDOWN after a Shutdown, and with the refusal
// only on the change it hit, whose retry then works; when no sample comes out twice and none
// that a running stream accepted goes missing before anything changed; and when no platform
// object, kernel event or module object is left.
//
// InitializeTransform is not swept: by contract it runs before any other call and takes no lock.
// One point replays with DMFT_INTERLEAVE_ONLY=mode,k (mode: shutdown or refusal).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "module/dllmain.h"
#include "platform/testing.h"
#include "reliability/child_runs.h"
#include "support/fake_device_source.h"
#include "support/pipeline.h"

namespace dmfttest {
namespace {

namespace pt = platform::testing;

constexpr HRESULT kRefused = static_cast<HRESULT>(0x80070015);  // HRESULT_FROM_WIN32(ERROR_NOT_READY)

enum class Mode { None, Shutdown, Refusal };

const char* ModeName(Mode m) { return m == Mode::Shutdown ? "shutdown" : m == Mode::Refusal ? "refusal" : "none"; }

struct Outcome {
    uint64_t calls = 0;
    bool fired = false;
    unsigned unexpected = 0;  // results that the event at k does not explain
    std::string firstUnexpected = "-";
    unsigned refusals = 0;      // changes that returned the pipeline's refusal
    unsigned duplicates = 0;    // samples handed out twice
    unsigned losses = 0;        // samples accepted into a running stream that did not come out
    long liveObjects = 0;
    long liveEvents = 0;
    HRESULT canUnload = S_OK;

    std::string Encode() const {
        std::ostringstream os;
        os << calls << ' ' << fired << ' ' << unexpected << ' ' << refusals << ' ' << duplicates << ' ' << losses
           << ' ' << liveObjects << ' ' << liveEvents << ' ' << static_cast<unsigned>(canUnload) << ' '
           << firstUnexpected << '\n';
        return os.str();
    }
    static std::optional<Outcome> Decode(const std::string& line) {
        std::istringstream is(line);
        Outcome o;
        unsigned canUnload = 0;
        if (!(is >> o.calls >> o.fired >> o.unexpected >> o.refusals >> o.duplicates >> o.losses >> o.liveObjects >>
              o.liveEvents >> canUnload))
            return std::nullopt;
        o.canUnload = static_cast<HRESULT>(canUnload);
        std::getline(is >> std::ws, o.firstUnexpected);
        return o;
    }
};

// Output 0 (fed by 0) offers two types, output 1 (fed by 1) one; stream 2 is custom. The custom
// stream comes first, so that Shutdown meets its step before it releases the other streams'
// source, which is slow in the Shutdown runs to widen that window.
std::vector<StreamSpec> Camera() {
    return {
        {2, kCategoryCustom, {Mjpg(320, 240, 30)}},
        {0, kCategoryPreview, {Nv12(640, 480, 30), Mjpg(1280, 720, 30)}},
        {1, kCategoryCapture, {Nv12(1920, 1080, 30)}},
    };
}

class Session {
public:
    Session(Mode mode, uint64_t k) : mode_(mode), k_(k) {}

    Outcome Run() {
        {
            pt::ScopedFaultSuspend suspend;
            camera_ = FakeDeviceSource::Make(Camera());
            camera_->SetInputStreamIds({});
            pipeline_ = std::make_unique<Pipeline>();
            pipeline_->ShutdownOnDestroy(false);
            if (!Expect("create", pipeline_->Create()) ||
                !Expect("initialize", pipeline_->Initialize(static_cast<IKsControl*>(camera_.Get())))) {
                return Finish();
            }
            transform_ = pipeline_->Transform();
        }
        if (mode_ == Mode::Shutdown) camera_->SetReleaseDelay(std::chrono::milliseconds(3));
        pt::ResetFallibleCallCount();
        if (mode_ != Mode::None) pt::SetCallHook(k_, [this] { Fire(); });
        Drive();
        pt::SetCallHook(0, nullptr);
        outcome_.calls = pt::FallibleCallCount();
        return Finish();
    }

private:
    // At the k-th call, on whichever thread makes it (it may hold the transform's locks).
    void Fire() {
        fired_ = true;
        if (mode_ == Mode::Refusal) {
            pipeline_->SetNextAnswerStatus(kRefused);
            return;
        }
        // A pipeline that shuts the transform down answers no further change: every wait must
        // end through Shutdown itself.
        pipeline_->SetAutoAnswer(false);
        ComPtr<IMFShutdown> shutdown;
        transform_->QueryInterface(IID_IMFShutdown, shutdown.ReleaseAndGetVoidAddressOf());
        auto done = std::make_shared<std::atomic<bool>>(false);
        shutter_ = std::thread([shutdown, done] {
            shutdown->Shutdown();
            *done = true;
        });
        // A moment for Shutdown to get as far as the locks this thread may hold allow.
        for (int i = 0; i < 20 && !*done; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }

    bool Expect(const char* step, HRESULT hr, bool isChange = false) {
        if (SUCCEEDED(hr)) return true;
        if (fired_ && mode_ == Mode::Shutdown && hr == MF_E_SHUTDOWN) return false;
        if (fired_ && mode_ == Mode::Refusal && isChange && hr == kRefused && outcome_.refusals == 0) {
            ++outcome_.refusals;
            return false;
        }
        if (outcome_.unexpected++ == 0) {
            char text[96];
            std::snprintf(text, sizeof text, "%s: %08X", step, static_cast<unsigned>(hr));
            outcome_.firstUnexpected = text;
        }
        return false;
    }

    // A streaming message returns before the custom stream's steps are answered; the session goes
    // on once they are, so that every run makes the same calls in the same order.
    bool Streaming(const char* step, MFT_MESSAGE_TYPE message) {
        const HRESULT hr = transform_->ProcessMessage(message, 0);
        {
            pt::ScopedFaultSuspend suspend;
            pipeline_->Settle();
        }
        return Expect(step, hr);
    }

    // A refused change is retried once; the retry must work.
    void Change(const char* step, DWORD out, IMFMediaType* type, DeviceStreamState state) {
        running_[out] = false;
        HRESULT hr = transform_->SetOutputStreamState(out, type, state, 0);
        if (!Expect(step, hr, true) && hr == kRefused) {
            hr = transform_->SetOutputStreamState(out, type, state, 0);
            Expect(step, hr);
        }
        running_[out] = SUCCEEDED(hr) && state == DeviceStreamState_Run;
    }

    // A sample accepted into a running stream must come out at the next pull, unless a Shutdown
    // may have run in between; a refused change keeps the stream running, so it counts.
    bool Undisturbed() const { return mode_ != Mode::Shutdown || !fired_; }

    void Frames(const char* step, unsigned count) {
        for (unsigned f = 0; f < count; ++f) {
            std::vector<std::optional<LONGLONG>> expected(outputs_);
            for (DWORD input = 0; input < 3; ++input) {
                ComPtr<IMFSample> sample;
                {
                    pt::ScopedFaultSuspend suspend;
                    sample = MakeSample(++time_);
                }
                const bool before = Undisturbed();
                const HRESULT hr = transform_->ProcessInput(input, sample.Detach(), 0);
                Expect(step, hr);
                if (SUCCEEDED(hr) && input < outputs_ && running_[input] && streaming_ && before && Undisturbed())
                    expected[input] = time_;
            }
            for (DWORD out = 0; out < outputs_; ++out) {
                const bool before = Undisturbed();
                MFT_OUTPUT_DATA_BUFFER buffer{out, nullptr, 0, nullptr};
                DWORD status = 0;
                Expect(step, transform_->ProcessOutput(0, 1, &buffer, &status));
                LONGLONG time = -1;
                if (buffer.pSample) {
                    buffer.pSample->GetSampleTime(&time);
                    if (!seen_.insert(time).second) ++outcome_.duplicates;
                    buffer.pSample->Release();
                }
                if (buffer.pEvents) buffer.pEvents->Release();
                if (expected[out] && before && Undisturbed() && time != *expected[out]) ++outcome_.losses;
            }
        }
    }

    void Drive() {
        DWORD inputs = 0;
        if (!Expect("enumerate", transform_->GetStreamCount(&inputs, &outputs_))) return;
        running_.assign(outputs_, false);
        std::vector<std::vector<ComPtr<IMFMediaType>>> types(outputs_);
        for (DWORD out = 0; out < outputs_; ++out) {
            for (DWORD i = 0;; ++i) {
                ComPtr<IMFMediaType> type;
                const HRESULT hr = transform_->GetOutputAvailableType(out, i, type.GetAddressOf());
                if (hr == MF_E_NO_MORE_TYPES) break;
                if (!Expect("enumerate", hr)) return;
                types[out].push_back(type);
            }
        }
        streaming_ = Streaming("begin streaming", MFT_MESSAGE_NOTIFY_BEGIN_STREAMING);
        for (DWORD out = 0; out < outputs_; ++out) Change("start streams", out, types[out][0].Get(), DeviceStreamState_Run);
        Frames("stream", 2);
        Change("switch format", 0, types[0][1].Get(), DeviceStreamState_Run);
        Frames("stream after the switch", 2);
        for (DWORD out = 0; out < outputs_; ++out) Change("stop streams", out, nullptr, DeviceStreamState_Stop);
        Streaming("end streaming", MFT_MESSAGE_NOTIFY_END_STREAMING);
        streaming_ = false;

        ComPtr<IMFShutdown> shutdown;
        Expect("shutdown", transform_->QueryInterface(IID_IMFShutdown, shutdown.ReleaseAndGetVoidAddressOf()));
        if (shutdown) {
            // A second Shutdown reports that the queue is shut down already.
            const HRESULT hr = shutdown->Shutdown();
            if (!(fired_ && mode_ == Mode::Shutdown && hr == MF_E_SHUTDOWN)) Expect("shutdown", hr);
        }
    }

    Outcome Finish() {
        pt::ScopedFaultSuspend suspend;
        if (shutter_.joinable()) shutter_.join();
        if (camera_) camera_->SetReleaseDelay(std::chrono::milliseconds(0));
        outcome_.fired = fired_;
        transform_ = nullptr;
        pipeline_.reset();
        camera_ = nullptr;
        outcome_.liveObjects = pt::LiveObjectsTotal();
        outcome_.liveEvents = pt::LiveKernelEvents();
        outcome_.canUnload = DllCanUnloadNow();
        return outcome_;
    }

    const Mode mode_;
    const uint64_t k_;
    std::atomic<bool> fired_{false};
    std::thread shutter_;
    ComPtr<FakeDeviceSource> camera_;
    std::unique_ptr<Pipeline> pipeline_;
    IMFDeviceTransform* transform_ = nullptr;  // the pipeline's
    DWORD outputs_ = 0;
    std::vector<bool> running_;
    bool streaming_ = false;
    LONGLONG time_ = 0;
    std::set<LONGLONG> seen_;
    Outcome outcome_;
};

struct Point {
    Mode mode;
    uint64_t k;
};

unsigned EnvUnsigned(const char* name, unsigned fallback) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}

std::string Verdict(const ChildRun& run, const std::optional<Outcome>& o, Mode mode) {
    if (run.hung) return "hung";
    if (!run.exitedCleanly || !o) return "crashed";
    if (o->unexpected) return "unexpected result (" + o->firstUnexpected + ")";
    if (o->liveObjects || o->liveEvents || o->canUnload != S_OK) return "leaked";
    if (o->duplicates) return "sample handed out twice";
    if (o->losses) return "sample lost";
    if (mode == Mode::Refusal && o->fired && o->refusals > 1) return "more than one refusal";
    return "";
}

TEST(InterleavingSweep, ShutdownOrARefusalAtAnyCallEndsEveryCallAndLosesNothing) {
    const auto started = std::chrono::steady_clock::now();
    ChildRunner runner(std::max(1u, EnvUnsigned("DMFT_SWEEP_JOBS", 2)),
                       std::chrono::milliseconds(EnvUnsigned("DMFT_SWEEP_DEADLINE_MS", 10000)));
    auto runPoints = [&](const std::vector<Point>& points) {
        return runner.RunAll(points.size(), [&](size_t i) { return Session(points[i].mode, points[i].k).Run().Encode(); });
    };

    const auto baseline = runPoints({{Mode::None, 0}, {Mode::None, 0}});
    ASSERT_EQ(baseline.size(), 2u);
    std::vector<uint64_t> counts;
    for (const ChildRun& b : baseline) {
        const std::optional<Outcome> o = Outcome::Decode(b.output);
        ASSERT_EQ("", Verdict(b, o, Mode::None)) << b.log;
        counts.push_back(o->calls);
    }
    const uint64_t n = counts[0];
    ASSERT_GT(n, 0u);
    EXPECT_EQ(counts[1], n) << "the session's platform calls are not reproducible";

    std::vector<Point> points;
    if (const char* only = std::getenv("DMFT_INTERLEAVE_ONLY")) {
        const char* comma = std::strchr(only, ',');
        const Mode mode = std::strncmp(only, "refusal", 7) == 0 ? Mode::Refusal : Mode::Shutdown;
        points.push_back({mode, comma ? std::strtoull(comma + 1, nullptr, 10) : 1});
    } else {
        for (Mode mode : {Mode::Shutdown, Mode::Refusal})
            for (uint64_t k = 1; k <= n; ++k) points.push_back({mode, k});
    }
    const auto runs = runPoints(points);

    std::map<std::string, unsigned> tally;
    std::vector<std::string> failures;
    for (const ChildRun& run : runs) {
        const Point& p = points[run.index];
        const std::optional<Outcome> o = Outcome::Decode(run.output);
        const std::string verdict = Verdict(run, o, p.mode);
        ++tally[std::string(ModeName(p.mode)) + ": " + (verdict.empty() ? "passed" : verdict)];
        if (p.mode == Mode::Refusal && o && o->refusals) ++tally["refusal: a change was refused and retried"];
        if (!verdict.empty() && failures.size() < 5) {
            failures.push_back(std::string(ModeName(p.mode)) + " at k=" + std::to_string(p.k) + ": " + verdict +
                               " (replay: DMFT_INTERLEAVE_ONLY=" + ModeName(p.mode) + "," + std::to_string(p.k) + ")\n" +
                               run.log.substr(0, 2000));
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("\ninterleaving sweep: %llu platform calls after initialization; %zu runs in %.1f s\n",
                static_cast<unsigned long long>(n), runs.size(), seconds);
    for (const auto& [name, count] : tally) std::printf("  %-52s %u\n", name.c_str(), count);
    for (const std::string& f : failures) std::printf("  FAILED %s\n", f.c_str());
    std::fflush(stdout);
    EXPECT_TRUE(failures.empty());
}

}  // namespace
}  // namespace dmfttest
