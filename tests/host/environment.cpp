// COM and Media Foundation stay started for the whole run, as in dmft-host.
#include <gtest/gtest.h>

#include "host/os/os.h"

namespace {

class PlatformEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(host::os::StartPlatform(&error)) << error;
    }
    void TearDown() override { host::os::StopPlatform(); }
};

[[maybe_unused]] ::testing::Environment* const g_platform =
    ::testing::AddGlobalTestEnvironment(new PlatformEnvironment);

}  // namespace
