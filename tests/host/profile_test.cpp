// Camera profiles: a good profile loads with every field, the built-in one survives a round trip
// through its JSON, and each malformed or contradictory profile is rejected naming its field.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "host/text/mftext.h"
#include "host/camera/profile.h"

namespace {

using nlohmann::json;

// Each call parses a fresh document, so a case that spoils its copy cannot affect the next. The
// two streams differ on purpose: named and GUID categories, raw and compressed types, a rate as a
// pair and as a single number. The rejection cases address these entries by index, so reordering
// them changes what those cases test.
json GoodProfile() {
    // In a raw string the backslashes reach the JSON parser as written, and JSON then halves them,
    // so the link begins with two backslashes and a question mark.
    return json::parse(R"({
      "name": "two streams",
      "symbolicLink": "\\\\?\\virtual#cam",
      "streams": [
        {"id": 5, "category": "preview", "streamId": 7, "frameSourceTypes": 1,
         "pluginClsid": "{3E5A1D3C-6B3B-4C09-9D6C-2B7A55C1F0E1}",
         "types": [
           {"subtype": "NV12", "width": 640, "height": 480, "fps": [30000, 1001]},
           {"subtype": "MJPG", "width": 640, "height": 480, "fps": 30, "sampleSize": 300000}
         ]},
        {"id": 9, "category": "{888C4105-B328-4ED6-A3CA-2FF4C03A9F33}", "timestamps": false, "buffers": 4,
         "types": [{"subtype": "{5D2C7CB4-59AA-4D3B-8D2E-4A1F1B0C6E21}", "width": 64, "height": 1,
                    "sampleSize": 64, "stride": -64}]}
      ],
      "controls": [{"set": "videoprocamp", "id": 0, "value": 10, "min": 0, "max": 255}]
    })");
}

TEST(Profile, LoadsEveryField) {
    std::string error;
    auto p = host::ParseProfile(GoodProfile().dump(), &error);
    // A failed parse has to end the test here, because everything below dereferences the result.
    ASSERT_TRUE(p) << error;
    ASSERT_EQ(p->streams.size(), 2u);
    const auto& preview = p->streams[0];
    EXPECT_EQ(preview.id, 5u);
    EXPECT_TRUE(IsEqualGUID(preview.category, PINNAME_VIDEO_PREVIEW));
    // The stream's own id is 5 and its streamId is 7. Different values show that the two fields
    // are not mixed up.
    EXPECT_EQ(preview.streamIdAttribute, 7u);
    EXPECT_EQ(preview.frameSourceTypes, 1u);
    ASSERT_TRUE(preview.pluginClsid);
    EXPECT_EQ(host::GuidText(*preview.pluginClsid), "{3E5A1D3C-6B3B-4C09-9D6C-2B7A55C1F0E1}");
    ASSERT_EQ(preview.types.size(), 2u);
    EXPECT_TRUE(IsEqualGUID(preview.types[0].subtype, MFVideoFormat_NV12));
    // The pair is kept as given. Rounding 30000/1001 to about 29.97 or to 30 would lose the exact
    // rate.
    EXPECT_EQ(preview.types[0].fpsNumerator, 30000u);
    EXPECT_EQ(preview.types[0].fpsDenominator, 1001u);
    EXPECT_EQ(preview.types[0].sampleSize, 640u * 480 * 3 / 2);  // computed for raw formats
    // No stride is given for this type, so it is derived: a row of NV12 luma takes one byte per
    // pixel, 640 for this width.
    EXPECT_EQ(preview.types[0].stride, 640);
    EXPECT_EQ(preview.types[1].sampleSize, 300000u);
    EXPECT_EQ(preview.buffers, host::kDefaultBuffers);
    EXPECT_FALSE(preview.types[1].stride);  // compressed: no stride unless given
    const auto& custom = p->streams[1];
    // This category was written as a GUID rather than a name, and it still has to be recognised as
    // the custom one.
    EXPECT_TRUE(custom.IsCustom());
    EXPECT_FALSE(custom.timestamps);
    EXPECT_EQ(custom.buffers, 4u);
    EXPECT_FALSE(custom.streamIdAttribute);
    // A negative stride is kept with its sign, which marks rows stored bottom-up. Its magnitude of
    // 64 is the full width of the type.
    EXPECT_EQ(custom.types[0].stride, -64);
    ASSERT_EQ(p->controls.size(), 1u);
    EXPECT_TRUE(IsEqualGUID(p->controls[0].set, PROPSETID_VIDCAP_VIDEOPROCAMP));
}

TEST(Profile, BuiltInRoundTripsThroughJson) {
    const host::CameraProfile builtIn = host::DefaultProfile();
    std::string error;
    auto back = host::ParseProfile(host::ProfileToJson(builtIn), &error);
    ASSERT_TRUE(back) << error;
    // The profiles are compared through their JSON text, which covers every field the writer
    // emits. The checks below then look at the parsed profile itself.
    EXPECT_EQ(host::ProfileToJson(*back), host::ProfileToJson(builtIn));
    // The built-in webcam: preview with YUY2 among its types and a plug-in, record, custom metadata.
    ASSERT_EQ(back->streams.size(), 3u);
    EXPECT_TRUE(back->streams[0].pluginClsid);
    EXPECT_TRUE(std::any_of(back->streams[0].types.begin(), back->streams[0].types.end(),
                            [](const host::TypeSpec& t) { return IsEqualGUID(t.subtype, MFVideoFormat_YUY2); }));
    EXPECT_TRUE(back->streams[2].IsCustom());
}

// One way to break the good profile: `spoil` edits the document in place, and `field` is the path
// the error must blame.
struct BadProfile {
    const char* name;
    std::function<void(json&)> spoil;
    const char* field;  // the message must start with "<field>: "
};

TEST(Profile, RejectsBadProfilesNamingTheField) {
    // Where two entries clash, the later one is blamed: a copied type lands at index 2 after the
    // existing two, and a repeated id is reported on stream 1. A 65536 by 65536 NV12 frame needs
    // 6442450944 bytes, more than 32 bits can hold, so the whole type is named rather than one
    // side. With min at 500 the value 10 is out of range too, yet the reversed range must be
    // reported first.
    const BadProfile cases[] = {
        {"unknown root field", [](json& j) { j["stream"] = 1; }, "stream"},
        {"streams missing", [](json& j) { j.erase("streams"); }, "streams"},
        {"streams empty", [](json& j) { j["streams"] = json::array(); }, "streams"},
        {"streams not an array", [](json& j) { j["streams"] = 3; }, "streams"},
        {"stream id used twice", [](json& j) { j["streams"][1]["id"] = 5; }, "streams[1].id"},
        {"stream id missing", [](json& j) { j["streams"][0].erase("id"); }, "streams[0].id"},
        {"category unknown", [](json& j) { j["streams"][0]["category"] = "selfie"; }, "streams[0].category"},
        {"plug-in not a GUID", [](json& j) { j["streams"][0]["pluginClsid"] = "{123}"; }, "streams[0].pluginClsid"},
        {"timestamps not boolean", [](json& j) { j["streams"][1]["timestamps"] = "yes"; }, "streams[1].timestamps"},
        {"unknown type field", [](json& j) { j["streams"][0]["types"][0]["widht"] = 640; }, "streams[0].types[0].widht"},
        {"width zero", [](json& j) { j["streams"][0]["types"][0]["width"] = 0; }, "streams[0].types[0].width"},
        {"height negative", [](json& j) { j["streams"][0]["types"][0]["height"] = -480; }, "streams[0].types[0].height"},
        {"width fractional", [](json& j) { j["streams"][0]["types"][0]["width"] = 640.5; }, "streams[0].types[0].width"},
        {"fps denominator zero", [](json& j) { j["streams"][0]["types"][0]["fps"] = {30, 0}; }, "streams[0].types[0].fps[1]"},
        {"subtype unknown", [](json& j) { j["streams"][0]["types"][0]["subtype"] = "NV1"; }, "streams[0].types[0].subtype"},
        {"compressed without sample size", [](json& j) { j["streams"][0]["types"][1].erase("sampleSize"); },
         "streams[0].types[1].sampleSize"},
        {"sample size below one frame", [](json& j) { j["streams"][0]["types"][0]["sampleSize"] = 1000; },
         "streams[0].types[0].sampleSize"},
        {"stride shorter than a row", [](json& j) { j["streams"][0]["types"][0]["stride"] = 320; },
         "streams[0].types[0].stride"},
        {"type listed twice",
         [](json& j) { j["streams"][0]["types"].push_back(j["streams"][0]["types"][0]); },
         "streams[0].types[2]"},
        {"streamId used twice", [](json& j) { j["streams"][1]["streamId"] = 7; }, "streams[1].streamId"},
        {"stream without types", [](json& j) { j["streams"][1]["types"] = json::array(); }, "streams[1].types"},
        {"buffers zero", [](json& j) { j["streams"][0]["buffers"] = 0; }, "streams[0].buffers"},
        {"buffers beyond a camera's", [](json& j) { j["streams"][0]["buffers"] = 1000; }, "streams[0].buffers"},
        {"a frame too large for a sample",
         [](json& j) { j["streams"][0]["types"][0]["width"] = 65536, j["streams"][0]["types"][0]["height"] = 65536; },
         "streams[0].types[0]"},
        {"control value outside its range", [](json& j) { j["controls"][0]["value"] = 300; }, "controls[0].value"},
        {"control range reversed", [](json& j) { j["controls"][0]["min"] = 500; }, "controls[0].min"},
    };
    for (const auto& c : cases) {
        // Starting again from the good profile leaves each case with just its own change, so the
        // error can be traced to it.
        json j = GoodProfile();
        c.spoil(j);
        std::string error;
        auto p = host::ParseProfile(j.dump(), &error);
        EXPECT_FALSE(p) << c.name;
        // The colon belongs to the match. Without it, an error on "streams[0].types[0].width"
        // would also satisfy a case that expects only "streams[0].types[0]".
        EXPECT_EQ(error.rfind(std::string(c.field) + ": ", 0), 0u) << c.name << ": " << error;
    }
    std::string error;
    // A fractional rate points at the form that can say it.
    json fractional = GoodProfile();
    // 30.5 frames per second has an exact form as the pair [61, 2], so the message should lead the
    // writer of the profile there.
    fractional["streams"][0]["types"][0]["fps"] = 30.5;
    EXPECT_FALSE(host::ParseProfile(fractional.dump(), &error));
    EXPECT_NE(error.find("[numerator, denominator]"), std::string::npos) << error;
    // Text that does not parse, or whose root is not an object, has no field to blame, so the path
    // is "(profile)". The same string is reused, and matching at position 0 also shows that each
    // failure replaces the earlier message instead of adding to it.
    EXPECT_FALSE(host::ParseProfile("{\"streams\": [", &error));
    EXPECT_EQ(error.rfind("(profile): not valid JSON", 0), 0u) << error;
    EXPECT_FALSE(host::ParseProfile("[]", &error));
    EXPECT_EQ(error.rfind("(profile): must be an object", 0), 0u) << error;
}

}  // namespace
