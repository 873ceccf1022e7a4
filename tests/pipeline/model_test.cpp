// The pipeline model against the real transform: the three readers each carry a change and its
// samples; every answer policy gives the change the result it must; an unasked answer and a stale
// one change nothing; paused collection leaves samples queued until it resumes.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "host/pipeline/answer.h"
#include "host/pipeline/collector.h"
#include "host/pipeline/events.h"
#include "support/fake_device_source.h"
#include "support/pipeline.h"

#define EXPECT_HR(expected, actual) EXPECT_EQ(::dmfttest::Hr{(expected)}, ::dmfttest::Hr{(actual)})
#define ASSERT_HR(expected, actual) ASSERT_EQ(::dmfttest::Hr{(expected)}, ::dmfttest::Hr{(actual)})

namespace {

using host::model::AnswerPolicy;
using host::model::AsyncEventReader;
using host::model::Collector;
using host::model::InputAnswerer;
using host::model::PipelineEvent;
using dmfttest::Hr;

constexpr DWORD kIn = 0, kOut = 0;
constexpr DWORD kWaitMs = DWORD(dmfttest::kWait.count());

enum class Reading { Async, Polling, Blocking };

// The transform on a one-stream camera, its events read one of the three ways and handed to the
// model's answerer and collector.
class Model {
public:
    Model(Reading how, AnswerPolicy policy) : how_(how) {
        camera_ = dmfttest::FakeDeviceSource::Make(
            {{0, dmfttest::kCategoryPreview, {dmfttest::Nv12(640, 480, 30), dmfttest::Mjpg(1280, 720, 30)}}});
        EXPECT_HR(S_OK, dmfttest::CreateTransform(IID_IMFDeviceTransform, transform_.ReleaseAndGetVoidAddressOf()));
        ComPtr<IMFAttributes> attributes;
        EXPECT_HR(S_OK, dmfttest::CreateInitAttributes(static_cast<IKsControl*>(camera_.Get()), nullptr,
                                                       attributes.GetAddressOf()));
        EXPECT_HR(S_OK, transform_->InitializeTransform(attributes.Get()));
        transform_->QueryInterface(IID_IMFMediaEventGenerator, generator_.ReleaseAndGetVoidAddressOf());
        transform_->QueryInterface(IID_IMFShutdown, shutdown_.ReleaseAndGetVoidAddressOf());

        InputAnswerer::Options answering;
        answering.keepAnswers = true;
        answerer_ = std::make_unique<InputAnswerer>(transform_.Get(), answering);
        answerer_->SetDefaultPolicy(policy);
        Collector::Options collecting;
        collecting.sample = [this](DWORD, IMFSample* sample, uint64_t) {
            LONGLONG time = -1;
            sample->GetSampleTime(&time);
            times_.push_back(time);  // the reader's thread, or the one resuming
        };
        collector_ = std::make_unique<Collector>(transform_.Get(), collecting);
        collector_->SetStreams({kOut});

        const host::model::EventHandler handler = [this](const PipelineEvent& e) {
            if (e.IsInputChange()) answerer_->Asked(e.stream);
            else if (e.IsHaveOutput()) collector_->Announced();
            return true;
        };
        switch (how_) {
        case Reading::Async: {
            HRESULT hr = E_FAIL;
            async_ = AsyncEventReader::Start(generator_.Get(), handler, [this](HRESULT end, const char*) { end_ = end; }, &hr);
            EXPECT_HR(S_OK, hr);
            break;
        }
        case Reading::Polling:
            thread_ = std::thread([this, handler] { end_ = host::model::ReadPolling(generator_.Get(), handler, quit_); });
            break;
        case Reading::Blocking:
            thread_ = std::thread([this, handler] { end_ = host::model::ReadBlocking(generator_.Get(), handler); });
            break;
        }
    }

    ~Model() { Stop(); }

    // Shuts the transform down and waits until the reader is done with it.
    void Stop() {
        if (stopped_) return;
        stopped_ = true;
        Shutdown();
        if (thread_.joinable()) thread_.join();
        if (async_) {
            EXPECT_TRUE(async_->Detach(kWaitMs));
            async_.Reset();
        }
    }

    HRESULT Shutdown() {
        answerer_->Close();
        return shutdown_->Shutdown();
    }
    ComPtr<IMFMediaType> Type(DWORD index) {
        ComPtr<IMFMediaType> type;
        transform_->GetOutputAvailableType(kOut, index, type.GetAddressOf());
        return type;
    }
    std::function<HRESULT()> Start(DWORD typeIndex) {
        return [t = transform_, type = Type(typeIndex)] { return t->SetOutputStreamState(kOut, type.Get(), DeviceStreamState_Run, 0); };
    }
    DeviceStreamState OutputState() {
        DeviceStreamState state = DeviceStreamState_Stop;
        transform_->GetOutputStreamState(kOut, &state);
        return state;
    }
    void Deliver(LONGLONG from, unsigned count) {
        for (unsigned i = 0; i < count; ++i)
            EXPECT_HR(S_OK, transform_->ProcessInput(kIn, dmfttest::Ref(dmfttest::MakeSample(from + i)), 0));
    }
    bool WaitCollected(uint64_t count) {
        return collector_->WaitFor([&](const Collector::Books& b) { return b.collected >= count; }, kWaitMs);
    }

    IMFDeviceTransform* Transform() const { return transform_.Get(); }
    InputAnswerer& Answerer() { return *answerer_; }
    Collector& Collection() { return *collector_; }
    std::vector<LONGLONG> times_;
    std::atomic<HRESULT> end_{S_OK};

private:
    Reading how_;
    ComPtr<dmfttest::FakeDeviceSource> camera_;
    ComPtr<IMFDeviceTransform> transform_;
    ComPtr<IMFMediaEventGenerator> generator_;
    ComPtr<IMFShutdown> shutdown_;
    std::unique_ptr<InputAnswerer> answerer_;
    std::unique_ptr<Collector> collector_;
    ComPtr<AsyncEventReader> async_;
    std::thread thread_;
    std::atomic<bool> quit_{false};
    bool stopped_ = false;
};

// ---- The readers --------------------------------------------------------------------------------

class Readers : public ::testing::TestWithParam<Reading> {};

TEST_P(Readers, CarryAChangeAndItsSamplesAndEndOnShutdown) {
    Model m(GetParam(), AnswerPolicy::Answer());
    ASSERT_HR(S_OK, m.Transform()->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0));
    dmfttest::AsyncCall change(m.Start(0));
    ASSERT_EQ(change.Wait(), std::optional<HRESULT>(S_OK));
    // The change may return before its answer is booked: the books follow the answer's call.
    ASSERT_TRUE(m.Answerer().WaitFor(
        [](const auto& books) { return books.count(kIn) && books.at(kIn).answered == 1; }, kWaitMs));
    EXPECT_EQ(m.Answerer().Books(kIn).asked, 1u);
    EXPECT_EQ(m.Answerer().Books(kIn).applied, std::optional<DeviceStreamState>(DeviceStreamState_Run));
    m.Deliver(100, 3);
    ASSERT_TRUE(m.WaitCollected(3));
    EXPECT_EQ(m.times_, (std::vector<LONGLONG>{100, 101, 102}));
    EXPECT_EQ(m.Collection().Read().announced, 3u);
    // Every reader ends when the transform shuts down (a pending asynchronous read may be dropped
    // without a call: Detach in Stop is what says it ended), the others with its status.
    m.Stop();
    if (GetParam() != Reading::Async) {
        EXPECT_EQ(Hr{m.end_}, Hr{MF_E_SHUTDOWN});
    }
}

INSTANTIATE_TEST_SUITE_P(Model, Readers, ::testing::Values(Reading::Async, Reading::Polling, Reading::Blocking),
                         [](const auto& info) {
                             return std::string(info.param == Reading::Async     ? "Async"
                                                : info.param == Reading::Polling ? "Polling"
                                                                                 : "Blocking");
                         });

// ---- The answer policies ------------------------------------------------------------------------

constexpr HRESULT kRefused = E_ACCESSDENIED;

struct PolicyCase {
    const char* name;
    AnswerPolicy policy;
    HRESULT result;      // of the change
    uint64_t answers;    // made for its one ask
    bool sourceTakesIt;  // the source applied the preference
    // A second answer reads the preference again, which the first answer cleared of its type: when
    // it lands before the change looks at its input, the change ends with MF_E_INVALIDREQUEST and
    // the output stopped. Which comes first is the scheduler's.
    std::optional<HRESULT> orElse = std::nullopt;
};

class Policies : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(Policies, GiveTheChangeItsResult) {
    const PolicyCase& k = GetParam();
    Model m(Reading::Async, k.policy);
    ASSERT_HR(S_OK, m.Transform()->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0));
    dmfttest::AsyncCall change(m.Start(0));
    ASSERT_TRUE(m.Answerer().WaitAsked(kIn, 1, kWaitMs));
    const auto action = k.policy.action;
    if (action == AnswerPolicy::Action::Hold || action == AnswerPolicy::Action::Ignore) {
        // Nothing answered yet: the change cannot have returned.
        EXPECT_FALSE(change.Done());
        EXPECT_EQ(m.Answerer().Books(kIn).answered, 0u);
        if (action == AnswerPolicy::Action::Hold)
            EXPECT_EQ(m.Answerer().Release(kIn), 1u);
        else
            EXPECT_HR(S_OK, m.Answerer().AnswerNow(kIn, S_OK).Result());
    }
    const std::optional<HRESULT> result = change.Wait();
    ASSERT_TRUE(result == std::optional<HRESULT>(k.result) || (k.orElse && result == k.orElse))
        << k.name << ": " << (result ? Hr{*result} : Hr{S_OK}) << (result ? "" : " (never returned)");
    ASSERT_TRUE(m.Answerer().WaitFor(
        [&](const auto& books) { return books.count(kIn) && books.at(kIn).answered >= k.answers; }, kWaitMs));
    const auto books = m.Answerer().Books(kIn);
    EXPECT_EQ(books.answered, k.answers);
    EXPECT_EQ(books.applied.has_value(), k.sourceTakesIt);
    // A refused change leaves the stream as it was; one that succeeded runs and delivers.
    if (FAILED(*result)) {
        EXPECT_EQ(m.OutputState(), DeviceStreamState_Stop);
        return;
    }
    EXPECT_EQ(m.OutputState(), DeviceStreamState_Run);
    m.Deliver(0, 2);
    EXPECT_TRUE(m.WaitCollected(2));
}

INSTANTIATE_TEST_SUITE_P(
    Model, Policies,
    ::testing::Values(PolicyCase{"answer", AnswerPolicy::Answer(), S_OK, 1, true},
                      PolicyCase{"refuse", AnswerPolicy::Refuse(kRefused), kRefused, 1, false},
                      PolicyCase{"refuse_late", AnswerPolicy::Refuse(kRefused, 50), kRefused, 1, false},
                      PolicyCase{"delay", AnswerPolicy::Delay(50), S_OK, 1, true},
                      PolicyCase{"twice", AnswerPolicy::Twice(), S_OK, 2, true, MF_E_INVALIDREQUEST},
                      PolicyCase{"hold", AnswerPolicy::Hold(), S_OK, 1, true},
                      PolicyCase{"ignore_then_answer_now", AnswerPolicy::Ignore(), S_OK, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// An answer nobody asked for must not stand in for the answer of the change that follows.
TEST(Answers, UnaskedAnswerDoesNotEndTheNextChange) {
    Model m(Reading::Async, AnswerPolicy::Hold());
    ASSERT_HR(S_OK, m.Transform()->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0));
    const auto invented = m.Answerer().Invent(kIn, m.Type(0).Get(), DeviceStreamState_Run, S_OK);
    EXPECT_TRUE(invented.unasked);
    EXPECT_TRUE(invented.setCalled);
    dmfttest::AsyncCall change(m.Start(0));
    ASSERT_TRUE(m.Answerer().WaitAsked(kIn, 1, kWaitMs));
    EXPECT_FALSE(change.Done());
    m.Answerer().Release(kIn);
    EXPECT_EQ(change.Wait(), std::optional<HRESULT>(S_OK));
}

// A second answer to an ask already answered (refused here) is stale: it must not stand in for the
// answer of the next change.
TEST(Answers, StaleAnswerDoesNotEndTheNextChange) {
    Model m(Reading::Async, AnswerPolicy::Hold());
    ASSERT_HR(S_OK, m.Transform()->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0));
    m.Answerer().SetNextPolicy(kIn, AnswerPolicy::Refuse(kRefused));
    dmfttest::AsyncCall refused(m.Start(0));
    ASSERT_EQ(refused.Wait(), std::optional<HRESULT>(kRefused));
    m.Answerer().AnswerNow(kIn, S_OK);
    dmfttest::AsyncCall change(m.Start(0));
    ASSERT_TRUE(m.Answerer().WaitAsked(kIn, 2, kWaitMs));
    EXPECT_FALSE(change.Done());
    EXPECT_EQ(m.Answerer().Release(kIn), 1u);
    EXPECT_EQ(change.Wait(), std::optional<HRESULT>(S_OK));
}

// Shutdown ends a change whose ask is held; answering that ask afterwards returns.
TEST(Answers, HeldAskEndsWithShutdown) {
    Model m(Reading::Async, AnswerPolicy::Hold());
    ASSERT_HR(S_OK, m.Transform()->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0));
    dmfttest::AsyncCall change(m.Start(0));
    ASSERT_TRUE(m.Answerer().WaitAsked(kIn, 1, kWaitMs));
    ComPtr<IMFShutdown> shutdown;
    m.Transform()->QueryInterface(IID_IMFShutdown, shutdown.ReleaseAndGetVoidAddressOf());
    ASSERT_HR(S_OK, shutdown->Shutdown());
    EXPECT_EQ(change.Wait(), std::optional<HRESULT>(MF_E_SHUTDOWN));
    EXPECT_EQ(m.Answerer().Release(kIn), 1u);
    EXPECT_EQ(m.Answerer().Books(kIn).answered, 1u);
}

// ---- Collection ---------------------------------------------------------------------------------

TEST(Collection, PausedAnnouncementsWaitForResume) {
    Model m(Reading::Async, AnswerPolicy::Answer());
    ASSERT_HR(S_OK, m.Transform()->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0));
    dmfttest::AsyncCall change(m.Start(0));
    ASSERT_EQ(change.Wait(), std::optional<HRESULT>(S_OK));
    m.Collection().Pause();
    m.Deliver(10, 3);
    ASSERT_TRUE(m.Collection().WaitFor([](const Collector::Books& b) { return b.deferred >= 3; }, kWaitMs));
    EXPECT_EQ(m.Collection().Read().collected, 0u);
    EXPECT_EQ(m.Collection().Resume(), 3u);
    EXPECT_EQ(m.times_, (std::vector<LONGLONG>{10, 11, 12}));
    EXPECT_EQ(m.Collection().Read().deferred, 0u);
}

// Each announcement is collected once: by Resume when it came while collection was paused,
// otherwise at once, however its arrival races a pause or a resume.
TEST(Collection, EachAnnouncementIsCollectedOnceAcrossPausesAndResumes) {
    Model m(Reading::Polling, AnswerPolicy::Answer());
    Collector collector(m.Transform(), Collector::Options{});
    collector.SetStreams({kOut});
    constexpr uint64_t kAnnouncements = 20000;
    std::atomic<bool> done{false};
    std::thread announcing([&] {
        for (uint64_t i = 0; i < kAnnouncements; ++i) collector.Announced();
        done = true;
    });
    while (!done) {
        collector.Pause();
        collector.Resume();
    }
    announcing.join();
    collector.Resume();
    const Collector::Books books = collector.Read();
    EXPECT_EQ(books.announced, kAnnouncements);
    EXPECT_EQ(books.calls, kAnnouncements);
    EXPECT_EQ(books.deferred, 0u);
}

}  // namespace
