// Scenarios of the custom streams' negotiation with a pipeline that mishandles one answer, and of
// a plug-in's connection point while the pipeline releases the transform.
#include <map>
#include <memory>

#include "explore/scenarios.h"
#include "module/ids.h"

namespace explore {
namespace {

using platform::explore::ThreadSpec;

// {6B5A4938-2716-4F05-9E8D-7C6B5A493829}: the last message has been sent.
constexpr GUID kMessagesSent = {0x6b5a4938, 0x2716, 0x4f05, {0x9e, 0x8d, 0x7c, 0x6b, 0x5a, 0x49, 0x38, 0x29}};

enum class Mishap { Lost, Refused };

// The pipeline's answering thread, reading events itself (the world's reader stays off): the
// custom stream's first event is answered with the mishap, every later one as the pipeline
// answers. Once the messages are sent, the events that the answers still ask are answered too;
// those are queued inside the answers, so an empty queue then means nothing more will come.
void AnswerCustomSteps(World& w, Mishap mishap) {
    ComPtr<IMFMediaEventGenerator> generator;
    w.Mft()->QueryInterface(IID_IMFMediaEventGenerator, generator.ReleaseAndGetVoidAddressOf());
    bool first = true;
    bool sent = false;
    for (;;) {
        ComPtr<IMFMediaEvent> event;
        if (FAILED(generator->GetEvent(sent ? MF_EVENT_FLAG_NO_WAIT : 0, event.GetAddressOf()))) return;
        MediaEventType type = MEUnknown;
        GUID extended = GUID_NULL;
        UINT32 stream = 0;
        event->GetType(&type);
        event->GetExtendedType(&extended);
        if (type == MEUnknown && IsEqualGUID(extended, kMessagesSent)) {
            sent = true;
            continue;
        }
        if (type != METransformInputStreamStateChanged || FAILED(event->GetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, &stream)))
            continue;
        DeviceStreamState state = DeviceStreamState_Stop;
        ComPtr<IMFMediaType> preferred;
        if (FAILED(w.Mft()->GetInputStreamPreferredState(stream, &state, preferred.GetAddressOf()))) continue;
        HRESULT status = S_OK;
        if (stream == kCustom && first) {
            first = false;
            if (mishap == Mishap::Lost) continue;
            status = kRefused;
        }
        w.Call("answer", [&] { return w.Mft()->SetInputStreamState(stream, preferred.Get(), state, DWORD(status)); });
    }
}

// BEGIN_STREAMING and END_STREAMING from one thread, the first custom step mishandled: however
// the answers and the messages interleave, the stream ends where the last message asked.
Scenario CustomMishap(Mishap mishap) {
    Scenario s;
    s.name = mishap == Mishap::Lost ? "custom-lost-answer" : "custom-refused-answer";
    s.about = std::string("BEGIN_STREAMING then END_STREAMING, the custom stream's first step ") +
              (mishap == Mishap::Lost ? "never answered" : "refused by the pipeline");
    s.setup = [](World&, std::string*) { return true; };
    s.threads = [mishap](World& w) {
        return std::vector<ThreadSpec>{
            {"messages",
             [&w] {
                 w.Call("begin", [&] { return w.Mft()->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0); });
                 w.Call("end", [&] { return w.Mft()->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0); });
                 ComPtr<IMFMediaEventGenerator> generator;
                 w.Mft()->QueryInterface(IID_IMFMediaEventGenerator, generator.ReleaseAndGetVoidAddressOf());
                 generator->QueueEvent(MEUnknown, kMessagesSent, S_OK, nullptr);
             }},
            {"pipeline", [&w, mishap] { AnswerCustomSteps(w, mishap); }}};
    };
    s.check = [](World& w) {
        for (const CallRecord& c : w.calls) {
            if (c.hr != S_OK) w.Violation(c.what + " returned " + HrText(c.hr));
        }
        const DeviceStreamState preferred = w.PreferredState(kCustom);
        const DeviceStreamState applied = w.InputState(kCustom);
        if (preferred != DeviceStreamState_Stop || applied != DeviceStreamState_Stop) {
            w.Violation(std::string("after END_STREAMING the custom stream prefers ") + StateName(preferred) +
                        " and is " + StateName(applied) + ": a mishandled step held it up");
        }
    };
    return s;
}

// A plug-in's connection point: a transform of its own, on a camera whose stream has a plug-in.
struct PluginWorld {
    ComPtr<FakeDeviceSource> camera;
    IMFDeviceTransform* transform = nullptr;  // the pipeline's one reference
    ComPtr<IUnknown> point;
};
std::map<const World*, std::shared_ptr<PluginWorld>>& PluginWorlds() {
    static std::map<const World*, std::shared_ptr<PluginWorld>> worlds;
    return worlds;
}

// {6B5A4938-2716-4F05-9E8D-7C6B5A493828}
constexpr GUID kPlugin = {0x6b5a4938, 0x2716, 0x4f05, {0x9e, 0x8d, 0x7c, 0x6b, 0x5a, 0x49, 0x38, 0x28}};

bool PluginSetup(World& w, std::string* error) {
    auto p = std::make_shared<PluginWorld>();
    p->camera = FakeDeviceSource::Make({{5, dmfttest::kCategoryPreview, {dmfttest::Nv12(640, 480, 30)}, std::nullopt,
                                         std::nullopt, kPlugin}});
    ComPtr<IMFDeviceTransform> transform;
    HRESULT hr = p->camera ? dmfttest::CreateTransform(IID_IMFDeviceTransform, transform.ReleaseAndGetVoidAddressOf())
                           : E_OUTOFMEMORY;
    ComPtr<IMFAttributes> attributes;
    if (SUCCEEDED(hr)) hr = dmfttest::CreateInitAttributes(static_cast<IKsControl*>(p->camera.Get()), nullptr, attributes.GetAddressOf());
    if (SUCCEEDED(hr)) hr = transform->InitializeTransform(attributes.Get());
    ComPtr<IMFAttributes> stream;
    if (SUCCEEDED(hr)) hr = transform->GetOutputStreamAttributes(0, stream.GetAddressOf());
    // The stored object itself, as a plug-in holds it: a query for IID_IUnknown would answer with
    // the transform's identity, and its reference would keep the transform alive.
    PROPVARIANT value;
    PropVariantInit(&value);
    if (SUCCEEDED(hr)) hr = stream->GetItem(MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT, &value);
    if (SUCCEEDED(hr) && (value.vt != VT_UNKNOWN || !value.punkVal)) hr = E_NOINTERFACE;
    if (SUCCEEDED(hr)) {
        p->point = value.punkVal;
    }
    PropVariantClear(&value);
    if (FAILED(hr)) {
        *error = "setup: no transform with a plug-in connection point: " + HrText(hr);
        return false;
    }
    p->transform = transform.Detach();
    PluginWorlds()[&w] = p;
    return true;
}

// The plug-in asks for the transform's IKsControl through its connection point while the
// pipeline drops its last reference without Shutdown: the plug-in gets a live transform or none.
Scenario PluginQueryDuringRelease() {
    Scenario s;
    s.name = "plugin-release";
    s.about = "a plug-in queries IKsControl through its connection point while the pipeline releases the transform "
              "without Shutdown";
    s.setup = PluginSetup;
    s.threads = [](World& w) {
        std::shared_ptr<PluginWorld> p = PluginWorlds()[&w];
        return std::vector<ThreadSpec>{
            {"pipeline", [p] { p->transform->Release(); }},
            {"plugin", [&w, p] {
                 ComPtr<IKsControl> control;
                 const HRESULT hr = p->point->QueryInterface(IID_IKsControl, control.ReleaseAndGetVoidAddressOf());
                 if (hr == S_OK) {
                     // A transform handed out is alive: it answers until this reference goes.
                     KSPROPERTY property{};
                     ULONG returned = 0;
                     control->KsProperty(&property, sizeof property, nullptr, 0, &returned);
                 } else if (hr != E_NOINTERFACE) {
                     w.Violation("the connection point answered " + HrText(hr));
                 }
             }}};
    };
    s.check = [](World& w) {
        auto found = PluginWorlds().find(&w);
        if (found == PluginWorlds().end()) return;
        std::shared_ptr<PluginWorld> p = found->second;
        PluginWorlds().erase(found);
        ComPtr<IKsControl> control;
        if (p->point->QueryInterface(IID_IKsControl, control.ReleaseAndGetVoidAddressOf()) != E_NOINTERFACE)
            w.Violation("the connection point still reaches a transform after its last release");
        p->point = nullptr;
        p->camera = nullptr;
    };
    return s;
}

}  // namespace

Scenario CustomLostAnswer() { return CustomMishap(Mishap::Lost); }
Scenario CustomRefusedAnswer() { return CustomMishap(Mishap::Refused); }
Scenario PluginRelease() { return PluginQueryDuringRelease(); }

}  // namespace explore
