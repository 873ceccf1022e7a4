// Camera controls from the command line reach the virtual camera through the transform and
// through an output stream; the camera's answer comes back unchanged. Streams start with the type
// asked for, and an unknown type is refused with what the stream offers.
#include <sstream>

#include <nlohmann/json.hpp>

#include "host/cli/controls.h"
#include "host/text/ks_names.h"
#include "host_fixture.h"

namespace {

using hosttest::Config;

// One pipeline serves the whole test, so the camera's values carry over from one exchange to the
// next: each expected value depends on the requests sent before it.
TEST(Controls, RequestsReachTheCameraThroughTheTransformAndAStream) {
    host::Pipeline pipeline(Config());
    ASSERT_EQ(pipeline.Start(), S_OK);
    const host::CameraProfile& profile = pipeline.Camera()->Profile();
    const host::ControlSpec* brightness = profile.FindControl("brightness");
    const host::ControlSpec* exposure = profile.FindControl("exposure");
    // Fatal on purpose: the rows below keep these pointers and the loop dereferences them.
    ASSERT_TRUE(brightness && exposure);

    // An empty set makes the row a get, and an empty output sends it through the transform rather
    // than an output stream.
    struct Case {
        const char* name;
        const host::ControlSpec* control;
        std::optional<LONG> set;
        std::optional<DWORD> output;
        HRESULT hr;
        std::optional<DWORD> cameraStream;  // where the camera saw it: empty, the filter
        LONG deviceValue;                   // the camera's value afterwards
    };
    // The order of the rows matters. The get expects the 200 written by the row before it, and the
    // refused 5 must leave exposure at the -3 written by the third row.
    const Case cases[] = {
        {"set through the transform", brightness, 200, std::nullopt, S_OK, std::nullopt, 200},
        {"get through the record stream", brightness, std::nullopt, 1u, S_OK, 1u, 200},
        {"set through the preview stream", exposure, -3, 0u, S_OK, 0u, -3},
        {"out of range: the camera's refusal comes back", exposure, 5, 1u, E_INVALIDARG, 1u, -3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const host::ControlExchange x = host::SendControl(pipeline, *c.control, c.set, c.output);
        EXPECT_TRUE(x.failure.empty()) << x.failure;
        EXPECT_EQ(x.hr, c.hr);
        // Exactly one request per exchange, although the camera has seen those of earlier rows
        // too: received holds this exchange's alone. Fatal, because the checks below index its
        // first element.
        ASSERT_EQ(x.received.size(), 1u);
        EXPECT_EQ(x.received[0].stream, c.cameraStream);
        EXPECT_TRUE(IsEqualGUID(x.received[0].set, c.control->set));
        EXPECT_EQ(x.received[0].id, c.control->id);
        // Compared as a whole rather than masked, so an extra flag bit added on the way to the
        // camera fails here too.
        EXPECT_EQ(x.received[0].flags, ULONG(c.set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET));
        // The camera's own result and the one the caller got are both held to c.hr; in the last
        // row both must be E_INVALIDARG.
        EXPECT_EQ(x.received[0].result, c.hr);
        EXPECT_EQ(x.deviceValue, c.deviceValue);
        // Only a get brings a value back to compare; a set is judged by deviceValue above.
        if (!c.set) {
            EXPECT_EQ(x.value, c.deviceValue);
        }
    }

    // What the tool prints names the path and what the camera received.
    std::ostringstream text;
    // This replaces the 200 left by the loop with 7, which the control list further down expects
    // as the current value.
    host::PrintExchange(text, host::SendControl(pipeline, *brightness, 7, 1u));
    EXPECT_NE(text.str().find("set brightness = 7 through output stream 1: S_OK (0x00000000)"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("the camera received: stream 1: property videoprocamp id 0 (brightness), set"),
              std::string::npos)
        << text.str();

    // A stream that does not exist is reported in failure, as text, and not through the camera's
    // answer.
    EXPECT_NE(host::SendControl(pipeline, *brightness, std::nullopt, 9u).failure.find("no output stream 9"),
              std::string::npos);

    std::ostringstream list;
    host::PrintControls(list, profile, pipeline.Camera());
    // The spacing is matched literally, so a changed column width fails here. 128 is the default
    // and 7 the current value, which shows that the list reads the live camera and not just the
    // profile.
    EXPECT_NE(list.str().find("brightness          videoprocamp   0    0..255            128      7"), std::string::npos)
        << list.str();
    pipeline.Finish();
    // The refused exposure value and the request for stream 9 do not count against the run: the
    // report still passes.
    EXPECT_TRUE(pipeline.TakeReport().Passed());
}

TEST(Controls, ProfileNamesControlsAndKeepsDefaults) {
    EXPECT_STREQ(host::StandardControlName(PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_ZOOM), "zoom");
    GUID set{};
    ULONG id = 0;
    ASSERT_TRUE(host::StandardControlByName("focus", &set, &id));
    EXPECT_TRUE(IsEqualGUID(set, PROPSETID_VIDCAP_CAMERACONTROL));
    EXPECT_EQ(id, ULONG(KSPROPERTY_CAMERACONTROL_FOCUS));

    std::string error;
    // The three controls differ in what they leave out: the first has neither name nor default,
    // the second has a default but an id with no standard name, the third has a name of its own.
    auto p = host::ParseProfile(R"({"streams": [{"id": 0, "category": "preview",
        "types": [{"subtype": "NV12", "width": 64, "height": 48}]}],
      "controls": [{"set": "videoprocamp", "id": 2, "value": 5, "min": -10, "max": 10},
                   {"set": "videoprocamp", "id": 99, "value": 1, "default": 0, "min": 0, "max": 1},
                   {"set": "cameracontrol", "id": 8, "name": "shutter", "value": 0, "min": 0, "max": 1}]})",
                                &error);
    ASSERT_TRUE(p) << error;
    EXPECT_EQ(p->controls[0].name, "hue");
    // With no default given, the initial value stands in for it: 5.
    EXPECT_EQ(p->controls[0].Default(), 5);
    EXPECT_EQ(p->controls[1].name, "videoprocamp.99");
    // A default that is given wins over the value, even when it is 0 and the value is 1.
    EXPECT_EQ(p->controls[1].Default(), 0);
    EXPECT_EQ(p->controls[2].name, "shutter");
    auto back = host::ParseProfile(host::ProfileToJson(*p), &error);
    ASSERT_TRUE(back) << error;
    // Comparing the written text covers every field the writer emits, including names and defaults
    // that the parser filled in.
    EXPECT_EQ(host::ProfileToJson(*back), host::ProfileToJson(*p));

    // Each row breaks one rule, a default of 9 outside 0..5 or a space in a name, and gives the
    // path the error must start with.
    const char* bad[][2] = {
        {R"({"set": "videoprocamp", "id": 0, "value": 0, "default": 9, "min": 0, "max": 5})", "controls[0].default"},
        {R"({"set": "videoprocamp", "id": 0, "name": "a b", "value": 0, "min": 0, "max": 5})", "controls[0].name"},
    };
    for (const auto& b : bad) {
        const std::string json = std::string(R"({"streams": [{"id": 0, "category": "preview",
            "types": [{"subtype": "NV12", "width": 64, "height": 48}]}], "controls": [)") + b[0] + "]}";
        EXPECT_FALSE(host::ParseProfile(json, &error));
        // rfind with position 0 matches only at the very start, so this is a prefix test.
        EXPECT_EQ(error.rfind(std::string(b[1]) + ": ", 0), 0u) << error;
    }
    // The ids differ, so only the name is repeated; the error points at the second use, index 1.
    const std::string twice = R"({"streams": [{"id": 0, "category": "preview",
        "types": [{"subtype": "NV12", "width": 64, "height": 48}]}], "controls": [
        {"set": "videoprocamp", "id": 0, "name": "x", "value": 0, "min": 0, "max": 5},
        {"set": "videoprocamp", "id": 1, "name": "x", "value": 0, "min": 0, "max": 5}]})";
    EXPECT_FALSE(host::ParseProfile(twice, &error));
    EXPECT_EQ(error.rfind("controls[1].name: ", 0), 0u) << error;
}

TEST(Controls, AssignmentsParse) {
    std::string name, error;
    LONG value = 0;
    ASSERT_TRUE(host::ParseControlAssignment("exposure=-7", &name, &value, &error));
    EXPECT_EQ(name, "exposure");
    EXPECT_EQ(value, -7);
    // In turn: no equals sign, no name, no value, trailing text, and a number too large for a
    // 32-bit LONG.
    for (const char* bad : {"exposure", "=3", "exposure=", "exposure=3x", "exposure=99999999999"})
        EXPECT_FALSE(host::ParseControlAssignment(bad, &name, &value, &error)) << bad;
}

TEST(RunTypes, StreamsStartWithTheChosenTypeAndUnknownOnesAreRefused) {
    struct Case {
        std::vector<const char*> choices;
        std::vector<std::string> types;  // per output stream, as reported; empty: refused
        const char* error;               // part of the setup error when refused
        std::vector<DWORD> outputs = {};  // the streams started; empty: all
    };
    // A choice is an index or a subtype with size and optional rate. "1=2" takes the third type of
    // stream 1, counting from 0, and a stream without a choice still reports a type. 60/2 equals
    // 30/1 and matches, while 30000/1001 is about 29.97 and is refused.
    const Case cases[] = {
        {{"0=NV12:1280x720@30", "1=2"}, {"NV12 1280x720 @ 30/1 fps", "MJPG 1920x1080 @ 30/1 fps"}, nullptr},
        {{"0=MJPG:1920x1080"}, {"MJPG 1920x1080 @ 30/1 fps", "NV12 1920x1080 @ 30/1 fps"}, nullptr},
        // The rate as types print it, and the same rate in other terms.
        {{"0=NV12:1280x720@30/1", "1=NV12:1920x1080@60/2"}, {"NV12 1280x720 @ 30/1 fps", "NV12 1920x1080 @ 30/1 fps"},
         nullptr},
        {{"0=NV12:1280x720@30000/1001"}, {}, "output stream 0 offers no type NV12:1280x720@30000/1001"},
        {{"0=NV12:1280x721"}, {}, "output stream 0 offers no type NV12:1280x721; it offers:\n  [0] NV12 640x480"},
        {{"1=3"}, {}, "output stream 1 offers no type 3; it offers:"},
        {{"4=0"}, {}, "the transform has no output stream 4"},
        {{"1=0"}, {}, "a type is chosen for output stream 1, which is not started", {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choices[0]);
        host::ScenarioOptions options;
        options.frames = 5;
        options.outputs = c.outputs;
        for (const char* text : c.choices) {
            host::TypeChoice choice;
            std::string error;
            // Even the choices that end in a refusal are well formed and must parse here; the
            // refusal comes from RunScenario, which knows what the streams offer.
            ASSERT_TRUE(host::ParseTypeChoice(text, &choice, &error)) << error;
            options.types.push_back(choice);
        }
        const host::Report r = host::RunScenario(options, Config());
        // A row without types must carry an error text, since find cannot take a null pointer.
        if (c.types.empty()) {
            EXPECT_NE(r.setupError.find(c.error), std::string::npos) << r.setupError;
            continue;
        }
        EXPECT_TRUE(r.Passed()) << hosttest::Text(r);
        // Fatal, so that the loop below cannot index past the reported outputs.
        ASSERT_EQ(r.outputs.size(), c.types.size());
        for (size_t i = 0; i < c.types.size(); ++i) EXPECT_EQ(r.outputs[i].type, c.types[i]);
    }
    host::TypeChoice choice;
    std::string error;
    // These fail on syntax alone, before any stream is consulted: among them a size without
    // height, a zero denominator, a missing numerator and "inf", which a general floating-point
    // parser would accept.
    for (const char* bad : {"x=1", "0=NV12", "0=FOO:1x1", "0=NV12:12x", "0=NV12:1x1@fast", "0", "0=NV12:1x1@30/0",
                            "0=NV12:1x1@/1", "0=NV12:1x1@inf"})
        EXPECT_FALSE(host::ParseTypeChoice(bad, &choice, &error)) << bad;
}

}  // namespace
