// The release without Shutdown: a pipeline of its own that polls for events, since a thread
// blocked in GetEvent would never leave a transform that is not shut down.
#include <future>
#include <mutex>
#include <thread>

#include "host/check_suite.h"
#include "host/input_answer.h"
#include "host/mftext.h"
#include "host/os.h"
#include "host/virtual_camera.h"

namespace host::checksuite {

namespace {

// Without Shutdown, a thread blocked in GetEvent would never leave the transform, so this run has
// a pipeline of its own: events are polled on a pump thread that ends before the release.
class PollingPump {
public:
    // The thread starts in the body, when the other members are already built. Both pointers are
    // borrowed, so the caller has to keep the transform and the camera alive until Stop has
    // returned.
    PollingPump(IMFDeviceTransform* transform, VirtualCamera* camera) : transform_(transform), camera_(camera) {
        thread_ = std::thread([this] { Loop(); });
    }
    ~PollingPump() { Stop(); }
    // May be called more than once, as the destructor calls it again, but not from the pump
    // thread, which cannot join itself. Since GetEvent is polled, an idle loop notices the flag
    // after about a millisecond.
    void Stop() {
        quit_ = true;
        if (thread_.joinable()) thread_.join();
    }
    uint64_t SamplesOut() const { return out_.load(); }
    // Has to come before streaming begins: with an empty list, an announced output is not fetched
    // at all.
    void SetOutputs(std::vector<DWORD> outputs) {
        std::lock_guard lock(mutex_);
        outputs_ = std::move(outputs);
    }
    std::vector<std::string> Problems() const {
        std::lock_guard lock(mutex_);
        return problems_;
    }

private:
    // Keeps the first kReasonDetails texts and drops later ones, so a fault that repeats with each
    // event cannot flood the reasons. It takes the mutex, which is not recursive, so no caller may
    // hold it.
    void Problem(std::string text) {
        std::lock_guard lock(mutex_);
        if (problems_.size() < kReasonDetails) problems_.push_back(std::move(text));
    }
    // Runs on the pump thread until Stop. A missing event generator or a failing GetEvent ends it
    // early; other failures are recorded and the loop goes on. After an early end SamplesOut
    // stands still, and StreamForRelease runs into its deadline.
    void Loop() {
        ComPtr<IMFMediaEventGenerator> generator;
        HRESULT hr = transform_->QueryInterface(IID_IMFMediaEventGenerator, generator.ReleaseAndGetVoidAddressOf());
        if (FAILED(hr)) return Problem("the transform does not expose IMFMediaEventGenerator (" + HrText(hr) + ")");
        while (!quit_) {
            ComPtr<IMFMediaEvent> event;
            hr = generator->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.ReleaseAndGetAddressOf());
            // An empty queue is the normal idle case, not a failure; the short sleep keeps the
            // poll from using a whole core.
            if (hr == MF_E_NO_EVENTS_AVAILABLE) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (FAILED(hr)) return Problem("GetEvent returned " + HrText(hr));
            MediaEventType type = MEUnknown;
            event->GetType(&type);
            if (type == METransformInputStreamStateChanged) {
                UINT32 id = 0;
                if (FAILED(event->GetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, &id))) {
                    Problem("METransformInputStreamStateChanged without a stream identifier");
                    continue;
                }
                AnswerOptions options;
                // Passes the state and type chosen for the input on to the camera, whose result
                // comes back in the answer.
                options.apply = [this](DWORD input, IMFMediaType* type, DeviceStreamState state) {
                    return camera_->SetOutputStreamState(input, type, state, 0);
                };
                const InputChangeAnswer answer = AnswerInputChange(transform_, id, options);
                if (FAILED(answer.preferredResult)) {
                    Problem("GetInputStreamPreferredState(" + std::to_string(id) + ") returned " +
                            HrText(answer.preferredResult));
                    continue;
                }
                // Either half may have failed; if both did, the camera's result is the one named.
                if (FAILED(answer.applied) || FAILED(answer.setResult))
                    Problem("the answer to the change of input " + std::to_string(id) + " failed: " +
                            HrText(FAILED(answer.applied) ? answer.applied : answer.setResult));
            } else if (type == METransformHaveOutput) {
                std::vector<MFT_OUTPUT_DATA_BUFFER> buffers;
                {
                    // Copied under the lock and used after it, so the mutex is not held while the
                    // transform works or when Problem needs it.
                    std::lock_guard lock(mutex_);
                    for (DWORD id : outputs_) buffers.push_back(MFT_OUTPUT_DATA_BUFFER{id, nullptr, 0, nullptr});
                }
                DWORD status = 0;
                hr = buffers.empty() ? S_OK : transform_->ProcessOutput(0, DWORD(buffers.size()), buffers.data(), &status);
                if (FAILED(hr)) Problem("ProcessOutput returned " + HrText(hr));
                // Samples and events returned here belong to the caller. They are released at
                // once, even after a failed call, because a sample kept here would later be
                // counted against the transform. Outputs that returned no sample are passed over.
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

    IMFDeviceTransform* transform_;
    VirtualCamera* camera_;
    std::atomic<bool> quit_{false};
    // Atomic, so the waiting thread can read it without the mutex.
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
    // Records a failure under the call's name and tells the caller whether to go on.
    auto call = [&](const std::string& what, HRESULT hr) {
        if (FAILED(hr)) problems.push_back(what + " returned " + HrText(hr));
        return SUCCEEDED(hr);
    };
    if (!call("InitializeTransform", t->InitializeTransform(attributes))) return problems;
    DWORD inputs = 0, outputs = 0;
    if (!call("GetStreamCount", t->GetStreamCount(&inputs, &outputs))) return problems;
    std::vector<DWORD> ids(outputs), inputIds(inputs);
    if (!call("GetStreamIDs", t->GetStreamIDs(inputs, inputIds.data(), outputs, ids.data()))) return problems;

    // Starts before streaming does: the calls below can raise input changes, which must be
    // answered by another thread while this one is still inside the call.
    PollingPump pump(t, camera);
    pump.SetOutputs(ids);
    if (call("ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING)",
             t->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0))) {
        std::vector<DWORD> running;
        for (DWORD id : ids) {
            ComPtr<IMFMediaType> type;
            // An output that offers no type is left out without a finding, and out of the sample
            // target as well.
            if (FAILED(t->GetOutputAvailableType(id, 0, type.ReleaseAndGetAddressOf()))) continue;
            if (call("SetOutputStreamState(" + std::to_string(id) + ", Run)",
                     t->SetOutputStreamState(id, type.Get(), DeviceStreamState_Run, 0)))
                running.push_back(id);
        }
        // Counts the streams that did start: 30 frames and 2 running streams ask for 60 samples in
        // total. With none running it is 0 and the wait ends at once.
        const uint64_t want = frames * running.size();
        const auto deadline = Clock::now() + stall;
        while (pump.SamplesOut() < want && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        *enough = true;
        if (pump.SamplesOut() < want)
            problems.push_back("only " + std::to_string(pump.SamplesOut()) + " of " + std::to_string(want) +
                               " samples came out within " + std::to_string(stall.count()) + " ms");
        // By now the flag is set, so the frame sink turns further samples away while the streams
        // stop.
        for (DWORD id : running)
            call("SetOutputStreamState(" + std::to_string(id) + ", Stop)",
                 t->SetOutputStreamState(id, nullptr, DeviceStreamState_Stop, 0));
        call("ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING)", t->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0));
        *covered = Count(running.size(), "output stream") + " streamed " + Count(pump.SamplesOut(), "sample") +
                   ", stopped";
    }
    camera->StopDelivery();
    // Joined here rather than left to the destructor, so that the problems read next are complete
    // and the pump's own reference to the transform is gone.
    pump.Stop();
    for (auto& p : pump.Problems()) problems.push_back(p);
    return problems;
}

}  // namespace

// Streams on a detached thread, then drops its references in a fixed order and looks for what the
// transform left behind: references on the camera, samples, a module that cannot unload, live
// platform objects. The checks mean something only if nothing else here still holds a reference.
void ReleaseWithoutShutdown(const Context& c, Step& s) {
    const PipelineConfig& base = c.base;
    // Taken before the camera and the transform exist, so that both must be gone again when the
    // counts are compared at the end.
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
    // A factory that reports success without handing over a transform is a failure too.
    if (FAILED(hr) || !transform) {
        s.problems.push_back("creating the transform failed with " + HrText(hr));
        return;
    }
    ComPtr<IMFAttributes> attributes;
    {
        os::FaultSuspend suspend;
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
        // Set by the streaming thread and read by the sink. It is shared because both may outlive
        // this function when the transform hangs.
        std::atomic<bool> enough{false};
    };
    auto delivered = std::make_shared<Delivered>();
    // A plain pointer, because a counted one inside the sink would be a reference of the rig's own
    // and keep the transform alive past the release below.
    IMFDeviceTransform* raw = transform.Get();
    camera->SetFrameSink([raw, delivered](DWORD stream, IMFSample* sample) {
        if (delivered->enough) {
            sample->Release();
            return false;
        }
        raw->ProcessInput(stream, sample, 0);  // the camera's reference passes to the transform
        return true;
    });

    // Bounded like every call of the driver; a transform that never returns is left alone.
    auto done = std::make_shared<std::promise<std::vector<std::string>>>();
    auto result = done->get_future();
    auto covered = std::make_shared<std::string>();
    // Captures counted references and copies, nothing that refers to c or s, since this function
    // may return while the thread is still inside the transform.
    std::thread([t = transform, cam = camera, a = attributes, done, covered, delivered, frames = c.options.frames,
                 stall = c.stall]() mutable {
        auto problems = StreamForRelease(t.Get(), cam.Get(), a.Get(), frames, stall, &delivered->enough, covered.get());
        // Let go before answering: the references counted below must be the transform's own.
        t.Reset();
        cam.Reset();
        a.Reset();
        done->set_value(std::move(problems));
    }).detach();
    // With a handshake timeout of 5000 ms and a stall bound of 2000 ms this waits up to 22000 ms.
    const auto bound = base.EffectiveHandshakeTimeout() * 4 + c.stall;
    if (result.wait_for(bound) != std::future_status::ready) {
        s.problems.push_back("the transform did not finish streaming within " +
                             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(bound).count()) +
                             " ms");
        s.hung = true;
        // Detach gives the pointers up without releasing them, so the objects stay alive for the
        // stuck thread and for the sink's plain pointer. The release checks are skipped, as
        // nothing has been released.
        transform.Detach();
        camera.Detach();
        attributes.Detach();
        return;
    }
    for (auto& p : result.get()) s.problems.push_back(p);
    // Cleared before the transform goes, because the sink holds a pointer that does not keep it
    // alive.
    camera->SetFrameSink(nullptr);

    // The attribute store was given the camera's control interface, so it has to go before the
    // camera's references are counted.
    attributes.Reset();
    transform.Reset();
    camera->AddRef();
    // Release returns the count that remains, and 1 is this function's own pointer. A result of 3
    // means 2 references are still held elsewhere.
    const ULONG cameraRefs = camera->Release();
    if (cameraRefs != 1)
        s.problems.push_back("released without Shutdown, the transform still holds " + std::to_string(cameraRefs - 1) +
                             " references on the device source");
    // Asked while the camera is still here, since its pools are what the samples return to.
    if (!camera->WaitSamplesHome(base.EffectiveHandshakeTimeout())) {
        size_t kept = 0;
        for (const auto& stream : camera->Profile().streams) kept += camera->SamplesOut(stream.id);
        s.problems.push_back("released without Shutdown, the transform still holds " + std::to_string(kept) +
                             " samples");
    }
    // The camera has to go before the last checks, or it would show up in the object counts
    // itself.
    camera.Reset();
    if (base.canUnloadNow) {
        hr = base.canUnloadNow();
        // S_FALSE would mean that the module still counts live objects or locks.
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
    // The text is empty when streaming did not begin; the note then speaks of the release alone.
    s.notes.push_back(*covered + (covered->empty() ? "" : ", ") + "released without Shutdown");
}

}  // namespace host::checksuite
