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

// ---- Reader -------------------------------------------------------------------------------------

STDMETHODIMP Reader::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMFAsyncCallback)) {
        *ppv = static_cast<IMFAsyncCallback*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) Reader::Release() {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
}

void Reader::Answer(DWORD inputStreamId) {
    if (inputStreamId < 2) ++world_.answersStarted[inputStreamId];
    IMFDeviceTransform* mft = world_.Mft();
    DeviceStreamState state = DeviceStreamState_Stop;
    ComPtr<IMFMediaType> type;
    if (FAILED(mft->GetInputStreamPreferredState(inputStreamId, &state, type.GetAddressOf()))) return;
    mft->SetInputStreamState(inputStreamId, type.Get(), state, S_OK);
}

STDMETHODIMP Reader::Invoke(IMFAsyncResult* result) {
    ComPtr<IMFMediaEventGenerator> generator;
    world_.Mft()->QueryInterface(IID_IMFMediaEventGenerator, generator.ReleaseAndGetVoidAddressOf());
    ComPtr<IMFMediaEvent> event;
    if (!generator || FAILED(generator->EndGetEvent(result, event.GetAddressOf()))) return S_OK;
    MediaEventType type = MEUnknown;
    GUID extended = GUID_NULL;
    UINT32 stream = 0;
    event->GetType(&type);
    event->GetExtendedType(&extended);
    const bool hasStream = SUCCEEDED(event->GetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, &stream));
    if (type == METransformInputStreamStateChanged && hasStream) {
        if (world_.answer && !world_.shuttingDown) {
            if (world_.beforeAnswer) world_.beforeAnswer(stream);
            Answer(stream);
            if (world_.afterAnswer) world_.afterAnswer(stream);
        }
    } else if (type == METransformHaveOutput) {
        ++world_.haveOutputEvents;
        MFT_OUTPUT_DATA_BUFFER buffer{kOut, nullptr, 0, nullptr};
        DWORD status = 0;
        world_.Mft()->ProcessOutput(0, 1, &buffer, &status);
        if (buffer.pSample) {
            LONGLONG time = -1;
            buffer.pSample->GetSampleTime(&time);
            world_.collected.push_back({kOut, time});
            buffer.pSample->Release();
        }
        if (buffer.pEvents) buffer.pEvents->Release();
    } else if (type == MEUnknown && IsEqualGUID(extended, MEDeviceStreamCreated)) {
        ++world_.streamCreatedEvents;
    }
    event = nullptr;
    generator->BeginGetEvent(this, nullptr);
    return S_OK;
}

// ---- World --------------------------------------------------------------------------------------

World::World() : liveObjects_(pt::LiveObjectsTotal()), liveEvents_(pt::LiveKernelEvents()) {}

World::~World() {
    if (reader_) reader_->Release();
}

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
    if (SUCCEEDED(hr))
        hr =
            dmfttest::CreateInitAttributes(static_cast<IKsControl*>(camera_.Get()), nullptr, attributes.GetAddressOf());
    if (SUCCEEDED(hr)) hr = transform_->InitializeTransform(attributes.Get());
    if (FAILED(hr)) {
        *error = "transform not created: " + HrText(hr);
        return false;
    }
    reader_ = new Reader(*this);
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

HRESULT World::SetupCall(const std::function<HRESULT()>& call) {
    HRESULT result = E_FAIL;
    std::thread caller([&] {
        result = call();
        static_cast<CMultipinMft*>(transform_.Get())->QueueEvent(MEUnknown, kSetupDone, S_OK, nullptr);
    });
    ComPtr<IMFMediaEventGenerator> generator;
    transform_->QueryInterface(IID_IMFMediaEventGenerator, generator.ReleaseAndGetVoidAddressOf());
    // The call may return while a negotiation it began still runs on this thread's answers (the
    // custom stream's second step is asked by the answer to its first): once the call's marker is
    // read, every event left was queued by an answer here, so draining them without waiting leaves
    // the transform settled. A step left unanswered would otherwise wait in the queue, by the
    // luck of two threads, for the run's reader, and the run would not be decided by its schedule.
    bool returned = false;
    for (;;) {
        ComPtr<IMFMediaEvent> event;
        if (FAILED(generator->GetEvent(returned ? MF_EVENT_FLAG_NO_WAIT : 0, event.GetAddressOf()))) break;
        MediaEventType type = MEUnknown;
        GUID extended = GUID_NULL;
        UINT32 stream = 0;
        event->GetType(&type);
        event->GetExtendedType(&extended);
        if (IsEqualGUID(extended, kSetupDone)) {
            returned = true;
            continue;
        }
        if (type == METransformInputStreamStateChanged &&
            SUCCEEDED(event->GetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, &stream))) {
            DeviceStreamState state = DeviceStreamState_Stop;
            ComPtr<IMFMediaType> preferred;
            transform_->GetInputStreamPreferredState(stream, &state, preferred.GetAddressOf());
            transform_->SetInputStreamState(stream, preferred.Get(), state, S_OK);
        }
    }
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
    if (FAILED(hr) || PreferredState(kCustom) != DeviceStreamState_Run) {
        *error = "setup: streaming not begun: " + HrText(hr);
        return false;
    }
    return true;
}

void World::StartReader() {
    ComPtr<IMFMediaEventGenerator> generator;
    transform_->QueryInterface(IID_IMFMediaEventGenerator, generator.ReleaseAndGetVoidAddressOf());
    const HRESULT hr = generator->BeginGetEvent(reader_, nullptr);
    if (FAILED(hr) && !(hr == MF_E_SHUTDOWN && shuttingDown))
        Violation("the reader could not subscribe: " + HrText(hr));
}

HRESULT World::Shutdown() {
    shuttingDown = true;
    ComPtr<IMFShutdown> shutdown;
    transform_->QueryInterface(IID_IMFShutdown, shutdown.ReleaseAndGetVoidAddressOf());
    const HRESULT hr = shutdown->Shutdown();
    shutDown_ = true;
    shutdownReturnedAt = Tick();
    return hr;
}

void World::Violation(const std::string& text) { violations.push_back(text); }

HRESULT World::Call(const std::string& what, const std::function<HRESULT()>& call) {
    const uint64_t begin = Tick();
    const HRESULT hr = call();
    calls.push_back({what, hr, begin, Tick()});
    return hr;
}

const CallRecord* World::Find(const std::string& what) const {
    for (const CallRecord& c : calls) {
        if (c.what == what) return &c;
    }
    return nullptr;
}

ComPtr<IMFSample> World::NewSample(LONGLONG time) { return dmfttest::MakeSample(time); }

DeviceStreamState World::OutputState() {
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
    ComPtr<CInPin> pin = static_cast<CMultipinMft*>(transform_.Get())->FindInputPin(inputStreamId);
    return pin ? pin->GetCurrentMediaType() : nullptr;
}

void World::CheckStreamConsistent() {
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
        if (!outType || !inType || inType->IsEqual(outType.Get(), &flags) != S_OK) {
            Violation("output 0 runs with a type its input does not have");
        }
    } else if (out == DeviceStreamState_Disabled) {
        Violation("output 0 is left Disabled");
    }
    ComPtr<COutPin> pin = static_cast<CMultipinMft*>(transform_.Get())->FindOutputPin(kOut);
    if (pin && pin->GetQueuedSampleCount() != 0) {
        Violation(std::to_string(pin->GetQueuedSampleCount()) + " sample(s) announced and never collected");
    }
}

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
    const ULONG left = transform_.Get()->Release();
    transform_.Detach();
    if (left != 0) Violation(std::to_string(left) + " reference(s) on the transform left after the pipeline's");
    if (reader_) {
        reader_->Release();
        reader_ = nullptr;
    }
    camera_ = nullptr;
    if (FakeDeviceSource::LiveObjects() != 0) {
        Violation(std::to_string(FakeDeviceSource::LiveObjects()) + " camera object(s) leaked");
    }
    if (pt::LiveObjectsTotal() != liveObjects_) {
        Violation(std::to_string(pt::LiveObjectsTotal() - liveObjects_) + " platform object(s) leaked");
    }
    if (pt::LiveKernelEvents() != liveEvents_) {
        Violation(std::to_string(pt::LiveKernelEvents() - liveEvents_) + " kernel event(s) leaked");
    }
    if (DllCanUnloadNow() != S_OK) Violation("DllCanUnloadNow does not answer S_OK after the last release");
}

}  // namespace explore
