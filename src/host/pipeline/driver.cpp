// The driver's running part: the control thread and its watchdog, the event reader, the camera's
// deliveries and returns, and the control operations. What happens goes to the checker and the
// statistics under mutex_, and to the observers after it.
#include <algorithm>

#include "host/pipeline/driver.h"
#include "host/pipeline/input_answer.h"
#include "host/text/mftext.h"

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

int64_t Nanos(Clock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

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

void Pipeline::Impl::AddViolation(ViolationKind kind, std::string detail) {
    std::lock_guard lock(mutex_);
    checker_.Add(kind, std::move(detail));
}

void Pipeline::Impl::AddFailure(const std::string& call, HRESULT hr, bool violation) {
    FailedCall failure{call, hr};
    {
        std::lock_guard lock(mutex_);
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
    std::unique_lock lock(controlMutex_);
    for (;;) {
        controlChanged_.wait(lock, [&] { return controlQuit_ || controlJob_; });
        if (controlJob_) {
            std::shared_ptr<Job> job = std::move(controlJob_);
            controlJob_.reset();
            lock.unlock();
            HRESULT hr = job->fn();
            lock.lock();
            job->hr = hr;
            job->done = true;
            controlChanged_.notify_all();
            continue;
        }
        return;
    }
}

std::optional<HRESULT> Pipeline::Impl::Control(const std::string& what, std::function<HRESULT()> fn) {
    if (hung_) return std::nullopt;
    auto job = std::make_shared<Job>();
    job->fn = std::move(fn);
    std::unique_lock lock(controlMutex_);
    controlJob_ = job;
    controlChanged_.notify_all();
    if (controlChanged_.wait_for(lock, handshakeTimeout_, [&] { return job->done; })) return job->hr;
    lock.unlock();

    AddViolation(ViolationKind::HandshakeTimeout,
                 what + " did not return within " + std::to_string(handshakeTimeout_.count()) + " ms");
    broken_ = true;
    // Shutting the transform down ends a handshake wait; on its own thread, as it may block too.
    if (!shuttingDown_.exchange(true) && shutdown_)
        std::thread([s = shutdown_] { s->Shutdown(); }).detach();
    lock.lock();
    if (controlChanged_.wait_for(lock, handshakeTimeout_, [&] { return job->done; })) return job->hr;
    hung_ = true;
    return std::nullopt;
}

// ---- Events -------------------------------------------------------------------------------------

bool Pipeline::Impl::StartReading() {
    if (config_.releaseWithoutShutdown) {
        poller_ = std::thread([this] { PollEvents(); });
        return true;
    }
    reader_.Attach(new EventReader(this));
    const HRESULT hr = generator_->BeginGetEvent(reader_.Get(), nullptr);
    if (FAILED(hr)) {
        AddFailure("BeginGetEvent", hr);
        EventsEnded();
        return false;
    }
    return true;
}

void Pipeline::Impl::PollEvents() {
    while (!pollQuit_) {
        ComPtr<IMFMediaEvent> event;
        const HRESULT hr = generator_->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.GetAddressOf());
        if (hr == MF_E_NO_EVENTS_AVAILABLE) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (FAILED(hr)) {
            if (!(shuttingDown_ && hr == MF_E_SHUTDOWN)) AddFailure("GetEvent", hr);
            break;
        }
        HandleEvent(event.Get());
    }
    EventsEnded();
}

bool Pipeline::Impl::StopPolling() {
    if (!poller_.joinable()) return true;
    pollQuit_ = true;
    bool ended;
    {
        std::unique_lock lock(mutex_);
        ended = progress_.wait_for(lock, handshakeTimeout_, [&] { return eventsDone_; });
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
        std::lock_guard lock(mutex_);
        eventsDone_ = true;
    }
    progress_.notify_all();
}

void Pipeline::Impl::OnEventResult(IMFAsyncResult* result) {
    ComPtr<IMFMediaEvent> event;
    HRESULT hr = generator_->EndGetEvent(result, event.GetAddressOf());
    if (FAILED(hr)) {
        if (!(shuttingDown_ && hr == MF_E_SHUTDOWN)) AddFailure("EndGetEvent", hr);
        EventsEnded();
        return;
    }
    if (!event) {
        // Nothing to read the event from: the reading ends, as at any failure of the generator.
        AddViolation(ViolationKind::CallFailed, "EndGetEvent returned " + HrText(hr) + " and a null event");
        EventsEnded();
        return;
    }
    HandleEvent(event.Get());
    event.Reset();
    hr = generator_->BeginGetEvent(reader_.Get(), nullptr);
    if (FAILED(hr)) {
        if (!(shuttingDown_ && hr == MF_E_SHUTDOWN)) AddFailure("BeginGetEvent", hr);
        EventsEnded();
    }
}

void Pipeline::Impl::HandleEvent(IMFMediaEvent* event) {
    MediaEventType type = MEUnknown;
    GUID extended = GUID_NULL;
    HRESULT status = S_OK;
    event->GetType(&type);
    event->GetExtendedType(&extended);
    event->GetStatus(&status);
    std::optional<UINT32> stream;
    UINT32 value = 0;
    if (SUCCEEDED(event->GetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, &value))) stream = value;
    {
        std::lock_guard lock(mutex_);
        stats_.Event(EventName(type, extended));
    }
    for (PipelineObserver* o : observers_) o->OnEvent(type, extended, status, stream);

    if (type == METransformInputStreamStateChanged) {
        AnswerInputChange(stream);
    } else if (type == METransformHaveOutput) {
        CollectOutput();
    } else if (type == MEUnknown && IsEqualGUID(extended, MEDeviceStreamCreated)) {
        bool paired;
        {
            std::lock_guard lock(mutex_);
            paired = checker_.StreamCreatedEvent(stream);
        }
        if (paired) progress_.notify_all();
    } else if (type == MEError) {
        std::lock_guard lock(mutex_);
        stats_.ErrorEvent(status);
        checker_.Add(ViolationKind::ErrorEvent, "MEError with status " + HrText(status));
    }
}

void Pipeline::Impl::AnswerInputChange(std::optional<UINT32> stream) {
    {
        std::lock_guard lock(mutex_);
        if (!checker_.InputChangeEvent(stream)) return;
    }
    const DWORD id = *stream;
    const auto t0 = Clock::now();
    AnswerOptions options;
    options.apply = [this](DWORD input, IMFMediaType* type, DeviceStreamState state) {
        const HRESULT applied = camera_->SetOutputStreamState(input, type, state, 0);
        if (FAILED(applied))
            AddFailure("the source stream " + std::to_string(input) + " rejecting the preferred " +
                           std::string(ShortStateName(state)) + " " + MediaTypeSummary(type),
                       applied);
        return applied;
    };
    const InputChangeAnswer answer = host::AnswerInputChange(transform_.Get(), id, options);
    {
        std::lock_guard lock(mutex_);
        if (InputState* in = FindInput(id)) {
            ++in->answers;
            in->answered = answer.state;
            in->answerFailed = FAILED(answer.Result()) || FAILED(answer.applied);
        }
    }
    progress_.notify_all();
    if (FAILED(answer.preferredResult)) {
        AddFailure("GetInputStreamPreferredState(" + std::to_string(id) + ")", answer.preferredResult);
        return;
    }
    if (FAILED(answer.setResult)) AddFailure("SetInputStreamState(" + std::to_string(id) + ")", answer.setResult);
    const auto t1 = Clock::now();
    {
        std::lock_guard lock(mutex_);
        stats_.Answered(Nanos(t1 - t0));
    }
    for (PipelineObserver* o : observers_) o->OnAnswer(answer, t0, t1);
}

void Pipeline::Impl::CollectOutput() {
    std::vector<MFT_OUTPUT_DATA_BUFFER> buffers;
    // Per stream asked for, the stale mark as it stood before the call: what was stale then stays stale.
    std::vector<std::pair<DWORD, uint64_t>> asked;
    {
        std::lock_guard lock(mutex_);
        checker_.Announced();
        if (collectedAhead_ > 0) {
            --collectedAhead_;
            return;
        }
        for (const auto& out : outputStates_) {
            if (!out->started) continue;
            buffers.push_back(MFT_OUTPUT_DATA_BUFFER{out->id, nullptr, 0, nullptr});
            asked.emplace_back(out->id, checker_.StaleBefore(out->id));
        }
    }
    if (buffers.empty()) return;
    DWORD status = 0;
    const auto t0 = Clock::now();
    HRESULT hr = transform_->ProcessOutput(0, DWORD(buffers.size()), buffers.data(), &status);
    const auto now = Clock::now();
    if (FAILED(hr)) AddFailure("ProcessOutput", hr, !(shuttingDown_ && hr == MF_E_SHUTDOWN));
    uint64_t collected = 0;
    for (auto& b : buffers) {
        if (b.pEvents) b.pEvents->Release();
        if (b.pSample) {
            ++collected;
            uint64_t stale = 0;
            for (const auto& [id, before] : asked)
                if (id == b.dwStreamID) stale = before;
            CheckOutput(b.dwStreamID, b.pSample, stale, t0, now);
            b.pSample->Release();
        }
    }
    if (collected > 1) {
        std::lock_guard lock(mutex_);
        collectedAhead_ += collected - 1;
    }
    if (collected == 0 && SUCCEEDED(hr)) {
        std::lock_guard lock(mutex_);
        if (checker_.EmptyAnnouncement()) stalled_ = true;
    }
}

void Pipeline::Impl::CheckOutput(DWORD output, IMFSample* sample, uint64_t staleBefore, Clock::time_point asked,
                                 Clock::time_point now) {
    UINT32 disc = 0;
    const bool marked = SUCCEEDED(sample->GetUINT32(MFSampleExtension_Discontinuity, &disc)) && disc != 0;
    LONGLONG time = 0;
    const bool timed = SUCCEEDED(sample->GetSampleTime(&time));
    // Read outside the lock: the payload is the one large thing the driver reads per frame.
    SampleContent content;
    const bool read = config_.contentCheck && TakeContent(sample, &content);

    ObservedSampleOut seen;
    IMFMediaType* type = nullptr;  // the type the sample was delivered under
    bool known = false;
    {
        std::lock_guard lock(mutex_);
        auto got = checker_.Collect(output, sample, marked, timed, staleBefore, read ? &content : nullptr);
        if (got) {
            known = true;
            seen = ObservedSampleOut{output, got->input, got->seq, Nanos(now - got->delivered), asked, now, got->depth};
            stats_.Collected(output, got->format, seen.latencyNs, marked, now);
            if (const OutputState* out = observers_.empty() ? nullptr : FindOutputState(output);
                out && got->format < out->formatTypes.size())
                type = out->formatTypes[got->format];
        }
    }
    for (PipelineObserver* o : observers_) o->OnOutputSample(output, sample, type);
    if (!known) return;
    progress_.notify_all();
    for (PipelineObserver* o : observers_) o->OnSampleOut(seen);
}

// ---- Delivery -----------------------------------------------------------------------------------

bool Pipeline::Impl::OnFrame(DWORD input, IMFSample* sample) {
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
        if (!TakeContent(sample, &*content)) content.reset();
    }
    std::shared_lock<std::shared_mutex> gate;
    if (out) gate = std::shared_lock<std::shared_mutex>(out->gate);
    const auto now = Clock::now();
    uint64_t seq = 0, depth = 0;
    bool more = true;
    {
        std::lock_guard lock(mutex_);
        // Unbound inputs (custom streams) count every delivery; bound ones only into a running output.
        const bool running = out ? out->running : true;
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
        progress_.notify_all();
        return false;
    }
    // Samples of an unbound input must be dropped: the count a second reference sees before and
    // after tells whether the transform kept its own.
    ULONG before = 0;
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
        sample->Release();
        sample->Release();
        std::lock_guard lock(mutex_);
        stats_.UnboundDropped(input);
        checker_.UnboundSampleDropped(input, seq, after > before);
    }
    if (!more) progress_.notify_all();
    return more;
}

// The transform (or whoever it handed the sample to) let go of a sample.
void Pipeline::Impl::OnSampleReturned(DWORD, IMFSample* sample) {
    {
        std::lock_guard lock(mutex_);
        auto released = checker_.Returned(sample);
        if (!released) return;
        stats_.Released(released->output, released->format, released->atStop);
    }
    progress_.notify_all();
}

void Pipeline::Impl::SetQuota(DWORD input, uint64_t frames) {
    InputState* in = FindInput(input);
    if (!in) return;
    {
        std::lock_guard lock(mutex_);
        in->quota = frames;
        in->counted = 0;
    }
    if (camera_) camera_->SetProducing(input, true);
}

void Pipeline::Impl::StopProducing() {
    for (const auto& in : inputStates_) {
        {
            std::lock_guard lock(mutex_);
            in->quota = in->counted;
        }
        if (camera_) camera_->SetProducing(in->id, false);
    }
}

bool Pipeline::Impl::WaitForQuotas(std::chrono::milliseconds stall, const ProgressCallback& progress) {
    if (stalled_) return false;
    std::unique_lock lock(mutex_);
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
            Progress p{stats_.FramesOut(), std::chrono::duration<double>(Clock::now() - started_).count()};
            lock.unlock();
            progress(p);
            lock.lock();
        }
        if (done) return true;
        if (broken_ || stalled_) return false;
        progress_.wait_for(lock, std::chrono::milliseconds(100));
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
    std::unique_lock lock(mutex_);
    uint64_t lastOut = stats_.FramesOut();
    auto lastMove = Clock::now();
    while (checker_.Due() != 0) {
        if (broken_ || stalled_) return false;
        progress_.wait_for(lock, std::chrono::milliseconds(50));
        if (stats_.FramesOut() != lastOut) {
            lastOut = stats_.FramesOut();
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
    std::unique_lock lock(mutex_);
    progress_.wait_for(lock, handshakeTimeout_, [&] { return !checker_.CreatedOwed() || eventsDone_; });
    checker_.CloseCreatedEvents();
}

// ---- Control operations -------------------------------------------------------------------------

HRESULT Pipeline::Impl::SetOutputState(DWORD output, int typeIndex, DeviceStreamState state) {
    OutputState* out = FindOutputState(output);
    const Output* info = nullptr;
    for (const auto& o : outputs_)
        if (o.id == output) info = &o;
    if (!out || !info) return E_INVALIDARG;
    if (typeIndex >= int(info->types.size())) return E_INVALIDARG;
    if (broken_) return E_ABORT;
    ComPtr<IMFMediaType> type;
    if (typeIndex >= 0) type = info->types[size_t(typeIndex)];

    const std::string typeName = type ? MediaTypeSummary(type.Get()) : std::string();
    const std::string what = "SetOutputStreamState(" + std::to_string(output) + ", " +
                             (type ? typeName : std::string("no type")) + ", " + ShortStateName(state) + ")";
    uint64_t change = 0;
    bool repeat = false;
    {
        std::unique_lock gate(out->gate);
        std::lock_guard lock(mutex_);
        // The transform answers a request for the current type and state without a change.
        repeat = typeIndex >= 0 && typeIndex == out->typeIndex && state == out->state && out->started;
        out->running = false;
        out->started = true;
        change = checker_.ChangeBegins(output, repeat, state != DeviceStreamState_Run);
        // Frames count for the new type from the start of the change: the transform may start the
        // source and hand frames out before the change returns.
        if (type) {
            out->format = stats_.FormatOf(output, typeName);
            if (out->format == out->formatTypes.size()) out->formatTypes.push_back(type.Get());
        }
    }

    const auto t0 = Clock::now();
    auto result = Control(what, [t = transform_, type, output, state] {
        return t->SetOutputStreamState(output, type.Get(), state, 0);
    });
    const auto t1 = Clock::now();
    if (!observers_.empty())
        Called({"SetOutputStreamState", "handshake", t0, t1,
                {{"output", std::to_string(output)},
                 {"state", ShortStateName(state)},
                 {"type", type ? typeName : "none"},
                 {"hr", result ? HrText(*result) : "no return"}}});
    if (!result) return E_ABORT;
    HRESULT hr = *result;
    {
        std::lock_guard lock(mutex_);
        stats_.StateChangeReturned(output, Nanos(t1 - t0));
        checker_.ChangeReturned(output, change, repeat, SUCCEEDED(hr), what);
    }
    if (FAILED(hr)) {
        AddFailure(what, hr);
        return hr;
    }
    auto now = std::make_shared<DeviceStreamState>(DeviceStreamState_Stop);
    auto got = Control("GetOutputStreamState(" + std::to_string(output) + ")",
                       [t = transform_, output, now] { return t->GetOutputStreamState(output, now.get()); });
    if (got && FAILED(*got))
        AddFailure("GetOutputStreamState(" + std::to_string(output) + ")", *got);
    else if (got && *now != state)
        AddViolation(ViolationKind::StateMismatch, "after " + what + " the output reports " + StreamStateName(*now));
    {
        std::unique_lock gate(out->gate);
        std::lock_guard lock(mutex_);
        out->state = state;
        if (typeIndex >= 0) out->typeIndex = typeIndex;
        stats_.StateChanged(output, type ? std::optional<std::string>(typeName) : std::nullopt, !repeat);
        out->running = state == DeviceStreamState_Run;
        checker_.ChangeOver();
    }
    return hr;
}

HRESULT Pipeline::Impl::Flush(const std::vector<OutputState*>& outputs, const std::string& what,
                              std::function<HRESULT()> call) {
    if (broken_) return E_ABORT;
    std::vector<std::pair<OutputState*, uint64_t>> flushes;
    for (OutputState* out : outputs) {
        std::unique_lock gate(out->gate);
        std::lock_guard lock(mutex_);
        out->running = false;
        flushes.emplace_back(out, checker_.FlushBegins(out->id));
    }
    const auto t0 = Clock::now();
    auto result = Control(what, std::move(call));
    Called({what, "flush", t0, Clock::now(), {}});
    if (!result) return E_ABORT;
    if (FAILED(*result)) AddFailure(what, *result);
    for (auto [out, flush] : flushes) {
        std::unique_lock gate(out->gate);
        std::lock_guard lock(mutex_);
        checker_.FlushReturned(out->id, flush, SUCCEEDED(*result));
        out->running = out->state == DeviceStreamState_Run;
    }
    return *result;
}

HRESULT Pipeline::Impl::FlushOutput(DWORD output) {
    OutputState* out = FindOutputState(output);
    if (!out) return E_INVALIDARG;
    return Flush({out}, "FlushOutputStream(" + std::to_string(output) + ")",
                 [t = transform_, output] { return t->FlushOutputStream(output, 0); });
}

HRESULT Pipeline::Impl::FlushAll() {
    std::vector<OutputState*> all;
    for (const auto& out : outputStates_) all.push_back(out.get());
    return Flush(all, "ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH)",
                 [t = transform_] { return t->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0); });
}

HRESULT Pipeline::Impl::StreamingMessage(MFT_MESSAGE_TYPE message) {
    if (broken_) return E_ABORT;
    const bool begin = message == MFT_MESSAGE_NOTIFY_BEGIN_STREAMING;
    const std::string what = begin ? "ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING)"
                                   : "ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING)";
    std::vector<uint64_t> answersBefore;
    {
        std::lock_guard lock(mutex_);
        checker_.StreamingBegins(begin, CustomInputs());
        for (const auto& in : inputStates_) answersBefore.push_back(in->answers);
    }
    const auto t0 = Clock::now();
    auto result = Control(what, [t = transform_, message] { return t->ProcessMessage(message, 0); });
    const auto t1 = Clock::now();
    Called({what, "message", t0, t1, {}});
    if (result && SUCCEEDED(*result)) WaitForCustomSteps(what, begin, answersBefore);
    {
        std::lock_guard lock(mutex_);
        stats_.StreamingMessage(begin, Nanos(t1 - t0));
        checker_.StreamingReturned(begin, result && SUCCEEDED(*result));
    }
    if (!result) return E_ABORT;
    if (FAILED(*result)) {
        AddFailure(what, *result);
        return *result;
    }
    streaming_ = begin;
    // Custom streams follow streaming: running with their first type after begin, stopped after end.
    for (const auto& in : inputStates_) {
        if (!in->custom || !in->hasTypes) continue;
        const DeviceStreamState want = begin ? DeviceStreamState_Run : DeviceStreamState_Stop;
        const DeviceStreamState is = camera_->StreamState(in->id);
        if (is != want)
            AddViolation(ViolationKind::StateMismatch, "after " + what + " custom stream " + std::to_string(in->id) +
                                                           " is " + StreamStateName(is) + " at the source");
    }
    return S_OK;
}

// The custom streams' steps run on the event thread as the answers come: the message itself
// waits for none. A stream without a type is not started, so begin moves only those with one.
void Pipeline::Impl::WaitForCustomSteps(const std::string& what, bool begin, const std::vector<uint64_t>& answersBefore) {
    const DeviceStreamState want = begin ? DeviceStreamState_Run : DeviceStreamState_Stop;
    std::vector<DWORD> late;
    {
        std::unique_lock lock(mutex_);
        auto settled = [&](size_t i) {
            const InputState& in = *inputStates_[i];
            if (!in.custom || (begin && !in.hasTypes)) return true;
            return in.answers > answersBefore[i] && (in.answered == want || in.answerFailed);
        };
        progress_.wait_for(lock, handshakeTimeout_, [&] {
            if (eventsDone_ || shuttingDown_) return true;
            for (size_t i = 0; i < inputStates_.size(); ++i)
                if (!settled(i)) return false;
            return true;
        });
        if (eventsDone_ || shuttingDown_) return;
        for (size_t i = 0; i < inputStates_.size(); ++i)
            if (!settled(i)) late.push_back(inputStates_[i]->id);
    }
    for (DWORD id : late)
        AddViolation(ViolationKind::HandshakeTimeout, "after " + what + " custom stream " + std::to_string(id) +
                                                          " was not " + StreamStateName(want) + " within " +
                                                          std::to_string(handshakeTimeout_.count()) + " ms");
}

HRESULT Pipeline::Impl::ShutdownWhileStreaming() {
    if (broken_ || !shutdown_ || !started_ok_) return E_ABORT;
    // The changes that returned before now queued their MEDeviceStreamCreated already; it is read
    // before Shutdown discards the queue, so the check of one per change still holds.
    WaitForCreatedEvents();
    if (shuttingDown_.exchange(true)) return S_OK;
    shutDownEarly_ = true;
    for (const auto& out : outputStates_) {
        std::unique_lock gate(out->gate);
        std::lock_guard lock(mutex_);
        out->running = false;
    }
    {
        std::lock_guard lock(mutex_);
        checker_.AbandonQueued();  // what is queued goes with the transform
    }
    auto result = Control("Shutdown", [s = shutdown_] { return s->Shutdown(); });
    if (!result) return E_ABORT;
    if (FAILED(*result)) AddFailure("Shutdown", *result);
    return *result;
}

}  // namespace host
