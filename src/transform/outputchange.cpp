#include "transform/outputchange.h"

DMFT_TRACE_FILE(0x3c5e8a41, 0x7d20, 0x4b6f, 0x91, 0x0e, 0x5a, 0x2b, 0xc4, 0x77, 0x18, 0xd3);

namespace {
constexpr size_t kStateCount = 4;

// The state asked of the input stream, by the output stream's previous state (row) and the
// requested output state (column). An output stream left Disabled keeps its input Disabled.
constexpr DeviceStreamState StreamStateTargetTable[kStateCount][kStateCount] = {
    {DeviceStreamState_Stop, DeviceStreamState_Pause, DeviceStreamState_Run, DeviceStreamState_Disabled},
    {DeviceStreamState_Stop, DeviceStreamState_Pause, DeviceStreamState_Run, DeviceStreamState_Disabled},
    {DeviceStreamState_Stop, DeviceStreamState_Pause, DeviceStreamState_Run, DeviceStreamState_Disabled},
    {DeviceStreamState_Disabled, DeviceStreamState_Disabled, DeviceStreamState_Disabled, DeviceStreamState_Disabled},
};

constexpr DWORD kSameFormat =
    MF_MEDIATYPE_EQUAL_MAJOR_TYPES | MF_MEDIATYPE_EQUAL_FORMAT_TYPES | MF_MEDIATYPE_EQUAL_FORMAT_DATA;

// Both null, or the same format (extra attributes of either side do not count).
bool SameFormat(IMFMediaType* a, IMFMediaType* b) {
    if (!a || !b) return a == b;
    DWORD flags = 0;
    const HRESULT hr = a->IsEqual(b, &flags);
    return hr == S_OK || (hr == S_FALSE && (flags & kSameFormat) == kSameFormat);
}

// Exactly equal, as the shortcut requires.
bool Equal(IMFMediaType* a, IMFMediaType* b) {
    DWORD flags = 0;
    return a && b && a->IsEqual(b, &flags) == S_OK;
}
}  // namespace

COutputStreamChange::COutputStreamChange(IPinOwner& transform, CInPin& inputPin, COutPin& outputPin,
                                         IMFMediaType* requestedType, IMFMediaType* matchingEntry,
                                         DeviceStreamState requestedState) noexcept
    : lock(outputPin.SampleLock()),
      owner(transform),
      input(inputPin),
      output(outputPin),
      requested(requestedType),
      match(matchingEntry),
      state(requestedState) {}

COutputStreamChange::~COutputStreamChange() {
    if (ownsHandshake) input.EndHandshake();
}

HRESULT COutputStreamChange::Run() {
    HRESULT hr = Quiesce();
    if (FAILED(hr)) return hr;
    if (ChangesNothing()) return S_OK;
    hr = Ask();
    if (FAILED(hr)) return hr;
    hr = AwaitAnswer();
    if (FAILED(hr)) return hr;
    return Apply();
}

// Idle -> Quiesced. A second change would take the first one's Disabled states for the stream's
// own and overwrite its preference while the first waits unlocked.
HRESULT COutputStreamChange::Quiesce() {
    if (!input.TryBeginHandshake()) RETURN_IF_FAILED_TRACED(MF_E_INVALIDREQUEST, output.GetStreamId());
    ownsHandshake = true;
    // From here on neither pin passes samples.
    previousInput = input.SetState(DeviceStreamState_Disabled);
    previousOutput = output.SetState(DeviceStreamState_Disabled);
    AssertOwnPin(output);
    output.Flush();
    input.Flush();
    const size_t row = static_cast<size_t>(previousOutput) < kStateCount ? previousOutput : DeviceStreamState_Disabled;
    target = StreamStateTargetTable[row][state];
    step = Step::Quiesced;
    return S_OK;
}

// Quiesced -> Unchanged. Only when every record already says what the request asks: the output
// in the requested state with the requested type, its input where the table asks with the
// matching entry. An output Run over a Disabled input (the table's Disabled row), or an output
// whose type differs from its input's after a change that stopped half way, goes through the
// handshake instead.
bool COutputStreamChange::ChangesNothing() {
    if (state != previousOutput || previousInput != target) return false;
    if (!Equal(match, input.GetCurrentMediaType().Get())) return false;
    if (!Equal(requested, output.GetCurrentMediaType().Get())) return false;
    input.SetState(previousInput);
    output.SetState(previousOutput);
    step = Step::Unchanged;
    return true;
}

// Quiesced -> Asked. Without the event the pipeline never answers: fail instead of waiting.
HRESULT COutputStreamChange::Ask() {
    // Read first: a request that fails before it records anything leaves the preference as it is.
    input.GetPreferredState(&previousPreference.state, previousPreference.mediaType.ReleaseAndGetAddressOf());
    const HRESULT hr = input.RequestStateChange(match, target, &previousPreference);
    if (FAILED(hr)) return Withdraw(hr);
    step = Step::Asked;
    return S_OK;
}

// Asked -> Answered, with the lock left for the wait: the pipeline's GetInputStreamPreferredState
// and SetInputStreamState need it.
HRESULT COutputStreamChange::AwaitAnswer() {
    HRESULT hr = S_OK;
    {
        AutoUnlock unlock(lock);
        hr = WaitForAnswer();
    }
    if (FAILED(hr)) return Withdraw(hr);
    // The pipeline has set the input: whatever fails from here on cannot take that back.
    if (owner.IsShuttingDown()) return Stop(MF_E_SHUTDOWN);
    // A late answer to an earlier change, or a pipeline that set something else: the output cannot
    // take a type its input does not have.
    if (!InputIsAsAsked()) return Stop(MF_E_INVALIDREQUEST);
    step = Step::Answered;
    return S_OK;
}

// Answered -> Done.
HRESULT COutputStreamChange::Apply() {
    AssertOwnPin(output);
    HRESULT hr = output.ChangeMediaType(match, requested, state);
    if (FAILED(hr)) return Stop(hr);
    hr = owner.QueueInputStreamEvent(MEUnknown, MEDeviceStreamCreated, output.GetStreamId());
    // An output the pipeline was not told about carries no frames.
    if (FAILED(hr)) return Stop(hr);
    output.SetDiscontinuity(TRUE);
    step = Step::Done;
    return S_OK;
}

// Quiesced (Ask failed) or Asked -> Withdrawn: the pipeline applied nothing, so everything goes back, and the
// next request starts from the real states instead of a Disabled one that nobody asked for.
HRESULT COutputStreamChange::Withdraw(HRESULT failure) {
    TRACE_ERROR(failure, output.GetStreamId(), input.GetStreamId(), static_cast<UINT32>(step));
    input.RestorePreference(previousPreference);
    input.SetState(previousInput);
    output.SetState(previousOutput);
    step = Step::Withdrawn;
    return failure;
}

// Asked or Answered -> Stopped: the input keeps what the pipeline set (the source delivers that),
// the output keeps its type and passes nothing.
HRESULT COutputStreamChange::Stop(HRESULT failure) {
    TRACE_ERROR(failure, output.GetStreamId(), input.GetStreamId(), static_cast<UINT32>(step));
    output.SetState(previousOutput == DeviceStreamState_Disabled ? DeviceStreamState_Disabled : DeviceStreamState_Stop);
    step = Step::Stopped;
    return failure;
}

bool COutputStreamChange::InputIsAsAsked() {
    if (input.GetState() != target) return false;
    // Without a type asked for, none is expected back.
    return !match || SameFormat(match, input.GetCurrentMediaType().Get());
}
