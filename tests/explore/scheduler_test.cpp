// The controlled scheduler on small programs whose schedules are known: the exhaustive strategy
// reaches every interleaving within its bound and no other, blocked threads never run, a
// deadlock is an outcome of its own, a timed wait times out only where chosen, the work queue's
// callbacks run under control, a recorded schedule replays, and a run that does not meet the
// choices its schedule was made from is caught.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "explore/strategies.h"
#include "platform/explore.h"

namespace explore {
namespace {

namespace ex = platform::explore;

// Runs program under every schedule within bound; returns what each schedule logged.
template <class Program>
std::set<std::string> AllOutcomes(unsigned bound, Program program, std::set<ex::Outcome>* outcomes = nullptr) {
    std::set<std::string> logs;
    Exhaustive strategy(bound);
    do {
        std::string log;
        const ex::Result r = ex::Execute(program(log), strategy, ex::Limits{});
        if (outcomes) outcomes->insert(r.outcome);
        logs.insert(log);
    } while (strategy.Advance());
    EXPECT_EQ(strategy.Divergence(), "");
    return logs;
}

// Two threads, each two steps with a scheduling point before each.
std::vector<ex::ThreadSpec> TwoByTwo(std::string& log) {
    // c is copied into the inner lambda because the threads run after body has returned; log stays
    // a reference so that both threads write to one string.
    auto body = [&log](char c) {
        return [&log, c] {
            for (int i = 0; i < 2; ++i) {
                Sleep(0);
                log += c;
            }
        };
    };
    return {{"a", body('a')}, {"b", body('b')}};
}

TEST(ExploreScheduler, ExhaustiveReachesExactlyTheInterleavingsWithinItsBound) {
    struct Case {
        unsigned bound;
        std::set<std::string> expected;
    };
    // Bound 0 leaves only the free choices: who starts, and who goes on once a thread ends. For
    // abba, a is preempted once after its first letter and b runs to its end, after which the
    // switch back is free. abab needs two preemptions, so it is missing at 1 and present at 4.
    const Case cases[] = {
        {0, {"aabb", "bbaa"}},
        {1, {"aabb", "abba", "baab", "bbaa"}},
        {4, {"aabb", "abab", "abba", "baab", "baba", "bbaa"}},
    };
    for (const Case& c : cases) {
        std::set<std::string> expected = c.expected;
        EXPECT_EQ(AllOutcomes(c.bound, TwoByTwo), expected) << "bound " << c.bound;
    }
}

TEST(ExploreScheduler, CriticalSectionExcludesUnderEverySchedule) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    // One critical section serves every schedule, which works because each completed run leaves it
    // released.
    std::set<std::string> logs = AllOutcomes(3, [&cs](std::string& log) {
        auto body = [&log, &cs](char c) {
            return [&log, &cs, c] {
                EnterCriticalSection(&cs);
                log += c;
                Sleep(0);  // a chance for the other thread, which must not enter
                log += c;
                LeaveCriticalSection(&cs);
            };
        };
        return std::vector<ex::ThreadSpec>{{"a", body('a')}, {"b", body('b')}};
    });
    // The bound of 3 would leave room for abba or abab if the second thread could enter during the
    // Sleep.
    EXPECT_EQ(logs, (std::set<std::string>{"aabb", "bbaa"}));
    DeleteCriticalSection(&cs);
}

TEST(ExploreScheduler, LocksTakenInOppositeOrdersDeadlockInSomeScheduleAndTheDefaultOneCompletes) {
    // Leaked: the threads of a deadlocked run stay parked on them.
    auto* first = new CRITICAL_SECTION;
    auto* second = new CRITICAL_SECTION;
    InitializeCriticalSection(first);
    InitializeCriticalSection(second);
    // One preemption between the two enters is enough for the deadlock: ab holds first, ba takes
    // second and blocks on first, and ab then blocks on second.
    auto program = [first, second](std::string&) {
        auto body = [](CRITICAL_SECTION* x, CRITICAL_SECTION* y) {
            return [x, y] {
                EnterCriticalSection(x);
                EnterCriticalSection(y);
                LeaveCriticalSection(y);
                LeaveCriticalSection(x);
            };
        };
        return std::vector<ex::ThreadSpec>{{"ab", body(first, second)}, {"ba", body(second, first)}};
    };
    std::set<ex::Outcome> outcomes;
    std::string unused;
    // With no departures, Replay takes the default choice at every step.
    Replay byDefault({});
    EXPECT_EQ(ex::Execute(program(unused), byDefault, ex::Limits{}).outcome, ex::Outcome::Completed);
    // Stops at the first deadlock: its threads cannot be unwound for further schedules.
    Exhaustive strategy(1);
    ex::Result r;
    do {
        r = ex::Execute(program(unused), strategy, ex::Limits{});
    } while (r.outcome == ex::Outcome::Completed && strategy.Advance());
    // If the tree ran out without a deadlock, r would hold the last completed run and fail here.
    ASSERT_EQ(r.outcome, ex::Outcome::Deadlock);
    EXPECT_NE(r.detail.find("thread 0 (ab): blocked at enter"), std::string::npos) << r.detail;
    EXPECT_NE(r.detail.find("thread 1 (ba): blocked at enter"), std::string::npos) << r.detail;
}

TEST(ExploreScheduler, AnInfiniteWaitNobodyEndsIsADeadlockAndATimedOneTimesOutOnlyWhereChosen) {
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // leaked with the parked thread
    Replay byDefault({});
    const ex::Result stuck =
        ex::Execute({{"waiter", [never] { WaitForSingleObject(never, INFINITE); }}}, byDefault, ex::Limits{});
    EXPECT_EQ(stuck.outcome, ex::Outcome::Deadlock);

    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const std::set<std::string> results = AllOutcomes(2, [event](std::string& log) {
        // Without the reset, a run in which the wait timed out before SetEvent would leave the
        // event set, and the next schedule would start signalled. The program is called once per
        // schedule, before its threads run.
        ResetEvent(event);  // a set that came after a time-out stays
        return std::vector<ex::ThreadSpec>{
            {"waiter",
             [event, &log] { log = WaitForSingleObject(event, 1000) == WAIT_OBJECT_0 ? "signalled" : "timeout"; }},
            {"setter", [event] { SetEvent(event); }}};
    });
    EXPECT_EQ(results, (std::set<std::string>{"signalled", "timeout"}));
    CloseHandle(event);
}

// Completes a BeginGetEvent with EndGetEvent and notes whether a controlled thread did so. The
// object lives on the test's stack, so its reference count never deletes anything.
class CountingCallback final : public IMFAsyncCallback {
public:
    explicit CountingCallback(IMFMediaEventQueue* queue) : queue_(queue) {}
    STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override { return --refs_; }
    STDMETHODIMP GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(IMFAsyncResult* result) override {
        ComPtr<IMFMediaEvent> event;
        if (SUCCEEDED(queue_->EndGetEvent(result, event.GetAddressOf()))) ++events;
        onControlledThread = ex::CurrentThread() >= 0;
        return S_OK;
    }
    int events = 0;
    bool onControlledThread = false;

private:
    // Not owned; the queue has to outlive the callback's last Invoke.
    IMFMediaEventQueue* queue_;
    ULONG refs_ = 1;
};

TEST(ExploreScheduler, WorkQueueCallbacksRunOnControlledThreads) {
    ComPtr<IMFMediaEventQueue> queue;
    ASSERT_EQ(MFCreateEventQueue(queue.GetAddressOf()), S_OK);
    CountingCallback callback(queue.Get());
    Exhaustive strategy(2);
    unsigned schedules = 0;
    do {
        // The callback is shared by all schedules, so its results are cleared before each;
        // otherwise the second run would count 2 events.
        callback.events = 0;
        callback.onControlledThread = false;
        const ex::Result r =
            ex::Execute({{"subscriber", [&] { queue->BeginGetEvent(&callback, nullptr); }},
                         {"producer", [&] { queue->QueueEventParamVar(MEUnknown, GUID_NULL, S_OK, nullptr); }}},
                        strategy, ex::Limits{});
        ASSERT_EQ(r.outcome, ex::Outcome::Completed);
        ASSERT_EQ(callback.events, 1);
        EXPECT_TRUE(callback.onControlledThread);
        EXPECT_EQ(r.threadNames.back(), "work-queue-0");
        ++schedules;
    } while (strategy.Advance());
    EXPECT_GT(schedules, 1u);
    queue->Shutdown();
}

TEST(ExploreScheduler, ASeedCarriesTheDigestOfItsRunOrNone) {
    const std::optional<Seed> with = ParseSeed("sched-sync:3.1,9.0@00000000000000ff");
    ASSERT_TRUE(with && with->digest);
    EXPECT_EQ(*with->digest, 0xffu);
    EXPECT_EQ(with->schedule.size(), 2u);
    const std::optional<Seed> pct = ParseSeed("pct:3:40:7@1a");
    ASSERT_TRUE(pct && pct->pct && pct->digest);
    EXPECT_EQ(*pct->digest, 0x1au);
    for (const char* bad : {"sched:3.1@", "sched:3.1@zz", "sched:3.1@12345678901234567", "pct:3:40:7@-1"})
        EXPECT_FALSE(ParseSeed(bad)) << bad;
}

TEST(ExploreScheduler, ARecordedScheduleReplaysTheSameRun) {
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        std::string first, again;
        Pct pct({3, 12, seed});
        Recorder recorder(pct);
        ex::Execute(TwoByTwo(first), recorder, ex::Limits{});
        const std::optional<Seed> parsed = ParseSeed(EncodeSchedule(recorder.Departures(), ex::kAllPoints));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->points, ex::kAllPoints);
        Replay replay(parsed->schedule);
        ex::Execute(TwoByTwo(again), replay, ex::Limits{});
        EXPECT_EQ(first, again) << EncodeSchedule(recorder.Departures(), ex::kAllPoints);
        std::string pctAgain;
        const std::optional<Seed> pctSeed = ParseSeed(EncodePct({3, 12, seed}, ex::kSyncPoints));
        ASSERT_TRUE(pctSeed && pctSeed->pct);
        EXPECT_EQ(pctSeed->points, ex::kSyncPoints);
        EXPECT_FALSE(pctSeed->digest);
        Pct samePct(*pctSeed->pct);
        ex::Execute(TwoByTwo(pctAgain), samePct, ex::Limits{});
        EXPECT_EQ(first, pctAgain);
    }
}

// A subscriber and a producer on an event queue. When an event is left in the queue from
// before the run (leftover), the subscription is served at once and the first work-queue thread
// appears at the subscriber's first step instead of the producer's: something outside the
// schedule changes what the run meets.
std::vector<ex::ThreadSpec> Subscription(IMFMediaEventQueue* queue, CountingCallback& callback) {
    return {{"subscriber",
             [queue, &callback] {
                 queue->BeginGetEvent(&callback, nullptr);
                 Sleep(0);
             }},
            {"producer", [queue] {
                 Sleep(0);
                 queue->QueueEventParamVar(MEUnknown, GUID_NULL, S_OK, nullptr);
             }}};
}

TEST(ExploreScheduler, ARunThatMeetsOtherChoicesThanItsScheduleIsCaught) {
    ComPtr<IMFMediaEventQueue> queue;
    ASSERT_EQ(MFCreateEventQueue(queue.GetAddressOf()), S_OK);
    CountingCallback callback(queue.Get());
    auto run = [&](Strategy& strategy, bool leftover, Recorder* recorder = nullptr) {
        ComPtr<IMFMediaEvent> drained;
        while (SUCCEEDED(queue->GetEvent(MF_EVENT_FLAG_NO_WAIT, drained.ReleaseAndGetAddressOf()))) {
        }
        if (leftover) queue->QueueEventParamVar(MEUnknown, GUID_NULL, S_OK, nullptr);
        Recorder own(strategy);
        ASSERT_EQ(ex::Execute(Subscription(queue.Get(), callback), recorder ? *recorder : own, ex::Limits{}).outcome,
                  ex::Outcome::Completed);
    };

    // The exhaustive strategy: every run replays a prefix of the tree made by the runs before.
    for (bool changed : {false, true}) {
        Exhaustive strategy(1);
        bool departed = false;
        bool leftover = false;
        do {
            run(strategy, leftover);
            departed = !strategy.Divergence().empty();
            leftover = changed && !leftover;
        } while (!departed && strategy.Advance());
        EXPECT_EQ(departed, changed) << strategy.Divergence();
    }

    // A seed replayed as it was recorded meets the same choices; with the leftover event some
    // runs meet others, which their digests show.
    unsigned changed = 0;
    for (uint64_t seed = 1; seed <= 16; ++seed) {
        Pct pct({3, 8, seed});
        Recorder recorded(pct);
        run(pct, false, &recorded);
        for (bool leftover : {false, true}) {
            Replay replay(recorded.Departures());
            Recorder again(replay);
            run(replay, leftover, &again);
            if (leftover) {
                changed += again.Digest() != recorded.Digest();
                continue;
            }
            const std::string text = EncodeSchedule(recorded.Departures(), ex::kAllPoints);
            EXPECT_EQ(replay.Divergence(), "") << text;
            EXPECT_EQ(again.Digest(), recorded.Digest()) << text;
        }
    }
    EXPECT_GT(changed, 0u) << "the digest did not tell the changed runs apart";

    // Departures that do not fit the run: a thread that cannot run, the default choice, a step
    // the run never reaches.
    struct Case {
        std::vector<Departure> schedule;
        const char* says;
    };
    const Case cases[] = {{{{1, 7}}, "cannot run"}, {{{1, 0}}, "default choice"}, {{{100, 1}}, "ended"}};
    for (const Case& c : cases) {
        Replay replay(c.schedule);
        run(replay, false);
        EXPECT_NE(replay.Divergence().find(c.says), std::string::npos) << replay.Divergence();
    }
    queue->Shutdown();
}

}  // namespace
}  // namespace explore
