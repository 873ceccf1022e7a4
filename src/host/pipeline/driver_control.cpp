// The driver's control operations: the stream-state changes, flushes, streaming messages (and the
// wait for the custom streams' steps they start) and the shutdown while streaming, each made on
// the control thread under its watchdog and booked with the checker and the statistics.
#include "host/pipeline/driver.h"
#include "host/text/mftext.h"

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

int64_t Nanos(Clock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

}  // namespace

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
        WriterLock gate(out->gate);
        MutexLock lock(mutex_);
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
        MutexLock lock(mutex_);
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
        WriterLock gate(out->gate);
        MutexLock lock(mutex_);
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
        WriterLock gate(out->gate);
        MutexLock lock(mutex_);
        out->running = false;
        flushes.emplace_back(out, checker_.FlushBegins(out->id));
    }
    const auto t0 = Clock::now();
    auto result = Control(what, std::move(call));
    Called({what, "flush", t0, Clock::now(), {}});
    if (!result) return E_ABORT;
    if (FAILED(*result)) AddFailure(what, *result);
    for (auto [out, flush] : flushes) {
        WriterLock gate(out->gate);
        MutexLock lock(mutex_);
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
    // The custom streams the message moves: a stream without a type is not started, so begin
    // moves only those with one.
    std::vector<DWORD> moved;
    for (const auto& in : inputStates_)
        if (in->custom && (!begin || in->hasTypes)) moved.push_back(in->id);
    const std::map<DWORD, uint64_t> answersBefore = answerer_->AnswerCounts(moved);
    {
        MutexLock lock(mutex_);
        checker_.StreamingBegins(begin, CustomInputs());
    }
    const auto t0 = Clock::now();
    auto result = Control(what, [t = transform_, message] { return t->ProcessMessage(message, 0); });
    const auto t1 = Clock::now();
    Called({what, "message", t0, t1, {}});
    if (result && SUCCEEDED(*result)) WaitForCustomSteps(what, begin, answersBefore);
    {
        MutexLock lock(mutex_);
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
// waits for none.
void Pipeline::Impl::WaitForCustomSteps(const std::string& what, bool begin,
                                        const std::map<DWORD, uint64_t>& answersBefore) {
    const DeviceStreamState want = begin ? DeviceStreamState_Run : DeviceStreamState_Stop;
    if (shuttingDown_) return;
    std::vector<DWORD> late;
    if (answerer_->WaitSteps(answersBefore, want, DWORD(handshakeTimeout_.count()), &late)) return;
    {
        // The reader ended or the transform is going: nothing more is asked.
        MutexLock lock(mutex_);
        if (eventsDone_ || shuttingDown_) return;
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
        WriterLock gate(out->gate);
        MutexLock lock(mutex_);
        out->running = false;
    }
    {
        MutexLock lock(mutex_);
        checker_.AbandonQueued();  // what is queued goes with the transform
    }
    auto result = Control("Shutdown", [s = shutdown_] { return s->Shutdown(); });
    if (!result) return E_ABORT;
    if (FAILED(*result)) AddFailure("Shutdown", *result);
    return *result;
}

}  // namespace host
