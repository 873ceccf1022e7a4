// The handshake's stale-answer rule, decided by what the waiting thread does rather than by time:
// an answer given before a request's event never ends that request's wait.
#include <thread>

#include "platform/testing.h"
#include "unit/core_fixture.h"

namespace coretest {
namespace {

namespace pt = platform::testing;

// Lets the test see the pin's kernel event, to count the threads that wait on it.
class ProbedInPin final : public CInPin {
public:
    using CInPin::CInPin;
    HANDLE StateChangeEvent() const { return stateChangeEvent.Get(); }
};

class StaleAnswerTest : public CoreTest {};

TEST_F(StaleAnswerTest, AnAnswerGivenBeforeTheRequestLeavesTheChangeWaiting) {
    struct Case {
        const char* name;
        HRESULT staleStatus;
    };
    for (const Case c : {Case{"StaleSuccess", S_OK}, Case{"StaleRefusal", static_cast<HRESULT>(0x80070015)}}) {
        SCOPED_TRACE(c.name);
        ComPtr<ProbedInPin> pin = BoundInputPin<ProbedInPin>(4, {Nv12(640, 480, 30)});
        ASSERT_TRUE(pin);
        // An answer nobody asked for (or a late one for an earlier change), then the request.
        ASSERT_HR(S_OK, pin->SetStreamState(nullptr, DeviceStreamState_Pause, c.staleStatus));
        ComPtr<IMFMediaType> type;
        ASSERT_HR(S_OK, pin->GetMediaTypeAt(0, type.GetAddressOf()));
        dmfttest::AsyncCall change([&] { return pin->NegotiateState(DeviceStreamState_Run, type.Get()); });
        // Either the change waits on the pin's event, or it has returned without any answer to
        // its own event: whichever happens first decides, no time does.
        const auto deadline = std::chrono::steady_clock::now() + dmfttest::kWait;
        while (pt::KernelEventWaiters(pin->StateChangeEvent()) == 0 && !change.Done() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_FALSE(change.Done()) << "the change ended on an answer given before its event";
        EXPECT_EQ(1, pt::KernelEventWaiters(pin->StateChangeEvent()));
        const std::vector<Event> events = Events();
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ(static_cast<MediaEventType>(METransformInputStreamStateChanged), events[0].type);

        // The pipeline's answer to this event ends the wait.
        ASSERT_HR(S_OK, pin->SetStreamState(type.Get(), DeviceStreamState_Run, S_OK));
        EXPECT_EQ(std::optional<HRESULT>(S_OK), change.Wait());
        EXPECT_EQ(DeviceStreamState_Run, pin->GetState());
        source = nullptr;
    }
}

}  // namespace
}  // namespace coretest
