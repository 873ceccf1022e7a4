/*
 * Puts a transform on a fake two-stream camera, lets a scenario's actors drive it, and gathers
 * what goes wrong as text in violations instead of stopping. Create must succeed first, since the
 * later methods use the transform pointer without checking it. StartOutput and BeginStreaming go
 * through SetupCall, which answers input changes on the calling thread. During the run StartReader
 * sends events to OnEvent, which feeds the answerer and the collector, and collected samples land
 * in one list. CheckStreamConsistent and CheckSamples then judge the outcome, and Teardown
 * compares live object counts with those the constructor took.
 */
#include "explore/world.h"

#include <cstdio>
#include <set>
#include <thread>

#include "platform/testing.h"
#include "transform/multipinmft.h"

namespace explore {

namespace pt = platform::testing;
using dmfttest::kCategoryCustom;
using dmfttest::kCategoryPreview;

// Eight hex digits without a prefix, so E_FAIL gives "80004005". The cast is there because %X
// takes an unsigned value.
std::string HrText(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(hr));
    return text;
}

const char* StateName(DeviceStreamState state) {
    switch (state) {
        case DeviceStreamState_Stop: return "Stop";
        case DeviceStreamState_Pause: return "Pause";
        case DeviceStreamState_Run: return "Run";
        case DeviceStreamState_Disabled: return "Disabled";
        default: return "?";
    }
}

// ---- The pipeline's reader -----------------------------------------------------------------------

bool World::OnEvent(const host::model::PipelineEvent& e) {
    if (e.IsInputChange()) {
        // Both flags are read anew for each event, so a scenario can stop the answers mid-run. The
        // answerer is told of the change even then, with the Ignore policy.
        const bool answering = answer && !shuttingDown;
        answerer_->Asked(e.stream, answering ? host::model::AnswerPolicy::Answer() : host::model::AnswerPolicy::Ignore());
    } else if (e.IsHaveOutput()) {
        ++haveOutputEvents;
        collector_->Announced();
    } else if (e.IsStreamCreated()) {
        ++streamCreatedEvents;
    }
    return true;
}

// ---- World --------------------------------------------------------------------------------------

World::World() : liveObjects_(pt::LiveObjectsTotal()), liveEvents_(pt::LiveKernelEvents()) {}

World::~World() = default;

bool World::Create(std::string* error) {
    camera_ = FakeDeviceSource::Make({
        {0, kCategoryPreview, {dmfttest::Nv12(640, 480, 30), dmfttest::Mjpg(1280, 720, 30)}},
        {1, kCategoryCustom, {dmfttest::Mjpg(320, 240, 30)}},
    });
    if (!camera_) {
        *error = "no camera";
        return false;
    }
    camera_->SetInputStreamIds({});
    HRESULT hr = dmfttest::CreateTransform(IID_IMFDeviceTransform, transform_.ReleaseAndGetVoidAddressOf());
    ComPtr<IMFAttributes> attributes;
    // Each step runs only if the one before it succeeded, so the single check below reports the
    // first failure.
    if (SUCCEEDED(hr))
        hr =
            dmfttest::CreateInitAttributes(static_cast<IKsControl*>(camera_.Get()), nullptr, attributes.GetAddressOf());
    if (SUCCEEDED(hr)) hr = transform_->InitializeTransform(attributes.Get());
    if (FAILED(hr)) {
        *error = "transform not created: " + HrText(hr);
        return false;
    }
    host::model::InputAnswerer::Options answering;
    // The hook is looked up when an answer is made, not here, so a scenario may set it after
    // Create and Teardown may clear it.
    answering.beforeAnswer = [this](DWORD stream) {
        if (beforeAnswer) beforeAnswer(stream);
        // Counted after the hook returns, so a hook that blocks also holds back the count. The
        // bound keeps the index inside the two-element array.
        if (stream < 2) ++answersStarted[stream];
    };
    answering.afterAnswer = [this](const host::InputChangeAnswer& a, auto, auto) {
        if (afterAnswer) afterAnswer(a.input);
    };
    answerer_ = std::make_unique<host::model::InputAnswerer>(transform_.Get(), std::move(answering));
    host::model::Collector::Options collecting;
    collecting.sample = [this](DWORD output, IMFSample* sample, uint64_t) {
        // If no time can be read, -1 stays, and CheckSamples then reports the sample as out of
        // order because its own starting value is also -1.
        LONGLONG time = -1;
        sample->GetSampleTime(&time);
        collected.push_back({output, time});
    };
    collector_ = std::make_unique<host::model::Collector>(transform_.Get(), std::move(collecting));
    collector_->SetStreams({kOut});
    return true;
}

ComPtr<IMFMediaType> World::Type(DWORD index) const {
    ComPtr<IMFMediaType> type;
    transform_->GetOutputAvailableType(kOut, index, type.GetAddressOf());
    return type;
}

// Queued on the transform's own generator after the setup call returns: the last event to read.
// {7D1F0C2E-3B4A-4C5D-8E6F-9A0B1C2D3E4F}
const GUID kSetupDone = {0x7d1f0c2e, 0x3b4a, 0x4c5d, {0x8e, 0x6f, 0x9a, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f}};

// The call gets its own thread because it may wait for answers that this thread gives while
// reading events. Must not be used while the run's reader is subscribed, as both would take events
// from the same queue.
HRESULT World::SetupCall(const std::function<HRESULT()>& call) {
    HRESULT result = E_FAIL;
    std::thread caller([&] {
        result = call();
        // Queued whether the call succeeded or failed, because the blocking read below ends only
        // on this marker.
        static_cast<CMultipinMft*>(transform_.Get())->QueueEvent(MEUnknown, kSetupDone, S_OK, nullptr);
    });
    ComPtr<IMFMediaEventGenerator> generator;
    transform_->QueryInterface(IID_IMFMediaEventGenerator, generator.ReleaseAndGetVoidAddressOf());
    // An answerer of its own: the run's hooks and counts see none of the setup's answers.
    host::model::InputAnswerer setup(transform_.Get(), {});
    auto answer = [&](const host::model::PipelineEvent& e) {
        if (e.IsInputChange()) setup.Asked(e.stream);
        return true;
    };
    host::model::ReadBlocking(generator.Get(), [&](const host::model::PipelineEvent& e) {
        return e.IsExtended(kSetupDone) ? false : answer(e);
    });
    // The call may return while a negotiation it began still runs on this thread's answers (the
    // custom stream's second step is asked by the answer to its first): once the call's marker is
    // read, every event left was queued by an answer here, so draining them without waiting leaves
    // the transform settled. A step left unanswered would otherwise wait in the queue, by the
    // luck of two threads, for the run's reader, and the run would not be decided by its schedule.
    const std::atomic<bool> never{false};
    host::model::ReadPolling(generator.Get(), answer, never, /*untilEmpty=*/true);
    // The thread writes result and uses the locals by reference, so it must be joined before
    // result is read and before they go out of scope.
    caller.join();
    return result;
}

bool World::StartOutput(DWORD typeIndex, std::string* error) {
    ComPtr<IMFMediaType> type = Type(typeIndex);
    const HRESULT hr =
        SetupCall([&] { return transform_->SetOutputStreamState(kOut, type.Get(), DeviceStreamState_Run, 0); });
    if (FAILED(hr)) *error = "setup: output 0 not started: " + HrText(hr);
    return SUCCEEDED(hr);
}

bool World::BeginStreaming(std::string* error) {
    const HRESULT hr = SetupCall([&] { return transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0); });
    // Success of the message alone is not enough: the custom input must also have come to prefer
    // Run. When only that second condition fails, the error text ends in 00000000.
    if (FAILED(hr) || PreferredState(kCustom) != DeviceStreamState_Run) {
        *error = "setup: streaming not begun: " + HrText(hr);
        return false;
    }
    return true;
}

void World::StartReader() {
    ComPtr<IMFMediaEventGenerator> generator;
    transform_->QueryInterface(IID_IMFMediaEventGenerator, generator.ReleaseAndGetVoidAddressOf());
    HRESULT hr = S_OK;
    reader_ = host::model::AsyncEventReader::Start(
        generator.Get(), [this](const host::model::PipelineEvent& e) { return OnEvent(e); }, nullptr, &hr);
    // A scenario may shut the transform down before this subscription is made. MF_E_SHUTDOWN is
    // accepted only in that case, and Shutdown sets the flag before it calls the transform, so the
    // two cannot be confused.
    if (FAILED(hr) && !(hr == MF_E_SHUTDOWN && shuttingDown))
        Violation("the reader could not subscribe: " + HrText(hr));
}

HRESULT World::Shutdown() {
    // Set before the call so that input changes read while the shutdown is in progress are already
    // ignored. shutDown_ follows only after the call returns.
    shuttingDown = true;
    ComPtr<IMFShutdown> shutdown;
    transform_->QueryInterface(IID_IMFShutdown, shutdown.ReleaseAndGetVoidAddressOf());
    const HRESULT hr = shutdown->Shutdown();
    shutDown_ = true;
    shutdownReturnedAt = Tick();
    return hr;
}

void World::Violation(const std::string& text) { violations.push_back(text); }

// With the clock at 4, begin is 5; if other actors tick twice during the call, end is 8. Two calls
// overlapped when each began before the other ended. Records are added on return, so the list is
// in order of completion, not of start.
HRESULT World::Call(const std::string& what, const std::function<HRESULT()>& call) {
    const uint64_t begin = Tick();
    const HRESULT hr = call();
    calls.push_back({what, hr, begin, Tick()});
    return hr;
}

// The pointer refers into calls, so a later Call may invalidate it.
const CallRecord* World::Find(const std::string& what) const {
    for (const CallRecord& c : calls) {
        if (c.what == what) return &c;
    }
    return nullptr;
}

ComPtr<IMFSample> World::NewSample(LONGLONG time) { return dmfttest::MakeSample(time); }

DeviceStreamState World::OutputState() {
    // Stop is what the caller sees if the transform fails the query without writing a state.
    DeviceStreamState state = DeviceStreamState_Stop;
    transform_->GetOutputStreamState(kOut, &state);
    return state;
}

DeviceStreamState World::InputState(DWORD inputStreamId) {
    DeviceStreamState state = DeviceStreamState_Stop;
    transform_->GetInputStreamState(inputStreamId, &state);
    return state;
}

DeviceStreamState World::PreferredState(DWORD inputStreamId) {
    DeviceStreamState state = DeviceStreamState_Stop;
    ComPtr<IMFMediaType> type;
    transform_->GetInputStreamPreferredState(inputStreamId, &state, type.GetAddressOf());
    return state;
}

ComPtr<IMFMediaType> World::OutputType() {
    ComPtr<IMFMediaType> type;
    transform_->GetOutputCurrentType(kOut, type.GetAddressOf());
    return type;
}

ComPtr<IMFMediaType> World::InputType(DWORD inputStreamId) {
    // Goes past the interface to the module's own class, so the transform must be a CMultipinMft.
    // An unknown stream id gives null.
    ComPtr<CInPin> pin = static_cast<CMultipinMft*>(transform_.Get())->FindInputPin(inputStreamId);
    return pin ? pin->GetCurrentMediaType() : nullptr;
}

void World::CheckStreamConsistent() {
    // After a shutdown there is no running stream left to judge.
    if (shutDown_) return;
    const DeviceStreamState out = OutputState();
    if (out == DeviceStreamState_Run) {
        const DeviceStreamState in = InputState(kIn);
        if (in != DeviceStreamState_Run) {
            Violation(std::string("output 0 runs, its input is ") + StateName(in) + ": the stream delivers nothing");
        }
        ComPtr<IMFMediaType> outType = OutputType();
        ComPtr<IMFMediaType> inType = InputType(kIn);
        DWORD flags = 0;
        // IsEqual returns S_FALSE, which is a success code, for types that differ in part, so only
        // S_OK counts as equal. The null tests come first because both pointers are used in the
        // comparison.
        if (!outType || !inType || inType->IsEqual(outType.Get(), &flags) != S_OK) {
            Violation("output 0 runs with a type its input does not have");
        }
    } else if (out == DeviceStreamState_Disabled) {
        Violation("output 0 is left Disabled");
    }
    // Checked in whatever state the output is: a sample still queued here was never picked up by
    // the collector.
    ComPtr<COutPin> pin = static_cast<CMultipinMft*>(transform_.Get())->FindOutputPin(kOut);
    if (pin && pin->GetQueuedSampleCount() != 0) {
        Violation(std::to_string(pin->GetQueuedSampleCount()) + " sample(s) announced and never collected");
    }
}

// Gaps are allowed, since a sent sample may go uncollected. With 10, 20, 30 sent, collecting 10,
// 30 passes, while 10, 30, 20 reports 20 as out of order. A repeat such as 10, 10 is reported both
// as collected twice and as out of order.
void World::CheckSamples() {
    std::set<LONGLONG> seen;
    const std::set<LONGLONG> accepted(sent.begin(), sent.end());
    LONGLONG last = -1;
    for (const Collected& c : collected) {
        if (!seen.insert(c.time).second) Violation("sample " + std::to_string(c.time) + " collected twice");
        if (!accepted.count(c.time)) Violation("sample " + std::to_string(c.time) + " collected but never sent");
        if (c.time <= last) Violation("sample " + std::to_string(c.time) + " collected out of order");
        last = c.time;
    }
}

// The order matters: shut down, detach the reader, drop the helpers, release the transform, then
// count what is left. Counting earlier would report objects the world itself still holds.
void World::Teardown() {
    beforeAnswer = nullptr;
    afterAnswer = nullptr;
    if (gate) CloseHandle(gate);
    gate = nullptr;
    if (!shutDown_) {
        ComPtr<IMFShutdown> shutdown;
        transform_->QueryInterface(IID_IMFShutdown, shutdown.ReleaseAndGetVoidAddressOf());
        shutdown->Shutdown();
        shutDown_ = true;
    }
    // The run is over: no callback runs, and none may reach the world once the transform is gone.
    if (reader_ && !reader_->Detach(0)) Violation("an event callback still runs after the run");
    answerer_.reset();
    collector_.reset();
    // Released by hand to read the remaining count, which should be zero as this is the last
    // reference. Detach then clears the pointer without releasing a second time.
    const ULONG left = transform_.Get()->Release();
    transform_.Detach();
    if (left != 0) Violation(std::to_string(left) + " reference(s) on the transform left after the pipeline's");
    reader_ = nullptr;
    camera_ = nullptr;
    if (FakeDeviceSource::LiveObjects() != 0) {
        Violation(std::to_string(FakeDeviceSource::LiveObjects()) + " camera object(s) leaked");
    }
    // Compared with the count taken at construction, not with zero, so objects that were alive
    // before this world are not blamed on it.
    if (pt::LiveObjectsTotal() != liveObjects_) {
        Violation(std::to_string(pt::LiveObjectsTotal() - liveObjects_) + " platform object(s) leaked");
    }
    if (pt::LiveKernelEvents() != liveEvents_) {
        Violation(std::to_string(pt::LiveKernelEvents() - liveEvents_) + " kernel event(s) leaked");
    }
    if (DllCanUnloadNow() != S_OK) Violation("DllCanUnloadNow does not answer S_OK after the last release");
}

}  // namespace explore
