// The switch scenario on a stream with many types: bounded, sampled with the seed, and said so.
#include <gtest/gtest.h>

#include <sstream>

#include "host/check/check.h"
#include "host_fixture.h"

namespace {

// One preview stream of n NV12 sizes.
host::CameraProfile ManyTypes(int n) {
    std::ostringstream json;
    json << R"({"name": "many types", "streams": [{"id": 0, "category": "preview", "types": [)";
    for (int i = 0; i < n; ++i) json << (i ? "," : "") << R"({"subtype": "NV12", "width": )" << 64 + 16 * i << R"(, "height": 48})";
    json << "]}]}";
    std::string error;
    auto profile = host::ParseProfile(json.str(), &error);
    EXPECT_TRUE(profile) << error;
    return profile ? *profile : host::DefaultProfile();
}

host::CheckResult RunSwitch(int types, uint64_t seed) {
    host::CheckOptions options;
    options.frames = 2;
    options.seed = seed;
    options.scenarios = {"switch"};
    const host::CheckRun run = host::RunCheck(options, hosttest::Config(ManyTypes(types)));
    EXPECT_EQ(run.results.size(), 1u);
    return run.results.empty() ? host::CheckResult{} : run.results.front();
}

std::string Notes(const host::CheckResult& r) {
    std::string all;
    for (const auto& n : r.notes) all += n + "\n";
    return all;
}

TEST(CheckSwitch, ManyTypesRunASeededSampleOfPairsAndSaySo) {
    // 20 types: 380 ordered pairs, more than the scenario runs on one stream.
    const host::CheckResult first = RunSwitch(20, 5);
    EXPECT_EQ(first.status, host::CheckStatus::Passed) << first.reason;
    EXPECT_NE(Notes(first).find("240 switches"), std::string::npos) << Notes(first);
    EXPECT_NE(Notes(first).find("seed 5, of 380 in all"), std::string::npos) << Notes(first);
}

TEST(CheckSwitch, FewTypesRunEveryPair) {
    const host::CheckResult r = RunSwitch(4, 1);
    EXPECT_EQ(r.status, host::CheckStatus::Passed) << r.reason;
    EXPECT_NE(Notes(r).find("12 switches"), std::string::npos) << Notes(r);
    EXPECT_EQ(Notes(r).find("sample"), std::string::npos) << Notes(r);
}

}  // namespace
