/*
 * Drives a camera transform through a fixed list of scenarios and turns what happened into a
 * result table, JSON or JUnit XML. RunCheck walks the list in order, gives each chosen scenario a
 * fresh Step to fill with problems and notes, and Finalize condenses that Step into a CheckResult.
 * The scenarios share WithPipeline, which builds, finishes and reads the report of a pipeline; the
 * one that releases without Shutdown drives the transform itself, with a polling thread and a
 * detached worker. Once a scenario hangs, the remaining chosen ones are listed but not run.
 * RunCheck skips over unknown scenario names silently, so ValidateScenarioNames has to be called
 * first to catch them.
 */
#include "host/check.h"

#include <algorithm>
#include <future>
#include <iomanip>
#include <map>
#include <mutex>
#include <ostream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/controls.h"
#include "host/mftext.h"
#include "host/os.h"
#include "host/report.h"
#include "host/virtual_camera.h"

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kCycles = 3;
// Caps two lists: the problems a PollingPump keeps and the violations that Finalize spells out in
// a reason.
constexpr size_t kReasonDetails = 3;

// Holds references only, to the arguments of RunCheck, so it is valid just while RunCheck runs. A
// thread that may outlive its scenario has to copy what it needs, as the one in
// ReleaseWithoutShutdown does.
struct Context {
    const CheckOptions& options;
    const PipelineConfig& base;
};

// One scenario while it runs: its own findings, and the driver's report of the run.
struct Step {
    // One entry is enough for Finalize to mark the scenario failed, even if it was also marked
    // skipped.
    std::vector<std::string> problems;
    // What was covered; notes are shown with the result but do not influence its status.
    std::vector<std::string> notes;
    // Set to the reason when the profile gives the scenario nothing to do. It counts only if no
    // problem, setup error, hang or violation was found.
    std::optional<std::string> skipped;
    Report report;
    // Stops RunCheck from starting further scenarios.
    bool hung = false;
};

// Puts the number before the right word form: 1 gives "1 type", 0 and 2 give "0 types" and "2
// types". Words whose plural is not formed with a plain s pass it as the third argument, as in "2
// switches".
std::string Count(uint64_t n, const char* one, const char* many = nullptr) {
    return std::to_string(n) + " " + (n == 1 ? one : many ? many : std::string(one) + "s");
}

template <class Body>
void WithPipeline(const Context& c, Step& s, Body body) {
    Pipeline p(c.base);
    if (SUCCEEDED(p.Start())) body(p);
    p.Finish();
    s.report = p.TakeReport();
    s.hung = s.report.hung;
}

// The camera streams that feed the outputs, in output order, followed by the custom streams unless
// the caller leaves them out.
std::vector<DWORD> Inputs(const Pipeline& p, bool withCustoms = true) {
    std::vector<DWORD> ids;
    for (const auto& o : p.Outputs()) ids.push_back(o.input);
    if (withCustoms)
        for (DWORD c : p.CustomInputs()) ids.push_back(c);
    return ids;
}

// Custom streams start with streaming; they hold back until a step gives them frames.
void Begin(Pipeline& p) {
    for (DWORD c : p.CustomInputs()) p.SetQuota(c, 0);
    p.BeginStreaming();
}

// Lets each input deliver `frames` into its running stream, then waits until all came out.
void Stream(Pipeline& p, const std::vector<DWORD>& inputs, const Context& c, bool drain = true) {
    for (DWORD in : inputs) p.SetQuota(in, c.options.frames);
    // Custom streams run as long as streaming does, so they get frames too when the caller names
    // just one input, as EveryType does. The search keeps a custom stream that is already in the
    // list from being given its quota twice.
    for (DWORD in : p.CustomInputs())
        if (std::find(inputs.begin(), inputs.end(), in) == inputs.end()) p.SetQuota(in, c.options.frames);
    p.WaitForQuotas(c.options.stallTimeout);
    // Without the drain, frames may still be inside the transform on return, which is the state
    // FlushWhileStreaming wants.
    if (drain) p.WaitForDrain(c.options.stallTimeout);
}

// Starts each output on its first type and goes on after a failure, so one bad stream does not
// keep the others from running. The empty check comes first because index 0 would name no type
// there. True only if all of them started.
bool StartAll(Pipeline& p) {
    bool all = true;
    for (const auto& o : p.Outputs())
        if (o.types.empty() || FAILED(p.SetOutputState(o.id, 0, DeviceStreamState_Run))) all = false;
    return all;
}

// Index -1 stands for no type, which goes with the Stop state.
void StopAll(Pipeline& p) {
    for (const auto& o : p.Outputs()) p.SetOutputState(o.id, -1, DeviceStreamState_Stop);
}

// ---- Scenarios ----------------------------------------------------------------------------------

void EveryType(const Context& c, Step& s) {
    // types counts only the types that started, so a refused type lowers the number in the note.
    // The loop gives up on further types once the pipeline is broken.
    size_t types = 0, outputs = 0;
    WithPipeline(c, s, [&](Pipeline& p) {
        Begin(p);
        for (const auto& o : p.Outputs()) {
            ++outputs;
            for (int i = 0; i < int(o.types.size()) && !p.Broken(); ++i) {
                if (FAILED(p.SetOutputState(o.id, i, DeviceStreamState_Run))) continue;
                Stream(p, {o.input}, c);
                p.SetOutputState(o.id, -1, DeviceStreamState_Stop);
                ++types;
            }
        }
        p.EndStreaming();
    });
    s.notes.push_back(Count(types, "type") + " started, streamed and stopped on " + Count(outputs, "output stream"));
}

// Visits each ordered pair (a, b) of a stream's types. With three types the stream starts on 0 and
// goes 0 to 1, back to 0, 0 to 2, on to 1, 1 to 0, back to 1, 1 to 2, 2 to 0, back to 2, 2 to 1.
// That counts 6 pairs; the 4 moves that only bring the stream to the next a also carry frames but
// are not counted.
void SwitchFormats(const Context& c, Step& s) {
    size_t pairs = 0, streams = 0;
    WithPipeline(c, s, [&](Pipeline& p) {
        Begin(p);
        for (const auto& o : p.Outputs()) {
            const int n = int(o.types.size());
            if (n < 2) continue;
            ++streams;
            if (FAILED(p.SetOutputState(o.id, 0, DeviceStreamState_Run))) continue;
            Stream(p, {o.input}, c);
            // The type the stream is running on now. It changes only after a successful switch, so
            // a refused one leaves it on the type still in use and the next round starts from
            // there.
            int current = 0;
            for (int a = 0; a < n && !p.Broken(); ++a) {
                for (int b = 0; b < n && !p.Broken(); ++b) {
                    if (a == b) continue;
                    // Every ordered pair once, without stopping in between.
                    if (current != a) {
                        if (FAILED(p.SetOutputState(o.id, a, DeviceStreamState_Run))) continue;
                        Stream(p, {o.input}, c);
                    }
                    // Holds on both ways here: either the stream was on a already or the switch
                    // above succeeded. If the switch to b then fails, current rightly stays at a.
                    current = a;
                    if (FAILED(p.SetOutputState(o.id, b, DeviceStreamState_Run))) continue;
                    current = b;
                    Stream(p, {o.input}, c);
                    ++pairs;
                }
            }
            p.SetOutputState(o.id, -1, DeviceStreamState_Stop);
        }
        p.EndStreaming();
    });
    // After a setup error the body did not run, so zero streams says nothing about the profile and
    // must not count as a reason to skip.
    if (streams == 0 && s.report.setupError.empty()) s.skipped = "no output stream offers two types";
    s.notes.push_back(Count(pairs, "switch", "switches") + " between pairs of types on " +
                      Count(streams, "output stream") + ", while running");
}

void Concurrent(const Context& c, Step& s) {
    size_t outputs = 0;
    WithPipeline(c, s, [&](Pipeline& p) {
        Begin(p);
        outputs = p.Outputs().size();
        StartAll(p);
        Stream(p, Inputs(p), c);
        StopAll(p);
        p.EndStreaming();
    });
    s.notes.push_back(Count(outputs, "output stream") + " at once");
}

// Begin and EndStreaming stand outside the loop, so the output streams are restarted within one
// streaming session. StreamingCycles has them inside and restarts the session too.
void StartStopCycles(const Context& c, Step& s) {
    WithPipeline(c, s, [&](Pipeline& p) {
        Begin(p);
        for (unsigned i = 0; i < kCycles && !p.Broken(); ++i) {
            StartAll(p);
            Stream(p, Inputs(p), c);
            StopAll(p);
        }
        p.EndStreaming();
    });
    s.notes.push_back(std::to_string(kCycles) + " cycles of starting and stopping every output stream");
}

void StreamingCycles(const Context& c, Step& s) {
    size_t customs = 0;
    WithPipeline(c, s, [&](Pipeline& p) {
        customs = p.CustomInputs().size();
        for (unsigned i = 0; i < kCycles && !p.Broken(); ++i) {
            // Begin also sets the custom streams' quotas back to 0, so in each cycle they wait for
            // Stream just as in the first.
            Begin(p);
            StartAll(p);
            Stream(p, Inputs(p), c);
            StopAll(p);
            p.EndStreaming();
        }
    });
    s.notes.push_back(std::to_string(kCycles) + " cycles of begin streaming, run, end streaming, " +
                      (customs ? "with " + Count(customs, "custom stream") : std::string("the profile has no custom stream")));
}

// Each flush comes between two rounds of frames: the first leaves frames in flight, the second,
// which waits for the drain, shows that the streams still deliver afterwards. With two outputs and
// no failure this makes 3 flushes, one for each output and one for all.
void FlushWhileStreaming(const Context& c, Step& s) {
    size_t flushes = 0;
    WithPipeline(c, s, [&](Pipeline& p) {
        Begin(p);
        StartAll(p);
        const auto inputs = Inputs(p);
        for (const auto& o : p.Outputs()) {
            // Flushed as soon as the frames are in: some are still queued in the transform.
            Stream(p, inputs, c, false);
            if (SUCCEEDED(p.FlushOutput(o.id))) ++flushes;
            Stream(p, inputs, c);
        }
        Stream(p, inputs, c, false);
        if (SUCCEEDED(p.FlushAll())) ++flushes;
        Stream(p, inputs, c);
        StopAll(p);
        p.EndStreaming();
    });
    s.notes.push_back(Count(flushes, "flush", "flushes") + " while streaming (each output stream, then all)");
}

// What is wrong with one request's way to the camera and back, or nothing.
std::optional<std::string> ExchangeProblem(const ControlExchange& x, const ControlSpec& control,
                                           std::optional<DWORD> expectedStream) {
    // The checks run from the coarsest to the finest and the first that fails gives the text.
    // Later ones rely on earlier ones: received[0] may be read only because the size was found to
    // be exactly 1.
    if (!x.failure.empty()) return x.failure;
    if (FAILED(x.hr)) return "returned " + HrText(x.hr);
    if (x.received.size() != 1)
        return "the camera received " + std::to_string(x.received.size()) + " requests instead of one";
    const KsRequest& r = x.received[0];
    const ULONG flags = x.set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET;
    if (!IsEqualGUID(r.set, control.set) || r.id != control.id || r.flags != flags)
        return "the camera received another request (set " + GuidText(r.set) + ", id " + std::to_string(r.id) +
               ", flags " + std::to_string(r.flags) + ")";
    // Two empty values compare equal, so a request sent through the transform itself passes when
    // the camera saw it at the filter.
    if (r.stream != expectedStream) {
        auto where = [](std::optional<DWORD> stream) {
            return stream ? "stream " + std::to_string(*stream) : std::string("filter");
        };
        return "the request reached the camera's " + where(r.stream) + ", not its " + where(expectedStream);
    }
    // Only a get is judged by its answer here; for a set, ControlRoundTrip compares the value the
    // camera holds. An empty deviceValue differs from any number, so it ends up as a problem with
    // "?" in the text.
    if (!x.set && (x.bytesReturned != sizeof(LONG) || x.value != x.deviceValue))
        return "answered " + std::to_string(x.value) + " in " + std::to_string(x.bytesReturned) +
               " bytes; the camera holds " + (x.deviceValue ? std::to_string(*x.deviceValue) : std::string("?"));
    return std::nullopt;
}

// One get, set, get through one path; findings go to the step.
void ControlRoundTrip(Pipeline& p, const ControlSpec& control, std::optional<DWORD> output, Step& s) {
    const std::string path = output ? "output stream " + std::to_string(*output) : std::string("the transform");
    // A request on an output must arrive at the camera stream that feeds it, whose identifier is
    // the output's input and not the output's own.
    std::optional<DWORD> expectedStream;  // the filter, for a request on the transform
    if (output && p.FindOutput(*output)) expectedStream = p.FindOutput(*output)->input;
    // Without a value this sends a get, with one a set. A problem is recorded here, so callers
    // merely stop on an empty result and add nothing of their own.
    auto exchange = [&](std::optional<LONG> value) -> std::optional<ControlExchange> {
        ControlExchange x = SendControl(p, control, value, output);
        if (auto problem = ExchangeProblem(x, control, expectedStream)) {
            s.problems.push_back(std::string(value ? "set " : "get ") + control.name + " through " + path + ": " +
                                 *problem);
            return std::nullopt;
        }
        return x;
    };
    const auto before = exchange(std::nullopt);
    if (!before) return;
    // Picks a value that differs from the current one, so a set that had no effect shows up. With
    // a range of 0 to 10, 4 becomes 5 and 10 wraps to 0; only a control whose min equals its max
    // gets the same value again. The old value is not restored, so the next trip starts from the
    // one left here.
    const LONG target = before->value < control.max ? before->value + 1 : control.min;
    const auto set = exchange(target);
    if (!set) return;
    if (set->deviceValue != target) {
        s.problems.push_back("set " + control.name + " = " + std::to_string(target) + " through " + path +
                             ": the camera holds " + (set->deviceValue ? std::to_string(*set->deviceValue) : "?"));
        return;
    }
    const auto after = exchange(std::nullopt);
    if (after && after->value != target)
        s.problems.push_back("get " + control.name + " through " + path + " after setting " + std::to_string(target) +
                             ": " + std::to_string(after->value));
}

void ControlRoundTrips(const Context& c, Step& s) {
    if (c.base.profile.controls.empty()) {
        s.skipped = "the profile declares no camera control";
        return;
    }
    // Counts attempts, whether or not they succeeded: 2 controls and 3 outputs give 2 * (1 + 3) =
    // 8.
    size_t trips = 0;
    WithPipeline(c, s, [&](Pipeline& p) {
        Begin(p);
        StartAll(p);
        const auto inputs = Inputs(p);
        // The requests go out while the streams deliver.
        for (DWORD in : inputs) p.SetQuota(in, c.options.frames);
        for (const auto& control : c.base.profile.controls) {
            ControlRoundTrip(p, control, std::nullopt, s);
            ++trips;
            for (const auto& o : p.Outputs()) {
                ControlRoundTrip(p, control, o.id, s);
                ++trips;
            }
        }
        // Waits for the frames released before the requests, so the streams are stopped only once
        // those have passed or the timeout has run out.
        p.WaitForQuotas(c.options.stallTimeout);
        p.WaitForDrain(c.options.stallTimeout);
        StopAll(p);
        p.EndStreaming();
    });
    s.notes.push_back(Count(trips, "get-set-get round trip") + " of " + Count(c.base.profile.controls.size(), "control") +
                      " through the transform and each output stream, while streaming");
}

void ShutdownWhileStreaming(const Context& c, Step& s) {
    uint64_t framesOut = 0;
    WithPipeline(c, s, [&](Pipeline& p) {
        Begin(p);
        StartAll(p);
        // A quota that cannot run out in practice, so the streams are still delivering when the
        // shutdown comes.
        for (DWORD in : Inputs(p)) p.SetQuota(in, UINT64_MAX);
        // A total over all outputs: 30 frames and 2 outputs wait for 60. The lower bound of 1
        // keeps the goal above zero when there is no output. Passing the deadline is no problem by
        // itself here; the note tells how many frames came out.
        const uint64_t want = c.options.frames * std::max<size_t>(1, p.Outputs().size());
        const auto deadline = Clock::now() + c.options.stallTimeout;
        while (p.CurrentProgress().framesOut < want && Clock::now() < deadline && !p.Broken())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        framesOut = p.CurrentProgress().framesOut;
        // There is no StopAll or EndStreaming before this, since the point is to shut down with
        // the streams running.
        p.ShutdownWhileStreaming();
    });
    s.notes.push_back("shut down after " + std::to_string(framesOut) +
                      " frames, every stream running and delivering, then released");
}

// Without Shutdown, a thread blocked in GetEvent would never leave the transform, so this run has
// a pipeline of its own: events are polled on a pump thread that ends before the release.
class PollingPump {
public:
    // Takes plain pointers and no references, so both objects must outlive the pump. The thread
    // starts in the constructor's body, when the mutex and the other members it uses are already
    // built.
    PollingPump(IMFDeviceTransform* transform, VirtualCamera* camera) : transform_(transform), camera_(camera) {
        thread_ = std::thread([this] { Loop(); });
    }
    ~PollingPump() { Stop(); }
    // May be called twice, as StreamForRelease does by hand before the destructor does it again:
    // joinable is false the second time. A loop that ended early on an error still has to be
    // joined here.
    void Stop() {
        quit_ = true;
        if (thread_.joinable()) thread_.join();
    }
    uint64_t SamplesOut() const { return out_.load(); }
    void SetOutputs(std::vector<DWORD> outputs) {
        std::lock_guard lock(mutex_);
        outputs_ = std::move(outputs);
    }
    std::vector<std::string> Problems() const {
        std::lock_guard lock(mutex_);
        return problems_;
    }

private:
    // Keeps the first few texts and drops the rest, so an error that repeats with each event
    // cannot grow the list without end.
    void Problem(std::string text) {
        std::lock_guard lock(mutex_);
        if (problems_.size() < kReasonDetails) problems_.push_back(std::move(text));
    }
    void Loop() {
        ComPtr<IMFMediaEventGenerator> generator;
        // This reference lives as long as the loop, so after Stop the pump holds none that would
        // disturb the release being tested.
        HRESULT hr = transform_->QueryInterface(IID_IMFMediaEventGenerator, generator.ReleaseAndGetVoidAddressOf());
        if (FAILED(hr)) return Problem("the transform does not expose IMFMediaEventGenerator (" + HrText(hr) + ")");
        while (!quit_) {
            ComPtr<IMFMediaEvent> event;
            hr = generator->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.ReleaseAndGetAddressOf());
            // The short sleep keeps an empty queue from using up a processor, and quit_ is looked
            // at again right after it. Events still queued when quit_ is set are not handled.
            if (hr == MF_E_NO_EVENTS_AVAILABLE) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (FAILED(hr)) return Problem("GetEvent returned " + HrText(hr));
            MediaEventType type = MEUnknown;
            event->GetType(&type);
            // The pipeline's half of a stream change: ask the transform which type and state it
            // wants for the input, apply both to the camera stream with the same identifier, then
            // answer through SetInputStreamState. The camera goes first because its result travels
            // in the answer's last argument. The answer is sent even when the camera refused, so
            // that the transform learns of it.
            if (type == METransformInputStreamStateChanged) {
                UINT32 id = 0;
                if (FAILED(event->GetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, &id))) {
                    Problem("METransformInputStreamStateChanged without a stream identifier");
                    continue;
                }
                DeviceStreamState state = DeviceStreamState_Stop;
                ComPtr<IMFMediaType> preferred;
                hr = transform_->GetInputStreamPreferredState(id, &state, preferred.ReleaseAndGetAddressOf());
                if (FAILED(hr)) {
                    Problem("GetInputStreamPreferredState(" + std::to_string(id) + ") returned " + HrText(hr));
                    continue;
                }
                const HRESULT applied = camera_->SetOutputStreamState(id, preferred.Get(), state, 0);
                hr = transform_->SetInputStreamState(id, preferred.Get(), state, DWORD(applied));
                if (FAILED(applied) || FAILED(hr))
                    Problem("the answer to the change of input " + std::to_string(id) + " failed: " +
                            HrText(FAILED(applied) ? applied : hr));
            } else if (type == METransformHaveOutput) {
                // One ProcessOutput call covers all outputs, each entry with a null sample for the
                // transform to fill in. The identifiers are copied under the lock, so the lock is
                // not held during the call.
                std::vector<MFT_OUTPUT_DATA_BUFFER> buffers;
                {
                    std::lock_guard lock(mutex_);
                    for (DWORD id : outputs_) buffers.push_back(MFT_OUTPUT_DATA_BUFFER{id, nullptr, 0, nullptr});
                }
                DWORD status = 0;
                // With no outputs set the call is left out, as there would be no buffer array to
                // pass.
                hr = buffers.empty() ? S_OK : transform_->ProcessOutput(0, DWORD(buffers.size()), buffers.data(), &status);
                if (FAILED(hr)) Problem("ProcessOutput returned " + HrText(hr));
                // The caller owns what comes back in the entries, so events and samples are
                // released even when the call failed. An entry without a sample is normal and is
                // not counted.
                for (auto& b : buffers) {
                    if (b.pEvents) b.pEvents->Release();
                    if (b.pSample) {
                        b.pSample->Release();
                        ++out_;
                    }
                }
            } else if (type == MEError) {
                HRESULT status = S_OK;
                event->GetStatus(&status);
                Problem("MEError with status " + HrText(status));
            }
        }
    }

    // Neither pointer is owned; StreamForRelease keeps both objects alive until the thread has
    // been joined.
    IMFDeviceTransform* transform_;
    VirtualCamera* camera_;
    std::atomic<bool> quit_{false};
    // Samples of all outputs together, counted on the pump thread and read by the thread that
    // waits for enough of them.
    std::atomic<uint64_t> out_{0};
    mutable std::mutex mutex_;  // guards outputs_ and problems_
    std::vector<DWORD> outputs_;
    std::vector<std::string> problems_;
    std::thread thread_;
};

// Initialize, stream every output stream on its first type, stop, end streaming: the transform
// as the pipeline leaves it before a release without Shutdown. Any thread but the pump's.
std::vector<std::string> StreamForRelease(IMFDeviceTransform* t, VirtualCamera* camera, IMFAttributes* attributes,
                                          uint64_t frames, std::chrono::milliseconds stall, std::atomic<bool>* enough,
                                          std::string* covered) {
    std::vector<std::string> problems;
    // Records a failed call under its name and passes on whether it succeeded, so a step can be
    // checked and reported in one expression.
    auto call = [&](const std::string& what, HRESULT hr) {
        if (FAILED(hr)) problems.push_back(what + " returned " + HrText(hr));
        return SUCCEEDED(hr);
    };
    if (!call("InitializeTransform", t->InitializeTransform(attributes))) return problems;
    DWORD inputs = 0, outputs = 0;
    if (!call("GetStreamCount", t->GetStreamCount(&inputs, &outputs))) return problems;
    std::vector<DWORD> ids(outputs), inputIds(inputs);
    if (!call("GetStreamIDs", t->GetStreamIDs(inputs, inputIds.data(), outputs, ids.data()))) return problems;

    // The pump has to run before streaming begins: a change of an output can make the transform
    // ask for a change of an input, and only the pump answers that. The outputs are set first, so
    // that no sample event finds an empty list.
    PollingPump pump(t, camera);
    pump.SetOutputs(ids);
    if (call("ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING)",
             t->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0))) {
        std::vector<DWORD> running;
        for (DWORD id : ids) {
            ComPtr<IMFMediaType> type;
            // An output that offers no first type is left out without a problem, and is then
            // missing from running and from the wanted total.
            if (FAILED(t->GetOutputAvailableType(id, 0, type.ReleaseAndGetAddressOf()))) continue;
            if (call("SetOutputStreamState(" + std::to_string(id) + ", Run)",
                     t->SetOutputStreamState(id, type.Get(), DeviceStreamState_Run, 0)))
                running.push_back(id);
        }
        // A sum over the running streams, not a share for each: 30 frames on 2 streams wait for 60
        // samples. With nothing running it is 0 and the wait ends at once.
        const uint64_t want = frames * running.size();
        const auto deadline = Clock::now() + stall;
        while (pump.SamplesOut() < want && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        *enough = true;
        // The enough flag is already set at this point, whether the goal was met or the time ran
        // out, so the camera's sink takes back further frames while the streams are being stopped.
        if (pump.SamplesOut() < want)
            problems.push_back("only " + std::to_string(pump.SamplesOut()) + " of " + std::to_string(want) +
                               " samples came out within " + std::to_string(stall.count()) + " ms");
        for (DWORD id : running)
            call("SetOutputStreamState(" + std::to_string(id) + ", Stop)",
                 t->SetOutputStreamState(id, nullptr, DeviceStreamState_Stop, 0));
        call("ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING)", t->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0));
        *covered = Count(running.size(), "output stream") + " streamed " + Count(pump.SamplesOut(), "sample") +
                   ", stopped";
    }
    // Order matters. StopDelivery joins the camera's threads, so no frame enters the transform
    // afterwards; the pump keeps answering events until then. Its problems are read only after the
    // join, when the list can no longer change.
    camera->StopDelivery();
    pump.Stop();
    for (auto& p : pump.Problems()) problems.push_back(p);
    return problems;
}

void ReleaseWithoutShutdown(const Context& c, Step& s) {
    const PipelineConfig& base = c.base;
    // Taken before the camera and the transform exist, so the comparison at the end covers
    // everything created in between.
    const os::LiveCounts before = base.checkLiveObjects ? os::CountLiveObjects() : os::LiveCounts{};
    ComPtr<VirtualCamera> camera;
    ComPtr<IMFDeviceTransform> transform;
    HRESULT hr = VirtualCamera::Create(base.profile, camera.GetAddressOf());
    if (FAILED(hr)) {
        s.problems.push_back("creating the virtual camera failed with " + HrText(hr));
        return;
    }
    // Paced, so that the samples held below stay few.
    camera->SetPacing(1000);
    hr = base.createTransform ? base.createTransform(transform.GetAddressOf()) : E_INVALIDARG;
    if (FAILED(hr) || !transform) {
        s.problems.push_back("creating the transform failed with " + HrText(hr));
        return;
    }
    ComPtr<IMFAttributes> attributes;
    {
        os::FaultSuspend suspend;
        // The store hands the transform the camera's control interface and itself holds a
        // reference on the camera. It therefore has to be gone before the camera's references are
        // counted below.
        hr = MFCreateAttributes(attributes.GetAddressOf(), 1);
        if (SUCCEEDED(hr))
            hr = attributes->SetUnknown(MF_DEVICEMFT_CONNECTED_FILTER_KSCONTROL, static_cast<IKsControl*>(camera.Get()));
    }
    if (FAILED(hr)) {
        s.problems.push_back("building the pipeline's attribute store failed with " + HrText(hr));
        return;
    }

    // Every sample comes from the camera's pools, so what the transform keeps after its release
    // shows as samples not back home, also where the platform counts no objects.
    struct Delivered {
        std::atomic<bool> enough{false};
    };
    // Shared by the sink and the worker thread, both of which can outlast this function if the
    // transform hangs.
    auto delivered = std::make_shared<Delivered>();
    // A plain pointer, so the sink does not keep the transform alive past the release. It stays
    // valid because the sink is removed before the transform is let go, and on a hang the
    // transform is never released here.
    IMFDeviceTransform* raw = transform.Get();
    camera->SetFrameSink([raw, delivered](DWORD stream, IMFSample* sample) {
        // Once enough frames are through, the sink gives up its reference itself and returns
        // false, which halts that stream's production.
        if (delivered->enough) {
            sample->Release();
            return false;
        }
        raw->ProcessInput(stream, sample, 0);  // the camera's reference passes to the transform
        return true;
    });

    // Bounded like every call of the driver; a transform that never returns is left alone.
    auto done = std::make_shared<std::promise<std::vector<std::string>>>();
    // The worker is detached and may run on after this function has given up on it. For that
    // reason it gets copies or shared pointers of all it uses, and nothing on this stack or in the
    // Context.
    auto result = done->get_future();
    auto covered = std::make_shared<std::string>();
    std::thread([t = transform, cam = camera, a = attributes, done, covered, delivered, frames = c.options.frames,
                 stall = c.options.stallTimeout]() mutable {
        auto problems = StreamForRelease(t.Get(), cam.Get(), a.Get(), frames, stall, &delivered->enough, covered.get());
        // Let go before answering: the references counted below must be the transform's own.
        t.Reset();
        cam.Reset();
        a.Reset();
        done->set_value(std::move(problems));
    }).detach();
    // Four handshake timeouts and the stall timeout: with 5 s and 10 s the worker has 30 s before
    // the transform counts as hung.
    const auto bound = base.EffectiveHandshakeTimeout() * 4 + c.options.stallTimeout;
    if (result.wait_for(bound) != std::future_status::ready) {
        s.problems.push_back("the transform did not finish streaming within " +
                             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(bound).count()) +
                             " ms");
        s.hung = true;
        // Detach drops the pointers without calling Release, so leaving this function makes no
        // further call into a transform that is stuck. The objects stay alive for the worker that
        // may still be using them.
        transform.Detach();
        camera.Detach();
        attributes.Detach();
        return;
    }
    for (auto& p : result.get()) s.problems.push_back(p);
    // Removes the sink with its plain pointer while the transform still exists.
    camera->SetFrameSink(nullptr);

    attributes.Reset();
    transform.Reset();
    // Release returns the remaining count, so this pair reads it without changing it. The only
    // reference left should be the local one; a result of 3 means that 2 are still held elsewhere.
    camera->AddRef();
    const ULONG cameraRefs = camera->Release();
    if (cameraRefs != 1)
        s.problems.push_back("released without Shutdown, the transform still holds " + std::to_string(cameraRefs - 1) +
                             " references on the device source");
    // Samples return to their pools on another thread, possibly a moment after the release, hence
    // a bounded wait and not a single look.
    if (!camera->WaitSamplesHome(base.EffectiveHandshakeTimeout())) {
        size_t kept = 0;
        for (const auto& stream : camera->Profile().streams) kept += camera->SamplesOut(stream.id);
        s.problems.push_back("released without Shutdown, the transform still holds " + std::to_string(kept) +
                             " samples");
    }
    // The camera goes before the last checks, so its own objects are not mistaken for something
    // left behind.
    camera.Reset();
    if (base.canUnloadNow) {
        hr = base.canUnloadNow();
        // Compared with S_OK directly because the answer for a module still in use, S_FALSE, is a
        // success code and would pass a FAILED test.
        if (hr != S_OK) s.problems.push_back("DllCanUnloadNow returned " + HrText(hr) + " after the release");
    }
    if (before.available) {
        const os::LiveCounts after = os::CountLiveObjects();
        if (after.objects != before.objects)
            s.problems.push_back(std::to_string(after.objects - before.objects) +
                                 " platform objects more than before, after the release");
        if (after.kernelEvents != before.kernelEvents)
            s.problems.push_back(std::to_string(after.kernelEvents - before.kernelEvents) +
                                 " kernel events more than before, after the release");
    }
    // covered is empty when streaming did not begin; then the note speaks of the release alone.
    s.notes.push_back(*covered + (covered->empty() ? "" : ", ") + "released without Shutdown");
}

// Moves each output through its types without stopping in between, so the times cover the start,
// the switches while running and the final stop. The figures come from the pipeline's report and
// are judged after the run.
void HandshakeTimes(const Context& c, Step& s) {
    WithPipeline(c, s, [&](Pipeline& p) {
        Begin(p);
        for (const auto& o : p.Outputs()) {
            for (int i = 0; i < int(o.types.size()) && !p.Broken(); ++i) {
                if (FAILED(p.SetOutputState(o.id, i, DeviceStreamState_Run))) continue;
                Stream(p, {o.input}, c);
            }
            p.SetOutputState(o.id, -1, DeviceStreamState_Stop);
        }
        p.EndStreaming();
    });
    const Report& r = s.report;
    std::vector<std::pair<std::string, int64_t>> steps;
    for (const auto& o : r.outputs)
        for (int64_t ns : o.handshakeNs) steps.emplace_back("a change of output stream " + std::to_string(o.output), ns);
    if (r.beginStreamingNs) steps.emplace_back("MFT_MESSAGE_NOTIFY_BEGIN_STREAMING", *r.beginStreamingNs);
    if (r.endStreamingNs) steps.emplace_back("MFT_MESSAGE_NOTIFY_END_STREAMING", *r.endStreamingNs);
    // With nothing timed there is no slowest entry: max_element would return the end, which must
    // not be read.
    if (steps.empty()) return;
    const auto slowest = std::max_element(steps.begin(), steps.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
    // The limit is in milliseconds and the times are in nanoseconds: 200 ms becomes 200000000.
    const int64_t limitNs = int64_t(c.options.handshakeLimit.count()) * 1000000;
    auto ms = [](int64_t ns) {
        std::ostringstream t;
        // Three decimals, so 1234567 ns reads "1.235 ms".
        t << std::fixed << std::setprecision(3) << double(ns) / 1e6 << " ms";
        return t.str();
    };
    // A time exactly at the limit passes. Only the slowest entry is named, even if several are
    // over.
    if (slowest->second > limitNs)
        s.problems.push_back(slowest->first + " took " + ms(slowest->second) + ", over the limit of " +
                             std::to_string(c.options.handshakeLimit.count()) + " ms");
    std::vector<int64_t> all;
    for (const auto& st : steps) all.push_back(st.second);
    s.notes.push_back(std::to_string(steps.size()) + " changes and messages: median " + ms(Percentile(all, 0.5)) +
                      ", slowest " + ms(slowest->second) + " (" + slowest->first + "), limit " +
                      std::to_string(c.options.handshakeLimit.count()) + " ms");
}

// Ties the public name and description to the function that runs it. A new scenario needs only a
// row in Entries to be listed, validated and run.
struct Entry {
    CheckScenario info;
    void (*run)(const Context&, Step&);
};

// The order of the rows is the order of running and of the results, and it decides which scenarios
// are lost after a hang. Built once, on the first call, and shared by the functions that list,
// validate and run.
const std::vector<Entry>& Entries() {
    static const std::vector<Entry> entries = {
        {{"types", "every media type of every output stream started, streamed and stopped"}, EveryType},
        {{"switch", "dynamic format switching between every pair of types of a stream while it runs"}, SwitchFormats},
        {{"concurrent", "all output streams streaming at the same time"}, Concurrent},
        {{"start-stop", "start/stop cycles of every output stream within one streaming session"}, StartStopCycles},
        {{"begin-end", "begin/end streaming cycles, custom streams following streaming"}, StreamingCycles},
        {{"flush", "flush of each output stream and of all while streaming"}, FlushWhileStreaming},
        {{"control", "camera control round trips through the transform and through each output stream"},
         ControlRoundTrips},
        {{"shutdown", "Shutdown while streaming, then release"}, ShutdownWhileStreaming},
        {{"release", "release without Shutdown"}, ReleaseWithoutShutdown},
        {{"handshake-time", "time of each stream-state change and streaming message, against a limit"},
         HandshakeTimes},
    };
    return entries;
}

// Gathers the reasons for failure, the broadest first: setup error, hang, the scenario's own
// problems, then contract violations. Any reason means Failed and wins over skipped; with neither
// the result is Passed.
CheckResult Finalize(const Entry& e, Step& s, double seconds) {
    CheckResult r;
    r.name = e.info.name;
    r.description = e.info.description;
    r.seconds = seconds;
    r.notes = s.notes;
    r.hung = s.hung;
    const Report& rep = s.report;
    r.violationCounts = rep.violationCounts;
    std::vector<std::string> reasons;
    if (!rep.setupError.empty()) reasons.push_back(rep.setupError);
    if (s.hung) reasons.push_back("a call into the transform never returned; no further scenario runs");
    for (auto& p : s.problems) reasons.push_back(p);
    size_t shown = 0;
    for (const auto& v : rep.violations) {
        // Stops after the first few violations; with 5 recorded, 3 are spelled out and the line
        // below adds "5 contract violations in all".
        if (shown++ == kReasonDetails) break;
        reasons.push_back(std::string(ViolationName(v.kind)) + ": " + v.detail);
    }
    const uint64_t total = rep.TotalViolations();
    if (total > kReasonDetails) reasons.push_back(std::to_string(total) + " contract violations in all");
    std::vector<int64_t> handshakes;
    for (const auto& o : rep.outputs) handshakes.insert(handshakes.end(), o.handshakeNs.begin(), o.handshakeNs.end());
    r.changes = handshakes.size();
    r.medianHandshakeNs = Percentile(handshakes, 0.5);
    // An empty list has no largest element to read, so a run without stream changes reports 0.
    r.maxHandshakeNs = handshakes.empty() ? 0 : *std::max_element(handshakes.begin(), handshakes.end());
    if (!reasons.empty()) {
        r.status = CheckStatus::Failed;
        for (size_t i = 0; i < reasons.size(); ++i) r.reason += (i ? "; " : "") + reasons[i];
    } else if (s.skipped) {
        r.status = CheckStatus::Skipped;
        r.reason = *s.skipped;
    } else {
        r.status = CheckStatus::Passed;
    }
    return r;
}

// Works character by character on the input, so the ampersands it inserts are not escaped a second
// time. The result fits both attribute values and element text.
std::string XmlEscape(const std::string& text) {
    std::string out;
    for (char ch : text) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        // The cast to unsigned char matters where char is signed: bytes of 0x80 and above would be
        // negative there, fall under the control character test and turn into spaces. This way
        // UTF-8 text passes through unchanged.
        default:
            // XML 1.0 admits no control characters but tab, line feed and carriage return.
            if (static_cast<unsigned char>(ch) < 0x20 && ch != '\t' && ch != '\n' && ch != '\r')
                out += ' ';
            else
                out += ch;
        }
    }
    return out;
}

// Always three decimals and no unit, so 1.5 gives "1.500"; the callers add the unit where they
// need one.
std::string Seconds(double s) {
    std::ostringstream t;
    t << std::fixed << std::setprecision(3) << s;
    return t.str();
}

}  // namespace

// A copy of the descriptions alone, without the run functions, made on the first call and kept for
// the life of the process.
const std::vector<CheckScenario>& CheckScenarios() {
    static const std::vector<CheckScenario> list = [] {
        std::vector<CheckScenario> l;
        for (const auto& e : Entries()) l.push_back(e.info);
        return l;
    }();
    return list;
}

const char* CheckStatusName(CheckStatus status) {
    switch (status) {
    case CheckStatus::Passed: return "passed";
    case CheckStatus::Failed: return "failed";
    case CheckStatus::Skipped: return "skipped";
    }
    return "?";
}

// Only a failure counts against the run: skipped scenarios do not, and a run without results
// passes.
bool CheckRun::Passed() const {
    return std::none_of(results.begin(), results.end(), [](const CheckResult& r) { return r.status == CheckStatus::Failed; });
}

bool CheckRun::Hung() const {
    return std::any_of(results.begin(), results.end(), [](const CheckResult& r) { return r.hung; });
}

// Stops at the first unknown name and writes to error only then, listing the valid names. An empty
// list is valid and means all scenarios to RunCheck.
bool ValidateScenarioNames(const std::vector<std::string>& names, std::string* error) {
    for (const auto& n : names) {
        const auto& all = Entries();
        if (std::none_of(all.begin(), all.end(), [&](const Entry& e) { return n == e.info.name; })) {
            std::string known;
            for (const auto& e : all) known += (known.empty() ? "" : ", ") + std::string(e.info.name);
            *error = "no scenario \"" + n + "\"; the scenarios are " + known;
            return false;
        }
    }
    return true;
}

CheckRun RunCheck(const CheckOptions& options, const PipelineConfig& base) {
    CheckRun run;
    run.module = base.moduleDescription;
    run.profile = base.profile.name;
    const auto t0 = Clock::now();
    const Context context{options, base};
    bool hung = false;
    for (const auto& e : Entries()) {
        // The loop follows the list of scenarios and not the caller's, so the order of the chosen
        // names has no effect and a name given twice runs once.
        if (!options.scenarios.empty() &&
            std::find(options.scenarios.begin(), options.scenarios.end(), e.info.name) == options.scenarios.end())
            continue;
        // Chosen scenarios after a hang still get a row with the reason. The status is not set
        // here, so it stays at the default of CheckResult.
        if (hung) {
            CheckResult r;
            r.name = e.info.name;
            r.description = e.info.description;
            r.reason = "not run: an earlier scenario left the transform hung";
            run.results.push_back(std::move(r));
            continue;
        }
        Step step;
        const auto s0 = Clock::now();
        e.run(context, step);
        run.results.push_back(Finalize(e, step, std::chrono::duration<double>(Clock::now() - s0).count()));
        // Stays true once set, since the transform that hung may still be busy in this process.
        hung = hung || step.hung;
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return run;
}

void PrintCheckTable(std::ostream& out, const CheckRun& run) {
    out << "module: " << run.module << "\nprofile: " << run.profile << "\n\n";
    // Starts at 8, the length of the heading "scenario", so the column fits its own title when all
    // names are shorter.
    size_t width = 8;
    for (const auto& r : run.results) width = std::max(width, r.name.size());
    out << "  " << std::left << std::setw(int(width) + 2) << "scenario" << std::setw(9) << "result" << std::setw(10)
        << "time" << "reason / what was covered\n";
    size_t counts[3] = {0, 0, 0};
    for (const auto& r : run.results) {
        // The status is used as an index, so its values must stay within 0 to 2 for this array.
        ++counts[size_t(r.status)];
        std::string text = r.reason;
        for (const auto& n : r.notes) text += (text.empty() ? "" : "; ") + n;
        out << "  " << std::left << std::setw(int(width) + 2) << r.name << std::setw(9) << CheckStatusName(r.status)
            << std::setw(10) << (Seconds(r.seconds) + " s") << text << "\n";
    }
    // Left alignment persists on a stream, unlike setw, so it is set back for whatever the caller
    // prints next.
    out << std::right << "\n"
        << counts[size_t(CheckStatus::Passed)] << " passed, " << counts[size_t(CheckStatus::Failed)] << " failed, "
        << counts[size_t(CheckStatus::Skipped)] << " skipped in " << Seconds(run.seconds) << " s\n";
}

std::string CheckJson(const CheckRun& run) {
    using json = nlohmann::ordered_json;
    // The ordered JSON type keeps keys in the order they are added, so the output reads in the
    // order written here.
    json root = {{"module", run.module}, {"profile", run.profile}, {"passed", run.Passed()}, {"seconds", run.seconds}};
    // Made an array explicitly, so a run without results gives an empty list and not null. The
    // violations object below is made explicit for the same reason.
    json scenarios = json::array();
    for (const auto& r : run.results) {
        json violations = json::object();
        // Only kinds that occurred get a key, so a reader has to take a missing kind as zero.
        for (size_t k = 0; k < kViolationKinds; ++k)
            if (r.violationCounts[k]) violations[ViolationName(ViolationKind(k))] = r.violationCounts[k];
        scenarios.push_back({{"name", r.name},
                             {"description", r.description},
                             {"status", CheckStatusName(r.status)},
                             {"reason", r.reason},
                             {"notes", r.notes},
                             {"seconds", r.seconds},
                             {"stateChanges", r.changes},
                             {"handshakeMedianMs", double(r.medianHandshakeNs) / 1e6},
                             {"handshakeMaxMs", double(r.maxHandshakeNs) / 1e6},
                             {"violations", std::move(violations)}});
    }
    root["scenarios"] = std::move(scenarios);
    // Module paths and details may hold any bytes; never throw over them.
    return root.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string CheckJUnit(const CheckRun& run) {
    // Counted in a pass of its own because the totals stand in the opening tags, before the first
    // test case is written.
    size_t failures = 0, skipped = 0;
    for (const auto& r : run.results) {
        failures += r.status == CheckStatus::Failed;
        skipped += r.status == CheckStatus::Skipped;
    }
    std::ostringstream x;
    x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x << "<testsuites name=\"dmft-host check\" tests=\"" << run.results.size() << "\" failures=\"" << failures
      << "\" skipped=\"" << skipped << "\" time=\"" << Seconds(run.seconds) << "\">\n";
    // There is a single suite, so it repeats the totals of the root element.
    x << "  <testsuite name=\"dmft-host check\" tests=\"" << run.results.size() << "\" failures=\"" << failures
      << "\" errors=\"0\" skipped=\"" << skipped << "\" time=\"" << Seconds(run.seconds) << "\">\n";
    x << "    <properties>\n      <property name=\"module\" value=\"" << XmlEscape(run.module)
      << "\"/>\n      <property name=\"profile\" value=\"" << XmlEscape(run.profile) << "\"/>\n    </properties>\n";
    for (const auto& r : run.results) {
        x << "    <testcase classname=\"dmft-host.check\" name=\"" << XmlEscape(r.name) << "\" time=\""
          << Seconds(r.seconds) << "\"";
        std::string notes;
        for (const auto& n : r.notes) notes += n + "\n";
        // Only a passed scenario without notes has nothing to nest and can be closed at once. The
        // others need an open element for their failure, skip or notes.
        if (r.status == CheckStatus::Passed && notes.empty()) {
            x << "/>\n";
            continue;
        }
        x << ">\n";
        // The reason appears both as attribute and as text, so it can be read from either place.
        if (r.status == CheckStatus::Failed)
            x << "      <failure message=\"" << XmlEscape(r.reason) << "\">" << XmlEscape(r.reason) << "</failure>\n";
        else if (r.status == CheckStatus::Skipped)
            x << "      <skipped message=\"" << XmlEscape(r.reason) << "\"/>\n";
        if (!notes.empty()) x << "      <system-out>" << XmlEscape(notes) << "</system-out>\n";
        x << "    </testcase>\n";
    }
    x << "  </testsuite>\n</testsuites>\n";
    return x.str();
}

}  // namespace host
