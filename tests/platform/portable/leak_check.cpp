// After every test of the portable platform, every platform object must be gone.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/testing.h"

namespace {
using platform::testing::LiveKernelEvents;
using platform::testing::LiveObjectsTotal;

class LeakCheck : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override {
        // Work-queue threads drop their references just after a callback returns.
        for (int i = 0; i < 200 && (LiveObjectsTotal() != 0 || LiveKernelEvents() != 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(LiveObjectsTotal(), 0) << "platform objects leaked";
        EXPECT_EQ(LiveKernelEvents(), 0) << "kernel events leaked";
    }
};

const bool g_installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new LeakCheck);
    return true;
}();
}  // namespace
