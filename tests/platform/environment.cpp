// Media Foundation must be started once per process on the real platform.
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {
class MediaFoundationEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK); }
    void TearDown() override { MFShutdown(); }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new MediaFoundationEnvironment);
}  // namespace
