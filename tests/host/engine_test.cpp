// The engine end to end on the real module: each scenario runs with zero contract violations and
// delivers the counts it promises; the plug-in's connection point reaches the camera's controls.
#include <functional>

#include "host/os/os.h"
#include "host/camera/virtual_camera.h"
#include "host_fixture.h"

namespace {

using hosttest::Config;
using hosttest::Profile;
using hosttest::Text;

constexpr const char* kFourStreams = R"({
  "name": "four streams",
  "streams": [
    {"id": 0, "category": "preview", "types": [{"subtype": "NV12", "width": 320, "height": 240}]},
    {"id": 1, "category": "record", "types": [{"subtype": "NV12", "width": 640, "height": 480}]},
    {"id": 2, "category": "photo", "types": [{"subtype": "MJPG", "width": 1280, "height": 720, "sampleSize": 200000}]},
    {"id": 7, "category": "record", "types": [{"subtype": "RGB32", "width": 160, "height": 120, "fps": 60}]}
  ]})";

// Custom streams, a stream that offers only YUY2 (no output stream for it) and untimed frames.
constexpr const char* kOddStreams = R"({
  "name": "odd streams",
  "streams": [
    {"id": 0, "category": "custom", "types": [{"subtype": "{5D2C7CB4-59AA-4D3B-8D2E-4A1F1B0C6E21}",
                                                 "width": 256, "height": 1, "sampleSize": 256}]},
    {"id": 1, "category": "preview", "timestamps": false,
     "types": [{"subtype": "YUY2", "width": 320, "height": 240}, {"subtype": "NV12", "width": 320, "height": 240}]},
    {"id": 2, "category": "record", "types": [{"subtype": "YUY2", "width": 640, "height": 480}]},
    {"id": 3, "category": "custom", "types": [{"subtype": "{5D2C7CB4-59AA-4D3B-8D2E-4A1F1B0C6E21}",
                                                 "width": 256, "height": 1, "sampleSize": 256}]}
  ]})";

constexpr const char* kMixedTypes = R"({
  "name": "three types and one",
  "streams": [
    {"id": 0, "category": "preview", "types": [{"subtype": "NV12", "width": 320, "height": 240},
                                               {"subtype": "NV12", "width": 640, "height": 480},
                                               {"subtype": "MJPG", "width": 640, "height": 480, "sampleSize": 90000}]},
    {"id": 1, "category": "record", "types": [{"subtype": "NV12", "width": 320, "height": 240}]}
  ]})";

struct Scenario {
    const char* name;
    const char* profile;  // null: the built-in webcam
    std::function<void(host::ScenarioOptions&)> options;
    std::function<void(const host::Report&)> expect;
    bool paced = false;  // at each type's own frame rate instead of as fast as possible
};

const host::OutputReport& Out(const host::Report& r, DWORD id) {
    for (const auto& o : r.outputs)
        if (o.output == id) return o;
    ADD_FAILURE() << "no output " << id;
    static host::OutputReport none;
    return none;
}

TEST(Engine, ScenariosRunWithoutViolations) {
    const Scenario scenarios[] = {
        {"built-in webcam", nullptr, [](host::ScenarioOptions& o) { o.frames = 30; },
         [](const host::Report& r) {
             ASSERT_EQ(r.outputs.size(), 2u);
             for (const auto& o : r.outputs) {
                 EXPECT_GE(o.framesOut, 30u);
                 EXPECT_EQ(o.discontinuities, 1u);  // the first sample after the start
                 EXPECT_EQ(o.stateChanges, 2u);     // Run, then Stop
                 EXPECT_EQ(o.latency.Count(), o.framesOut);
             }
             ASSERT_EQ(r.inputs.size(), 1u);  // the custom metadata stream
             EXPECT_EQ(r.inputs[0].framesIn, 30u);
             EXPECT_EQ(r.inputs[0].dropped, r.inputs[0].framesIn);
         }},
        {"four streams at once", kFourStreams, [](host::ScenarioOptions& o) { o.frames = 60; },
         [](const host::Report& r) {
             ASSERT_EQ(r.outputs.size(), 4u);
             EXPECT_EQ(Out(r, 3).input, 7u);
             for (const auto& o : r.outputs) EXPECT_GE(o.framesOut, 60u);
         }},
        {"only some streams", kFourStreams, [](host::ScenarioOptions& o) { o.frames = 10; o.outputs = {1, 3}; },
         [](const host::Report& r) {
             EXPECT_EQ(Out(r, 0).framesIn, 0u);
             EXPECT_GE(Out(r, 1).framesOut, 10u);
             EXPECT_EQ(Out(r, 2).framesIn, 0u);
             EXPECT_GE(Out(r, 3).framesOut, 10u);
         }},
        {"every format in turn", nullptr, [](host::ScenarioOptions& o) { o.frames = 4; o.switchFormats = true; },
         [](const host::Report& r) {
             // Preview offers 12 types (its 3 YUY2 types are left out): 12 changes and a stop.
             EXPECT_EQ(Out(r, 0).stateChanges, 13u);
             EXPECT_EQ(Out(r, 0).discontinuities, 12u);
             EXPECT_GE(Out(r, 0).framesOut, 12u * 4);
             EXPECT_EQ(Out(r, 1).discontinuities, 12u);  // record cycles through its 3 types
             EXPECT_EQ(r.events.at("MEDeviceStreamCreated"), 13u + 13u);
             ASSERT_EQ(Out(r, 0).formats.size(), 12u);
             uint64_t out = 0;
             for (const auto& f : Out(r, 0).formats) {
                 EXPECT_GE(f.framesOut, 4u) << f.type;
                 EXPECT_EQ(f.latency.Count(), f.framesOut) << f.type;
                 out += f.framesOut;
             }
             EXPECT_EQ(out, Out(r, 0).framesOut);
         }},
        {"repeating the current format", kMixedTypes, [](host::ScenarioOptions& o) { o.frames = 5; o.switchFormats = true; },
         [](const host::Report& r) {
             EXPECT_EQ(Out(r, 0).stateChanges, 4u);
             // Output 1 has one type: asked for it again while it runs, the transform changes nothing.
             EXPECT_EQ(Out(r, 1).stateChanges, 2u);
             EXPECT_EQ(Out(r, 1).discontinuities, 1u);
             EXPECT_EQ(Out(r, 1).handshakeNs.size(), 4u);
             EXPECT_GE(Out(r, 1).framesOut, 15u);
         }},
        // Timed and flat out, deliveries overlap every change: what left before the transform made
        // the change carries no mark, and must not be taken for the first sample after it. Each
        // format's slice must hold its first frame, which a sanitizer build paints slowly.
        {"every format in turn, timed", nullptr,
         [](host::ScenarioOptions& o) {
             o.durationSeconds = 0.6 * host::os::SlownessFactor();
             o.switchFormats = true;
         },
         [](const host::Report& r) {
             EXPECT_EQ(Out(r, 0).discontinuities, 12u);
             EXPECT_GT(Out(r, 0).framesOut, 12u);
         }},
        {"formats in a seeded order", nullptr,
         [](host::ScenarioOptions& o) { o.frames = 3; o.switchFormats = true; o.shuffleSeed = 7; o.outputs = {0}; },
         [](const host::Report& r) { EXPECT_EQ(Out(r, 0).discontinuities, 12u); }},
        {"start and stop cycles", nullptr, [](host::ScenarioOptions& o) { o.frames = 10; o.cycles = 3; },
         [](const host::Report& r) {
             for (const auto& o : r.outputs) {
                 EXPECT_EQ(o.stateChanges, 6u);
                 EXPECT_EQ(o.discontinuities, 3u);
                 EXPECT_GE(o.framesOut, 30u);
             }
             EXPECT_EQ(r.inputs[0].framesIn, 30u);
         }},
        {"flush mid-stream", nullptr, [](host::ScenarioOptions& o) { o.frames = 40; o.flushMidStream = true; },
         [](const host::Report& r) {
             for (const auto& o : r.outputs) EXPECT_GE(o.framesOut, 40u);
         }},
        {"custom, YUY2-only and untimed streams", kOddStreams, [](host::ScenarioOptions& o) { o.frames = 25; },
         [](const host::Report& r) {
             ASSERT_EQ(r.outputs.size(), 1u);  // only stream 1 keeps a type
             EXPECT_EQ(r.outputs[0].input, 1u);
             EXPECT_GE(r.outputs[0].framesOut, 25u);
             ASSERT_EQ(r.inputs.size(), 3u);
             for (const auto& in : r.inputs) {
                 if (in.input == 2) {
                     EXPECT_EQ(in.framesIn, 0u);  // nothing can start it
                 } else {
                     EXPECT_EQ(in.framesIn, 25u);
                     EXPECT_EQ(in.dropped, 25u);
                 }
             }
         }},
        {"paced by the frame rate", kFourStreams,
         [](host::ScenarioOptions& o) { o.frames = 6; o.outputs = {3}; },
         [](const host::Report& r) {
             // 60 fps: six frames take at least five frame intervals.
             EXPECT_GE(r.seconds, 5.0 / 60.0);
             EXPECT_GE(Out(r, 3).framesOut, 6u);
         },
         true},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        host::PipelineConfig config = s.profile ? Config(Profile(s.profile)) : Config();
        if (s.paced) config.fps.reset();
        host::ScenarioOptions options;
        s.options(options);
        const host::Report r = host::RunScenario(options, config);
        EXPECT_TRUE(r.Passed()) << Text(r);
        // Every frame delivered is accounted for once: out, dropped, or released by a stop.
        for (const auto& o : r.outputs)
            EXPECT_EQ(o.framesIn, o.framesOut + o.dropped + o.inFlightAtStop) << "output " << o.output;
        s.expect(r);
    }
}

TEST(Engine, PluginConnectionPointReachesTheCameraControls) {
    host::Pipeline pipeline(Config());
    ASSERT_EQ(pipeline.Start(), S_OK);
    IMFDeviceTransform* t = pipeline.Transform();
    const host::CameraProfile profile = host::DefaultProfile();

    ComPtr<IMFAttributes> preview;
    ASSERT_EQ(t->GetOutputStreamAttributes(0, preview.ReleaseAndGetAddressOf()), S_OK);
    GUID clsid = GUID_NULL;
    ASSERT_EQ(preview->GetGUID(MF_DEVICESTREAM_EXTENSION_PLUGIN_CLSID, &clsid), S_OK);
    EXPECT_TRUE(IsEqualGUID(clsid, *profile.streams[0].pluginClsid));
    ComPtr<IKsControl> plugin;
    ASSERT_EQ(preview->GetUnknown(MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT, IID_IKsControl,
                                  plugin.ReleaseAndGetVoidAddressOf()),
              S_OK);

    // Brightness through the plug-in's connection point: read, write, read back at the filter.
    KSPROPERTY property{};
    property.Set = PROPSETID_VIDCAP_VIDEOPROCAMP;
    property.Id = 0;
    property.Flags = KSPROPERTY_TYPE_GET;
    LONG value = 0;
    ULONG returned = 0;
    ASSERT_EQ(plugin->KsProperty(&property, sizeof property, &value, sizeof value, &returned), S_OK);
    EXPECT_EQ(value, 128);
    EXPECT_EQ(returned, sizeof(LONG));
    property.Flags = KSPROPERTY_TYPE_SET;
    value = 200;
    ASSERT_EQ(plugin->KsProperty(&property, sizeof property, &value, sizeof value, &returned), S_OK);
    ComPtr<IKsControl> filter;
    ASSERT_EQ(t->QueryInterface(IID_IKsControl, filter.ReleaseAndGetVoidAddressOf()), S_OK);
    property.Flags = KSPROPERTY_TYPE_GET;
    value = 0;
    ASSERT_EQ(filter->KsProperty(&property, sizeof property, &value, sizeof value, &returned), S_OK);
    EXPECT_EQ(value, 200);

    const auto requests = pipeline.Camera()->KsRequests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        EXPECT_FALSE(r.stream);  // every one reached the filter, not a stream
        EXPECT_TRUE(IsEqualGUID(r.set, PROPSETID_VIDCAP_VIDEOPROCAMP));
        EXPECT_EQ(r.result, S_OK);
    }

    // The record stream has no plug-in, so no connection point.
    ComPtr<IMFAttributes> record;
    ASSERT_EQ(t->GetOutputStreamAttributes(1, record.ReleaseAndGetAddressOf()), S_OK);
    ComPtr<IUnknown> none;
    EXPECT_EQ(record->GetUnknown(MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT, IID_IUnknown,
                                 none.ReleaseAndGetVoidAddressOf()),
              MF_E_ATTRIBUTENOTFOUND);

    plugin.Reset();
    filter.Reset();
    preview.Reset();
    record.Reset();
    pipeline.Finish();
    const host::Report r = pipeline.TakeReport();
    EXPECT_TRUE(r.Passed()) << Text(r);
}

}  // namespace
