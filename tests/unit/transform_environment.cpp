// Media Foundation stays started for the whole run of the transform's tests.
#include "unit/transform_fixture.h"

namespace {

class MediaFoundationEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_HR(S_OK, MFStartup(MF_VERSION, MFSTARTUP_FULL)); }
    void TearDown() override { MFShutdown(); }
};

[[maybe_unused]] ::testing::Environment* const g_mediaFoundation =
    ::testing::AddGlobalTestEnvironment(new MediaFoundationEnvironment);

}  // namespace
