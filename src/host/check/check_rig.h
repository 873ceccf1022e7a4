// A pipeline of the suite's own for the scenarios that misuse the transform the way real
// pipelines do: raw calls from several threads, answers to the input handshake held back,
// refused, late or sent unasked, collection paused so that samples queue up. It keeps only the
// books those scenarios read: what each output handed out, what was stale, what was announced.
//
// The pipeline's part is the pipeline model's: its polling reader, its answerer (holds, refusals and
// unasked answers are its policies) and its collector (paused collection is its pause); the rig
// adds the raw calls and the books of its scenarios.
//
// Threads: the caller's thread orchestrates; every call into the transform that may block runs on
// a worker of the rig's own, a new one whenever none is idle, and is waited for within a bound (a
// call that never returns leaves the rig alive for it); one pump thread polls the transform's
// events, answers the handshakes and collects output; each camera stream delivers on its own
// thread.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/pipeline/answer.h"
#include "host/pipeline/collector.h"
#include "host/os/sync.h"
#include "host/pipeline/pipeline.h"
#include "host/camera/virtual_camera.h"
#include "platform/platform.h"

namespace host::checksuite {

class Rig : public std::enable_shared_from_this<Rig> {
public:
    struct Output {
        DWORD id = 0;
        DWORD input = 0;
        std::vector<ComPtr<IMFMediaType>> types;
    };
    // A call started on its own thread.
    struct Pending;
    using PendingPtr = std::shared_ptr<Pending>;

    // Camera, transform, InitializeTransform, streams and the pump; null with *error set.
    static std::shared_ptr<Rig> Create(const PipelineConfig& base, std::chrono::milliseconds stall,
                                       std::string* error);
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    IMFDeviceTransform* Transform() const { return transform_.Get(); }
    VirtualCamera* Camera() const { return camera_.Get(); }
    const std::vector<Output>& Outputs() const { return outputs_; }
    const std::vector<DWORD>& CustomInputs() const { return customs_; }
    std::chrono::milliseconds Bound() const { return bound_; }
    std::chrono::milliseconds Stall() const { return stall_; }

    // Runs fn(transform) on a thread of its own.
    PendingPtr Start(std::string what, std::function<HRESULT(IMFDeviceTransform*)> fn);
    // Its result once it returned within the bound; otherwise a problem, the transform is shut
    // down and, if even that does not end the call, the rig is marked hung.
    std::optional<HRESULT> Wait(const PendingPtr& call);
    // Whether the call returned within `within`, without judging it.
    bool Returned(const PendingPtr& call, std::chrono::milliseconds within) const;
    std::optional<HRESULT> Call(std::string what, std::function<HRESULT(IMFDeviceTransform*)> fn) {
        return Wait(Start(std::move(what), std::move(fn)));
    }
    // SetOutputStreamState(output, type or none, state), named for the reader.
    std::optional<HRESULT> SetOutput(DWORD output, IMFMediaType* type, DeviceStreamState state);
    PendingPtr StartSetOutput(DWORD output, IMFMediaType* type, DeviceStreamState state);
    std::optional<HRESULT> Message(MFT_MESSAGE_TYPE message);
    HRESULT Shutdown();
    // SetInputStreamState for the input with that type and state though nothing was asked, on a
    // worker as Call.
    std::optional<HRESULT> AnswerUnasked(DWORD input, IMFMediaType* type, DeviceStreamState state);

    // The pipeline's answers. Held inputs get none until Release; a refusal answers the input's
    // next change with the status, after the delay, and leaves the camera alone.
    void Hold(DWORD input);
    void Release(DWORD input);
    void RefuseNext(DWORD input, HRESULT status, std::chrono::milliseconds delay);
    // Called on the pump thread for the first change asked of the input after this, before the
    // answer (which follows unless the input is held).
    void OnAskOnce(DWORD input, std::function<void()> fn);
    // Changes the transform asked of the input so far.
    uint64_t Asked(DWORD input) const;
    bool WaitAsked(DWORD input, uint64_t count);
    // Custom negotiations run on the answers, after the messages return: waits until the input has
    // had at least `answers` answers, every ask is answered and its last applied state is not
    // Run; false at a stall (no ask or answer for the stall bound) with the input still Run.
    bool WaitSettledOffRun(DWORD input, uint64_t answers);
    uint64_t Created(DWORD output) const;
    // Waits until the output had `count` MEDeviceStreamCreated; the bound only decides they
    // never come.
    bool WaitCreated(DWORD output, uint64_t count);

    // Collection: paused, announcements are counted and answered on Resume, on the caller's thread.
    void PauseCollection();
    void ResumeCollection();
    // Waits until `count` announcements wait to be answered; false on a stall.
    bool WaitAnnounced(uint64_t count);

    // Epochs order deliveries against the scenario's steps: Mark starts a new one.
    uint64_t Mark();
    // Samples of the output delivered before `epoch` must not come out from now on.
    void StaleBefore(DWORD output, uint64_t epoch, std::string change);
    // The first sample of the output delivered from `epoch` on must carry the discontinuity.
    void ExpectDiscontinuity(DWORD output, uint64_t epoch, std::string change);
    // Samples delivered from `from` on must never come out (the gate is closed), until OpenGate
    // bounds that with the epoch from which deliveries may come out again.
    void CloseGate(uint64_t from, std::string why);
    void OpenGate(uint64_t to);

    uint64_t SamplesOut(DWORD output) const;
    // Waits until the output handed out `count` more samples than `from`; false on a stall (no
    // sample out for the stall bound), which ends the scenario.
    bool WaitOut(DWORD output, uint64_t from, uint64_t count);
    // Deliveries into the transform on the input so far.
    uint64_t Delivered(DWORD input) const;
    bool WaitDelivered(DWORD input, uint64_t count);

    // The announcement books, for a reason: read, samples out, samples still in the transform.
    std::string Books() const;
    // The contract violations the pump saw (stale samples, missing marks, excess announcements,
    // failed calls), the first few.
    std::vector<std::string> Problems() const;
    bool Stalled() const;
    bool Hung() const;
    // Shuts down and stops the pump and the camera, then waits for the call threads, within the
    // bound; false when a thread is still inside the transform (the rig then stays alive for it).
    // The last reference then goes on the caller's thread.
    bool Close();

private:
    // A delivery spans the epochs from before its ProcessInput to after it: a step judges only
    // the deliveries that lie wholly on one side of it.
    struct Record {
        DWORD input;
        uint64_t seq;
        uint64_t epoch;  // before ProcessInput
        uint64_t after;  // once ProcessInput returned; UINT64_MAX until then
    };
    Rig(const PipelineConfig& base, std::chrono::milliseconds stall);
    HRESULT Build(std::string* error);
    void Pump();
    void Answered(const InputChangeAnswer& answer);
    // The streams to collect, each tagged with the collection call about to be made.
    std::vector<DWORD> Collecting(std::vector<uint64_t>* tags) EXCLUDES(mutex_);
    void OnSample(DWORD output, IMFSample* sample, uint64_t call);
    void Collected(const model::Collector::Call& call);
    bool OnFrame(DWORD input, IMFSample* sample);
    void OnReturned(IMFSample* sample);
    void Problem(std::string text);
    void ProblemLocked(std::string text) REQUIRES(mutex_);
    const Output* OutputOf(DWORD input) const;
    // Until done() (called with mutex_ held) or a stall of progress(); takes mutex_.
    bool WaitFor(const std::function<bool()>& done, const std::function<uint64_t()>& progress) EXCLUDES(mutex_);

    const PipelineConfig& base_;
    const std::chrono::milliseconds stall_;
    const std::chrono::milliseconds bound_;
    ComPtr<VirtualCamera> camera_;
    ComPtr<IMFDeviceTransform> transform_;
    ComPtr<IMFShutdown> shutdown_;
    ComPtr<IMFMediaEventGenerator> generator_;
    ComPtr<IMFAttributes> attributes_;
    std::vector<Output> outputs_;
    std::vector<DWORD> customs_;
    std::thread pump_;
    std::atomic<bool> quit_{false};
    // The pipeline's answers and collection; made in Build, before the pump starts.
    std::unique_ptr<model::InputAnswerer> answerer_;
    std::unique_ptr<model::Collector> collector_;

    // The workers, joined in Close. Never detached: a thread is either joined or, with a call
    // that never returned, left running in a rig that is never destroyed.
    void Run(std::function<void()> job);
    void WorkerLoop();
    Mutex workMutex_;
    CondVar workChanged_;
    std::vector<std::function<void()>> jobs_ GUARDED_BY(workMutex_);
    size_t idle_ GUARDED_BY(workMutex_) = 0;  // workers waiting and not yet claimed by a job
    size_t busy_ GUARDED_BY(workMutex_) = 0;  // jobs queued or running
    bool stopWorkers_ GUARDED_BY(workMutex_) = false;
    std::vector<std::thread> workers_ GUARDED_BY(workMutex_);

    mutable Mutex mutex_;
    CondVar changed_;  // signalled on every event, output, delivery and return
    bool pumpDone_ GUARDED_BY(mutex_) = false;
    bool shutDown_ GUARDED_BY(mutex_) = false;
    bool stalled_ GUARDED_BY(mutex_) = false;
    bool hung_ GUARDED_BY(mutex_) = false;
    std::map<DWORD, uint64_t> created_ GUARDED_BY(mutex_);
    uint64_t epoch_ GUARDED_BY(mutex_) = 0;
    std::unordered_map<IMFSample*, Record> outstanding_ GUARDED_BY(mutex_);
    std::map<DWORD, uint64_t> seq_ GUARDED_BY(mutex_);
    std::map<DWORD, uint64_t> out_ GUARDED_BY(mutex_);
    // The delivery last handed out per output and input, by its number: the order it came in.
    std::map<std::pair<DWORD, DWORD>, uint64_t> lastOut_ GUARDED_BY(mutex_);
    // Collection calls by number: those under way, and those that overlapped another (whose
    // samples reach the books in no order the transform chose, so their order is not judged).
    uint64_t collections_ GUARDED_BY(mutex_) = 0;
    std::set<uint64_t> collecting_ GUARDED_BY(mutex_);
    std::set<uint64_t> overlapping_ GUARDED_BY(mutex_);
    // The collection call under way on each collecting thread, from Collecting to Collected.
    std::map<std::thread::id, uint64_t> collectionOf_ GUARDED_BY(mutex_);
    struct Expectation {
        uint64_t epoch;
        std::string change;
    };
    std::map<DWORD, Expectation> staleBefore_ GUARDED_BY(mutex_);
    std::map<DWORD, Expectation> discontinuity_ GUARDED_BY(mutex_);
    struct Gate {
        uint64_t from, to;
        std::string why;
    };
    std::vector<Gate> closed_ GUARDED_BY(mutex_);
    uint64_t emptyAnnouncements_ GUARDED_BY(mutex_) = 0;
    uint64_t dropped_ GUARDED_BY(mutex_) = 0;
    uint64_t totalOut_ GUARDED_BY(mutex_) = 0;
    bool excessReported_ GUARDED_BY(mutex_) = false;
    std::vector<std::string> problems_ GUARDED_BY(mutex_);
};

}  // namespace host::checksuite
