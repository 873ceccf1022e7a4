// Process-ending paths of the module runtime, and its debugger output. Natively only: death tests
// need a process of their own.
#include <gtest/gtest.h>

#include "platform/testing.h"

namespace {
namespace pt = platform::testing;

void CallbackA(const errkit::FailureInfo&) noexcept {}
void CallbackB(const errkit::FailureInfo&) noexcept {}

TEST(ErrorKitDeathTest, DifferentCallbackOrSuccessCodeFailsFast) {
    EXPECT_DEATH(
        {
            errkit::SetResultLoggingCallback(&CallbackA);
            errkit::SetResultLoggingCallback(&CallbackB);
        },
        "fail-fast: code 7");
    EXPECT_DEATH(errkit::ReportFailure(errkit::FailureType::Return, S_OK, __FILE__, __LINE__, __func__, nullptr,
                                       nullptr),
                 "fail-fast: code 7");
}

TEST(ErrorKit, FailureTextGoesToTheDebuggerOnlyWhenAttached) {
    pt::TakeDebugOutput();
    errkit::ReportFailure(errkit::FailureType::Log, E_FAIL, "a.cpp", 1, nullptr, nullptr, nullptr);
    EXPECT_TRUE(pt::TakeDebugOutput().empty());
    pt::SetDebuggerPresent(true);
    errkit::SetModuleName("dmft.so");
    errkit::ReportFailure(errkit::FailureType::Log, E_FAIL, "a.cpp", 2, nullptr, nullptr, nullptr);
    pt::SetDebuggerPresent(false);
    errkit::SetModuleName("");
    const auto out = pt::TakeDebugOutput();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].rfind(L"a.cpp(2)\\dmft.so!0000000000000000: LogHr(", 0), 0u) << std::wstring(out[0]);
    EXPECT_NE(out[0].find(L" 80004005 Unspecified error"), std::wstring::npos);
}

class LockOrderDeathTest : public ::testing::Test {
protected:
    void SetUp() override {
#if !defined(DMFT_LOCK_ORDER_CHECKS)
        GTEST_SKIP() << "lock-order checks are not built in";
#endif
    }
};

TEST_F(LockOrderDeathTest, AcquiringAgainstTheOrderAborts) {
    CritSec transform(LockRank::Transform), input(LockRank::InputPin), output(LockRank::OutputPin);
    CritSec secondInput(LockRank::InputPin);
    EXPECT_DEATH(
        {
            AutoLock o(output);
            AutoLock t(transform);
        },
        "acquiring rank 1 while holding rank 3");
    EXPECT_DEATH(
        {
            AutoLock a(input);
            AutoLock b(secondInput);
        },
        "acquiring rank 2 while holding rank 2");
}

// A wait for another thread entered with the lock still held by an outer scope would deadlock;
// a caller that claims a lock it does not hold would race.
TEST_F(LockOrderDeathTest, UnlockOfAReenteredLockAndAnUnheldAssertionAbort) {
#if defined(DMFT_LOCK_ORDER_CHECKS)
    CritSec transform(LockRank::Transform);
    EXPECT_DEATH(
        {
            AutoLock outer(transform);
            AutoLock inner(transform);
            AutoUnlock unlock(transform);
        },
        "AutoUnlock of a lock not held exactly once \\(held 2 times\\)");
    EXPECT_DEATH(transform.AssertHeld(), "a lock the caller must hold is not held");
    {
        AutoLock once(transform);
        transform.AssertHeld();
        AutoUnlock unlock(transform);
        EXPECT_EQ(0u, platform::lockorder::HeldDepth(&transform));
    }
    EXPECT_EQ(0u, platform::lockorder::HeldDepth(&transform));
#endif
}

TEST_F(LockOrderDeathTest, InOrderReentryAndUnrankedAreAllowed) {
    CritSec transform(LockRank::Transform), input(LockRank::InputPin), events(LockRank::EventGenerator);
    CritSec leaf;
    {
        AutoLock t(transform);
        AutoLock i(input);
        AutoLock again(transform);  // re-entry of a held lock
        AutoLock e(events);
        AutoLock l(leaf);
    }
    CritSec otherLeaf;
    {
        AutoLock l(otherLeaf);
        AutoLock t(transform);  // an unranked lock takes no part in the order
        {
            AutoUnlock u(transform);
        }
    }
    // Out-of-order release leaves the order intact.
    transform.Lock();
    input.Lock();
    transform.Unlock();
    input.Unlock();
    AutoLock t(transform);  // nothing is held any more
}

}  // namespace
