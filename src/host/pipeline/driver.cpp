// The driver's running part: the control thread and its watchdog, the event reader on the
// pipeline model, the camera's deliveries and returns. What happens goes to the checker and the
// statistics under mutex_, and to the observers after it.
#include <algorithm>

#include "host/pipeline/driver.h"
#include "host/text/mftext.h"

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

int64_t Nanos(Clock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

// A created stream arrives as MEUnknown with its GUID in the extended type, so the type alone
// cannot name it.
std::string EventName(MediaEventType type, REFGUID extended) {
    switch (type) {
    case MEUnknown: return IsEqualGUID(extended, MEDeviceStreamCreated) ? "MEDeviceStreamCreated" : "MEUnknown";
    case MEError: return "MEError";
    case METransformHaveOutput: return "METransformHaveOutput";
    case METransformInputStreamStateChanged: return "METransformInputStreamStateChanged";
    default: return "event " + std::to_string(type);
    }
}

}  // namespace

// Takes mutex_ itself, so it must be called without it; code that already holds the lock adds to
// checker_ directly, as HandleEvent and WaitForQuotas do.
void Pipeline::Impl::AddViolation(ViolationKind kind, std::string detail) {
    MutexLock lock(mutex_);
    checker_.Add(kind, std::move(detail));
}

// Books a failed call, tells the observers once the lock is free, and adds a violation unless the
// caller passes false. Callers pass false for MF_E_SHUTDOWN after the driver began the shutdown:
// the failure is then still listed, but does not count against the contract.
void Pipeline::Impl::AddFailure(const std::string& call, HRESULT hr, bool violation) {
    FailedCall failure{call, hr};
    {
        MutexLock lock(mutex_);
        stats_.CallFailed(failure);
    }
    for (PipelineObserver* o : observers_) o->OnCallFailed(failure);
    if (violation) AddViolation(ViolationKind::CallFailed, call + " returned " + HrText(hr));
}

void Pipeline::Impl::Called(ObservedCall call) {
    for (PipelineObserver* o : observers_) o->OnCall(call);
}

Pipeline::Impl::InputState* Pipeline::Impl::FindInput(DWORD id) const {
    for (const auto& in : inputStates_)
        if (in->id == id) return in.get();
    return nullptr;
}

Pipeline::Impl::OutputState* Pipeline::Impl::FindOutputState(DWORD id) const {
    for (const auto& out : outputStates_)
        if (out->id == id) return out.get();
    return nullptr;
}

std::vector<DWORD> Pipeline::Impl::CustomInputs() const {
    std::vector<DWORD> ids;
    for (const auto& in : inputStates_)
        if (in->custom) ids.push_back(in->id);
    return ids;
}

// ---- Control thread -----------------------------------------------------------------------------

void Pipeline::Impl::ControlLoop() {
    MutexLock lock(controlMutex_);
    for (;;) {
        // A job is looked at before the quit flag, so one posted together with the quit still runs
        // and the loop ends on its next turn.
        controlChanged_.Wait(lock, [&]() REQUIRES(controlMutex_) { return controlQuit_ || controlJob_; });
        if (controlJob_) {
            std::shared_ptr<Job> job = std::move(controlJob_);
            controlJob_.reset();
            // The job runs unlocked: Control needs the mutex to come back from its timed wait, and
            // would otherwise hang along with the job.
            lock.Unlock();
            HRESULT hr = job->fn();
            lock.Lock();
            job->hr = hr;
            job->done = true;
            controlChanged_.NotifyAll();
            continue;
        }
        return;
    }
}

// Runs fn on the control thread and returns its result, or nothing when it never came back. There
// are two waits, each of the handshake time-out: with 2000 ms the caller gives up after about 4000
// ms. After an empty result fn may still be running, so whatever it captures has to outlive this
// call. One job is held at a time, so calls must not overlap.
std::optional<HRESULT> Pipeline::Impl::Control(const std::string& what, std::function<HRESULT()> fn) {
    if (hung_) return std::nullopt;
    // Shared with the control thread, which can still write the result after this function has
    // given up.
    auto job = std::make_shared<Job>();
    job->fn = std::move(fn);
    MutexLock lock(controlMutex_);
    controlJob_ = job;
    controlChanged_.NotifyAll();
    if (controlChanged_.WaitFor(lock, handshakeTimeout_, [&]() REQUIRES(controlMutex_) { return job->done; })) return job->hr;
    // Released before the violation is booked, so that the control thread can store a late result
    // and mutex_ is not taken inside controlMutex_.
    lock.Unlock();

    AddViolation(ViolationKind::HandshakeTimeout,
                 what + " did not return within " + std::to_string(handshakeTimeout_.count()) + " ms");
    // Stays set even if the second wait succeeds: the result is returned, but the waits for quotas
    // and drains fail from here on.
    broken_ = true;
    // Shutting the transform down ends a handshake wait; on its own thread, as it may block too.
    if (!shuttingDown_.exchange(true) && shutdown_)
        std::thread([s = shutdown_] { s->Shutdown(); }).detach();
    lock.Lock();
    if (controlChanged_.WaitFor(lock, handshakeTimeout_, [&]() REQUIRES(controlMutex_) { return job->done; })) return job->hr;
    // The control thread is still inside fn and can take no further job, so later calls return at
    // once instead of waiting out both bounds.
    hung_ = true;
    return std::nullopt;
}

// ---- Events -------------------------------------------------------------------------------------

void Pipeline::Impl::BuildModel() {
    model::InputAnswerer::Options answering;
    answering.apply = [this](DWORD input, IMFMediaType* type, DeviceStreamState state) {
        return ApplyAtCamera(input, type, state);
    };
    answering.afterAnswer = [this](const InputChangeAnswer& a, Clock::time_point begin, Clock::time_point end) {
        Answered(a, begin, end);
    };
    answerer_ = std::make_unique<model::InputAnswerer>(transform_.Get(), std::move(answering));
    model::Collector::Options collecting;
    collecting.answerAhead = true;
    collecting.streams = [this](std::vector<uint64_t>* stale) { return StreamsToCollect(stale); };
    collecting.sample = [this](DWORD output, IMFSample* sample, uint64_t stale) {
        // collectAsked_ was stored by StreamsToCollect just before this ProcessOutput, on the same
        // thread. Samples of one call share that asking time, while the arrival time is taken for
        // each.
        CheckOutput(output, sample, stale, collectAsked_, Clock::now());
    };
    collecting.done = [this](const model::Collector::Call& call) { Collected(call); };
    collector_ = std::make_unique<model::Collector>(transform_.Get(), std::move(collecting));
}

bool Pipeline::Impl::StartReading() {
    const model::EventHandler handler = [this](const model::PipelineEvent& e) { return HandleEvent(e); };
    if (config_.releaseWithoutShutdown) {
        // A pending BeginGetEvent would never leave a transform released without Shutdown.
        poller_ = std::thread([this, handler] {
            ReadingEnded(model::ReadPolling(generator_.Get(), handler, pollQuit_), "GetEvent");
        });
        return true;
    }
    HRESULT hr = S_OK;
    reader_ = model::AsyncEventReader::Start(generator_.Get(), handler,
                                             [this](HRESULT end, const char* call) { ReadingEnded(end, call); }, &hr);
    if (!reader_) {
        AddFailure("BeginGetEvent", hr);
        // Marks the events as ended although none were read, so that waits which look at
        // eventsDone_ do not run to their time-out.
        EventsEnded();
        return false;
    }
    return true;
}

void Pipeline::Impl::ReadingEnded(HRESULT hr, const char* call) {
    // MF_E_SHUTDOWN is the normal end only when the driver asked for the shutdown; coming unasked,
    // it is booked as a failure like any other.
    if (FAILED(hr) && !(shuttingDown_ && hr == MF_E_SHUTDOWN)) AddFailure(call ? call : "GetEvent", hr);
    EventsEnded();
}

bool Pipeline::Impl::StopPolling() {
    // Not joinable when the asynchronous reader is in use or the thread has already been joined;
    // there is nothing to stop then.
    if (!poller_.joinable()) return true;
    pollQuit_ = true;
    bool ended;
    {
        MutexLock lock(mutex_);
        // Waits for the flag rather than joining at once, because a join has no time limit.
        // ReadingEnded sets the flag as the thread's last work, so the join after it is short.
        ended = progress_.WaitFor(lock, handshakeTimeout_, [&]() REQUIRES(mutex_) { return eventsDone_; });
    }
    if (!ended) {
        poller_.detach();  // still inside the transform: the driver is left alive for it
        return false;
    }
    poller_.join();
    return true;
}

void Pipeline::Impl::EventsEnded() {
    {
        MutexLock lock(mutex_);
        eventsDone_ = true;
    }
    // Nothing is asked any more: waits for answers end.
    if (answerer_) answerer_->Close();
    progress_.NotifyAll();
}

// Counts the event, shows it to the observers, then lets the checker book it before the model acts
// on it. The returned true never asks the reader to stop.
bool Pipeline::Impl::HandleEvent(const model::PipelineEvent& e) {
    {
        MutexLock lock(mutex_);
        stats_.Event(EventName(e.type, e.extended));
    }
    for (PipelineObserver* o : observers_) o->OnEvent(e.type, e.extended, e.status, e.stream);

    if (e.IsInputChange()) {
        bool answer;
        {
            MutexLock lock(mutex_);
            answer = checker_.InputChangeEvent(e.stream);
        }
        // The checker decides whether this request gets an answer; a refused one goes no further
        // than the books.
        if (answer) answerer_->Asked(e.stream);
    } else if (e.IsHaveOutput()) {
        {
            MutexLock lock(mutex_);
            checker_.Announced();
        }
        // Must run without mutex_: this collects on the spot, and StreamsToCollect, CheckOutput
        // and Collected each take that lock on this same thread. The checker has booked the
        // announcement by then, so the samples are judged against it.
        collector_->Announced();
    } else if (e.IsStreamCreated()) {
        bool paired;
        {
            MutexLock lock(mutex_);
            paired = checker_.StreamCreatedEvent(e.stream);
        }
        if (paired) progress_.NotifyAll();
    } else if (e.type == MEError) {
        MutexLock lock(mutex_);
        stats_.ErrorEvent(e.status);
        checker_.Add(ViolationKind::ErrorEvent, "MEError with status " + HrText(e.status));
    }
    return true;
}

// The camera's verdict goes back to the answerer as well as into the failures, so a refusal here
// is seen in both places.
HRESULT Pipeline::Impl::ApplyAtCamera(DWORD input, IMFMediaType* type, DeviceStreamState state) {
    const HRESULT applied = camera_->SetOutputStreamState(input, type, state, 0);
    if (FAILED(applied))
        AddFailure("the source stream " + std::to_string(input) + " rejecting the preferred " +
                       std::string(ShortStateName(state)) + " " + MediaTypeSummary(type),
                   applied);
    return applied;
}

void Pipeline::Impl::Answered(const InputChangeAnswer& answer, Clock::time_point t0, Clock::time_point t1) {
    const DWORD id = answer.input;
    // An answer moves the camera's streams, which the waits for quotas look at.
    progress_.NotifyAll();
    // Without a preferred state there was nothing to set, so neither the statistics nor the
    // observers get an answer. A failed SetInputStreamState is different: it is booked as a
    // failure and still timed and shown.
    if (FAILED(answer.preferredResult)) {
        AddFailure("GetInputStreamPreferredState(" + std::to_string(id) + ")", answer.preferredResult);
        return;
    }
    if (FAILED(answer.setResult)) AddFailure("SetInputStreamState(" + std::to_string(id) + ")", answer.setResult);
    {
        MutexLock lock(mutex_);
        stats_.Answered(Nanos(t1 - t0));
    }
    for (PipelineObserver* o : observers_) o->OnAnswer(answer, t0, t1);
}

std::vector<DWORD> Pipeline::Impl::StreamsToCollect(std::vector<uint64_t>* stale) {
    std::vector<DWORD> streams;
    MutexLock lock(mutex_);
    // Per stream asked for, the stale mark as it stood before the call: what was stale then stays stale.
    for (const auto& out : outputStates_) {
        // Each stream gets its mark at the same index, as the collector pairs them by position.
        // With no output started the list is empty, and the collector makes no call at all.
        if (!out->started) continue;
        streams.push_back(out->id);
        stale->push_back(checker_.StaleBefore(out->id));
    }
    collectAsked_ = Clock::now();
    return streams;
}

void Pipeline::Impl::Collected(const model::Collector::Call& call) {
    if (FAILED(call.hr)) AddFailure("ProcessOutput", call.hr, !(shuttingDown_ && call.hr == MF_E_SHUTDOWN));
    if (call.collected == 0 && SUCCEEDED(call.hr)) {
        MutexLock lock(mutex_);
        // A call that succeeds without a sample is put to the checker, which decides whether it
        // ends the run. Nothing is notified: the quota and drain waits look at stalled_ by
        // themselves, within 100 and 50 ms.
        if (checker_.EmptyAnnouncement()) stalled_ = true;
    }
}

void Pipeline::Impl::CheckOutput(DWORD output, IMFSample* sample, uint64_t staleBefore, Clock::time_point asked,
                                 Clock::time_point now) {
    UINT32 disc = 0;
    // The attribute has to be present and nonzero; a sample carrying it with the value 0 counts as
    // unmarked.
    const bool marked = SUCCEEDED(sample->GetUINT32(MFSampleExtension_Discontinuity, &disc)) && disc != 0;
    LONGLONG time = 0;
    const bool timed = SUCCEEDED(sample->GetSampleTime(&time));
    // Read outside the lock: the payload is the one large thing the driver reads per frame.
    SampleContent content;
    const bool read = config_.contentCheck && TakeContent(sample, &content);

    ObservedSampleOut seen;
    IMFMediaType* type = nullptr;  // the type the sample was delivered under
    bool known = false, drained = false;
    {
        MutexLock lock(mutex_);
        // No result means the checker could not match the sample to a delivery. A null content
        // means there is nothing to compare, either because the check is off or because the
        // payload could not be read.
        auto got = checker_.Collect(output, sample, marked, timed, staleBefore, read ? &content : nullptr);
        if (got) {
            known = true;
            // True just for the sample that brings the due count to 0 during a drain. With three
            // due, the first two wake nobody and the third does.
            drained = draining_ && checker_.Due() == 0;
            seen = ObservedSampleOut{output, got->input, got->seq, Nanos(now - got->delivered), asked, now, got->depth};
            stats_.Collected(output, got->format, seen.latencyNs, marked, now);
            // The type is looked up only when there is an observer to receive it, and the index is
            // checked against the list first.
            if (const OutputState* out = observers_.empty() ? nullptr : FindOutputState(output);
                out && got->format < out->formatTypes.size())
                type = out->formatTypes[got->format];
        }
    }
    // Observers see an unmatched sample here too, with a null type; OnSampleOut below is kept for
    // matched ones, which have a sequence number and a latency.
    for (PipelineObserver* o : observers_) o->OnOutputSample(output, sample, type);
    if (!known) return;
    if (drained) progress_.NotifyAll();
    for (PipelineObserver* o : observers_) o->OnSampleOut(seen);
}

// ---- Delivery -----------------------------------------------------------------------------------

bool Pipeline::Impl::OnFrame(DWORD input, IMFSample* sample) {
    // The sample arrives with one reference that this call has to use up: it is released on the
    // early ways out and otherwise passes to ProcessInput.
    InputState* in = FindInput(input);
    if (!in) {
        sample->Release();
        return false;
    }
    OutputState* out = in->output;
    // What the camera put on the sample, before the transform has seen it; read before the gate,
    // so that a change does not wait for the payload's checksum.
    std::optional<SampleContent> content;
    if (out && config_.contentCheck) {
        content.emplace();
        // A failed read leaves no content at all, so the checker never compares against a
        // half-filled one.
        if (!TakeContent(sample, &*content)) content.reset();
    }
    // An input without an output has no gate and counts as running, so its quota applies to each
    // of its frames.
    if (!out) return Deliver(in, nullptr, true, sample, std::nullopt);
    ReaderLock gate(out->gate);
    return Deliver(in, out, out->running, sample, std::move(content));
}

bool Pipeline::Impl::Deliver(InputState* in, OutputState* out, bool running, IMFSample* sample,
                             std::optional<SampleContent> content) {
    const DWORD input = in->id;
    const auto now = Clock::now();
    uint64_t seq = 0, depth = 0;
    bool more = true;
    {
        MutexLock lock(mutex_);
        // Unbound inputs (custom streams) count every delivery; bound ones only into a running output.
        if (running && in->quota && in->counted >= *in->quota) {
            more = false;
        } else {
            if (running) {
                ++in->counted;
                ++countedTotal_;
            }
            seq = ++in->seq;
            if (out) {
                stats_.Delivered(out->id, out->format);
                // Booked before ProcessInput, because the transform may put the sample out on
                // another thread before that call returns, and CheckOutput must then find it.
                if (auto booked = checker_.Delivered(sample, input, out->id, seq, out->format, running, now,
                                                      std::move(content)))
                    depth = *booked;
                else
                    seq = 0;  // not tracked, so not delivered
            } else {
                stats_.UnboundDelivered(input);
            }
            if (in->quota && in->counted >= *in->quota) more = false;
        }
    }
    if (seq == 0) {
        sample->Release();
        progress_.NotifyAll();
        return false;
    }
    // Samples of an unbound input must be dropped: the count a second reference sees before and
    // after tells whether the transform kept its own.
    ULONG before = 0;
    // With the camera holding the sole reference, before is 2. If the transform lets go, one is
    // left and the AddRef after the call gives 2 again; if it keeps the sample, that AddRef gives
    // 3, which is above before.
    if (!out) before = sample->AddRef();
    const auto t0 = Clock::now();
    HRESULT hr = transform_->ProcessInput(input, sample, 0);  // the camera's reference passes to the transform
    if (!observers_.empty()) {
        const ObservedSampleIn seen{input, in->index, out ? std::optional<DWORD>(out->id) : std::nullopt,
                                    seq, t0, Clock::now(), depth};
        for (PipelineObserver* o : observers_) o->OnSampleIn(seen);
    }
    if (FAILED(hr)) AddFailure("ProcessInput(" + std::to_string(input) + ")", hr, !(shuttingDown_ && hr == MF_E_SHUTDOWN));
    if (!out) {
        const ULONG after = sample->AddRef();
        // One release for each AddRef made here. Both come before mutex_ is taken, since
        // OnSampleReturned takes it too.
        sample->Release();
        sample->Release();
        MutexLock lock(mutex_);
        stats_.UnboundDropped(input);
        checker_.UnboundSampleDropped(input, seq, after > before);
    }
    if (!more) progress_.NotifyAll();
    return more;
}

// The transform (or whoever it handed the sample to) let go of a sample. No wait looks for
// returns (the camera's pool has its own), so nothing is woken.
void Pipeline::Impl::OnSampleReturned(DWORD, IMFSample* sample) {
    MutexLock lock(mutex_);
    auto released = checker_.Returned(sample);
    // A sample the checker has no delivery for is left out of the statistics.
    if (!released) return;
    stats_.Released(released->output, released->format, released->atStop);
}

void Pipeline::Impl::SetQuota(DWORD input, uint64_t frames) {
    InputState* in = FindInput(input);
    if (!in) return;
    {
        MutexLock lock(mutex_);
        // The count restarts with each quota: after 50 frames, a quota of 30 asks for 30 more.
        // Both are set before the camera is switched on, so that its first frame already falls
        // under them.
        in->quota = frames;
        in->counted = 0;
    }
    if (camera_) camera_->SetProducing(input, true);
}

void Pipeline::Impl::StopProducing() {
    for (const auto& in : inputStates_) {
        {
            MutexLock lock(mutex_);
            // Freezes the quota where the count stands: at 17 frames it becomes 17, so a frame
            // already on its way to a running output is turned down, and WaitForQuotas finds the
            // input finished. This comes before the camera is told, to cover that gap.
            in->quota = in->counted;
        }
        if (camera_) camera_->SetProducing(in->id, false);
    }
}

bool Pipeline::Impl::WaitForQuotas(std::chrono::milliseconds stall, const ProgressCallback& progress) {
    if (stalled_) return false;
    MutexLock lock(mutex_);
    // The total over all inputs, so a stall is reported only when none of them moves; one slow
    // stream is tolerated while another still counts frames.
    uint64_t lastCounted = countedTotal_;
    auto lastMove = Clock::now();
    for (;;) {
        bool done = true;
        for (const auto& in : inputStates_) {
            if (!in->quota) continue;
            // Only streams the camera runs can deliver; a stream the transform never started
            // shows up as a failed or missing handshake instead.
            if (camera_->StreamState(in->id) == DeviceStreamState_Run && in->counted < *in->quota) done = false;
        }
        if (progress) {
            Progress p = ProgressLocked();
            // The callback runs unlocked on a copy, so it may call back into the driver. It is
            // also called on the last turn, before the result is returned.
            lock.Unlock();
            progress(p);
            lock.Lock();
        }
        if (done) return true;
        if (broken_ || stalled_) return false;
        // Deliveries short of a quota wake nobody, so the wait looks again every 100 ms. A stall
        // is therefore noticed up to about 100 ms after its limit.
        progress_.WaitFor(lock, std::chrono::milliseconds(100));
        if (countedTotal_ != lastCounted) {
            lastCounted = countedTotal_;
            lastMove = Clock::now();
        } else if (Clock::now() - lastMove > stall) {
            // A camera waits while the transform holds its whole pool: samples stuck unannounced.
            const uint64_t due = checker_.Due();
            checker_.Add(ViolationKind::Stall,
                         "no frame was delivered for " + std::to_string(stall.count()) +
                             " ms before the streams reached their frame counts" +
                             (due ? " (" + std::to_string(due) + " samples stuck in the transform, " +
                                        checker_.Books() +
                                        "): queue one METransformHaveOutput per sample queued"
                                  : std::string()));
            stalled_ = true;
            return false;
        }
    }
}

bool Pipeline::Impl::WaitForDrain(std::chrono::milliseconds stall) {
    if (stalled_) return false;
    MutexLock lock(mutex_);
    // Set under the same lock as the first look at the due count. CheckOutput notifies only while
    // this is set, so the last sample cannot slip by between the two.
    draining_ = true;
    const bool drained = DrainLocked(lock, stall);
    draining_ = false;
    return drained;
}

bool Pipeline::Impl::DrainLocked(MutexLock& lock, std::chrono::milliseconds stall) {
    uint64_t lastOut = stats_.FramesOut();
    auto lastMove = Clock::now();
    // Nothing due returns true at once, even when the driver is already broken. Otherwise each
    // frame that comes out restarts the stall time, so a long queue may take longer than the limit
    // as long as it keeps moving.
    while (checker_.Due() != 0) {
        if (broken_ || stalled_) return false;
        progress_.WaitFor(lock, std::chrono::milliseconds(50));
        if (stats_.FramesOut() != lastOut) {
            lastOut = stats_.FramesOut();
            // The due count is read again because it may have reached 0 during the wait without
            // the number of frames out changing; that is a finished drain, not a stall.
            lastMove = Clock::now();
        } else if (checker_.Due() != 0 && Clock::now() - lastMove > stall) {
            checker_.DueLost();
            stalled_ = true;
            return false;
        }
    }
    return true;
}

// Waits until every completed change has had its MEDeviceStreamCreated (read before Shutdown
// discards the queue); the bound only decides that it never comes.
void Pipeline::Impl::WaitForCreatedEvents() {
    MutexLock lock(mutex_);
    // Ends early when reading has ended, as no further event can arrive to settle what is owed.
    progress_.WaitFor(lock, handshakeTimeout_, [&]() REQUIRES(mutex_) { return !checker_.CreatedOwed() || eventsDone_; });
    // Runs after a time-out as well, and under the lock the wait came back with, so an event
    // handled later meets books that are already closed.
    checker_.CloseCreatedEvents();
}

}  // namespace host
