// The six benchmarks of the sample path and their baselines. Each figure's baseline does the same
// work without the transform, in the same binary and run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alloc_counter.h"
#include "host/os/sync.h"
#include "queue/multipinmfthelpers.h"
#include "suite.h"

namespace bench {

Suite g_suite;

namespace {

using Clock = std::chrono::steady_clock;

// {0C7D2E4A-91B6-4E0F-8A53-6F1D2B9C4E77}: ends a baseline's consumer thread.
constexpr GUID kStopConsumer = {0x0c7d2e4a, 0x91b6, 0x4e0f, {0x8a, 0x53, 0x6f, 0x1d, 0x2b, 0x9c, 0x4e, 0x77}};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins briefly, then yields, until cond() holds; a stall of 10 s ends the run with a message.
template <class F>
void WaitUntil(F cond, const char* what) {
    unsigned spins = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (++spins < 128) {
            CpuRelax();
            continue;
        }
        std::this_thread::yield();
        if ((spins & 0xFFF) == 0 && Clock::now() > deadline) {
            std::fprintf(stderr, "bench: stalled waiting for %s\n", what);
            std::exit(3);
        }
    }
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

ComPtr<IMFMediaEventQueue> MakeEventQueue() {
    ComPtr<IMFMediaEventQueue> queue;
    Check(MFCreateEventQueue(queue.ReleaseAndGetAddressOf()), "MFCreateEventQueue");
    return queue;
}

// ---- 1. Cross-thread hand-off ----------------------------------------------------------------

void HandoffTransform(benchmark::State& state, Session* session, uint64_t window) {
    IMFDeviceTransform* transform = session->Transform();
    const unsigned streams = session->Streams();
    uint64_t& sent = session->Sent();
    const uint64_t mismatchesBefore = session->Mismatches();
    for (auto _ : state) {
        WaitUntil([&] { return sent - session->Collected() < window; }, "the event thread");
        IMFSample* sample = session->Pool().At(sent);
        sample->AddRef();  // ProcessInput takes this reference over
        const HRESULT hr = transform->ProcessInput(static_cast<DWORD>(sent % streams), sample, 0);
        if (FAILED(hr)) {
            state.SkipWithError("ProcessInput failed");
            break;
        }
        ++sent;
    }
    WaitUntil([&] { return session->Collected() == sent; }, "every sample to come out");
    state.SetItemsProcessed(state.iterations());
    state.counters["mismatches"] = static_cast<double>(session->Mismatches() - mismatchesBefore);
}

// The bare hand-off between the same two threads: per stream a deque of sample pointers under one
// mutex; the consumer is woken by a condition variable or, with platformEvents, by one platform
// event object per sample read from a platform event queue. Per wake-up it takes the oldest
// sample of every stream, as ProcessOutput with one buffer per stream does.
class BareHandoff {
public:
    BareHandoff(const SamplePool& pool, unsigned streams, bool platformEvents)
        : pool_(pool), streams_(streams), queues_(streams), next_(streams, 0) {
        if (platformEvents) events_ = MakeEventQueue();
        consumer_ = std::thread([this] { Consume(); });
    }
    ~BareHandoff() {
        if (events_) {
            events_->QueueEventParamVar(MEUnknown, kStopConsumer, S_OK, nullptr);
        } else {
            host::MutexLock guard(mutex_);
            stop_ = true;
        }
        cv_.NotifyOne();
        consumer_.join();
        if (events_) events_->Shutdown();
    }
    BareHandoff(const BareHandoff&) = delete;
    BareHandoff& operator=(const BareHandoff&) = delete;

    // Producer thread.
    void Send(unsigned stream, IMFSample* sample) EXCLUDES(mutex_) {
        sample->AddRef();
        {
            host::MutexLock guard(mutex_);
            queues_[stream].push_back(sample);
            ++pending_;
        }
        if (events_) {
            Check(events_->QueueEventParamVar(METransformHaveOutput, GUID_NULL, S_OK, nullptr), "QueueEventParamVar");
        } else {
            cv_.NotifyOne();
        }
    }
    uint64_t Collected() const noexcept { return collected_.load(std::memory_order_acquire); }
    uint64_t Mismatches() const noexcept { return mismatches_.load(std::memory_order_relaxed); }

private:
    void Consume() EXCLUDES(mutex_) {
        std::vector<IMFSample*> taken(streams_);
        for (;;) {
            if (events_) {
                ComPtr<IMFMediaEvent> event;
                if (FAILED(events_->GetEvent(0, event.ReleaseAndGetAddressOf()))) return;
                MediaEventType type = MEUnknown;
                event->GetType(&type);
                if (type != METransformHaveOutput) return;
            }
            {
                host::MutexLock lock(mutex_);
                if (!events_) {
                    cv_.Wait(lock, [&]() REQUIRES(mutex_) { return pending_ > 0 || stop_; });
                    if (pending_ == 0) return;
                }
                for (unsigned s = 0; s < streams_; ++s) {
                    taken[s] = nullptr;
                    if (queues_[s].empty()) continue;
                    taken[s] = queues_[s].front();
                    queues_[s].pop_front();
                    --pending_;
                }
            }
            uint64_t got = 0;
            for (unsigned s = 0; s < streams_; ++s) {
                if (!taken[s]) continue;
                if (taken[s] != pool_.At(next_[s] * streams_ + s)) mismatches_.fetch_add(1, std::memory_order_relaxed);
                ++next_[s];
                taken[s]->Release();
                ++got;
            }
            if (got) collected_.fetch_add(got, std::memory_order_release);
        }
    }

    const SamplePool& pool_;
    const unsigned streams_;
    ComPtr<IMFMediaEventQueue> events_;
    host::Mutex mutex_;
    host::CondVar cv_;  // signalled on a sample sent and on stop_
    std::vector<std::deque<IMFSample*>> queues_ GUARDED_BY(mutex_);
    uint64_t pending_ GUARDED_BY(mutex_) = 0;
    bool stop_ GUARDED_BY(mutex_) = false;
    std::vector<uint64_t> next_;  // consumer thread only
    std::atomic<uint64_t> collected_{0};
    std::atomic<uint64_t> mismatches_{0};
    std::thread consumer_;
};

void HandoffBare(benchmark::State& state, Session* session, bool platformEvents, uint64_t window) {
    const unsigned streams = session->Streams();
    BareHandoff handoff(session->Pool(), streams, platformEvents);
    uint64_t sent = 0;
    for (auto _ : state) {
        WaitUntil([&] { return sent - handoff.Collected() < window; }, "the consumer thread");
        handoff.Send(static_cast<unsigned>(sent % streams), session->Pool().At(sent));
        ++sent;
    }
    WaitUntil([&] { return handoff.Collected() == sent; }, "every sample to come out");
    state.SetItemsProcessed(state.iterations());
    state.counters["mismatches"] = static_cast<double>(handoff.Mismatches());
}

// ---- 2. and 4. Same-thread round trip -------------------------------------------------------

// ProcessInput, read the event without waiting, ProcessOutput. Returns false on a broken contract.
inline bool RoundTrip(Session* session, IMFSample* sample, uint64_t& mismatches) {
    sample->AddRef();
    if (FAILED(session->Transform()->ProcessInput(0, sample, 0))) return false;
    ComPtr<IMFMediaEvent> event;
    if (FAILED(session->Events()->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.ReleaseAndGetAddressOf()))) return false;
    MediaEventType type = MEUnknown;
    event->GetType(&type);
    if (type != METransformHaveOutput) return false;
    event = nullptr;
    MFT_OUTPUT_DATA_BUFFER buffer{0, nullptr, 0, nullptr};
    DWORD status = 0;
    if (FAILED(session->Transform()->ProcessOutput(0, 1, &buffer, &status))) return false;
    if (buffer.pSample != sample) ++mismatches;
    if (buffer.pSample) buffer.pSample->Release();
    return true;
}

void RoundTripTransform(benchmark::State& state, Session* session) {
    uint64_t i = 0, mismatches = 0;
    for (auto _ : state) {
        if (!RoundTrip(session, session->Pool().At(i++), mismatches)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["mismatches"] = static_cast<double>(mismatches);
}

// The same work without the transform: push and pop under an uncontended re-entrant lock (the
// platform's critical section) plus one event object through a platform event queue.
struct BareRoundTrip {
    CritSec lock;  // guards queue
    std::deque<IMFSample*> queue;
    ComPtr<IMFMediaEventQueue> events = MakeEventQueue();
    ~BareRoundTrip() { events->Shutdown(); }
    bool Run(IMFSample* sample) {
        sample->AddRef();
        {
            AutoLock guard(lock);
            queue.push_back(sample);
        }
        if (FAILED(events->QueueEventParamVar(METransformHaveOutput, GUID_NULL, S_OK, nullptr))) return false;
        ComPtr<IMFMediaEvent> event;
        if (FAILED(events->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.ReleaseAndGetAddressOf()))) return false;
        MediaEventType type = MEUnknown;
        event->GetType(&type);
        event = nullptr;
        IMFSample* out = nullptr;
        {
            AutoLock guard(lock);
            out = queue.front();
            queue.pop_front();
        }
        out->Release();
        return out == sample && type == METransformHaveOutput;
    }
};

void RoundTripBare(benchmark::State& state, Session* session) {
    BareRoundTrip bare;
    uint64_t i = 0, mismatches = 0;
    for (auto _ : state) {
        if (!bare.Run(session->Pool().At(i++))) ++mismatches;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["mismatches"] = static_cast<double>(mismatches);
}

// ---- 3. Queue removal --------------------------------------------------------------------------

// Remove the oldest sample from a queue holding `backlog` samples and append it again, so the
// backlog stays the same. Ten sample objects are queued over and over, so the figure measures
// the queue and not cache misses on 100,000 sample objects.
void QueueRemove(benchmark::State& state, size_t backlog) {
    SamplePool pool(10);
    CPinQueue queue;
    for (size_t i = 0; i < backlog; ++i) {
        pool.At(i)->AddRef();  // the queue takes this reference over
        Check(queue.AppendSample(pool.At(i)), "AppendSample");
    }
    size_t expected = 0, mismatches = 0;
    for (auto _ : state) {
        IMFSample* sample = nullptr;
        if (FAILED(queue.Remove(&sample))) {
            state.SkipWithError("Remove failed");
            break;
        }
        if (sample != pool.At(expected++)) ++mismatches;
        queue.AppendSample(sample);  // the reference Remove handed out goes back to the queue
    }
    queue.Flush();
    state.SetItemsProcessed(state.iterations());
    state.counters["mismatches"] = static_cast<double>(mismatches);
}

// ---- 5. Handshake ------------------------------------------------------------------------------

// SetOutputStreamState to Run (timed) and back to Stop (not timed), the event thread answering
// each METransformInputStreamStateChanged on its own thread.
void HandshakeTransform(benchmark::State& state, Session* session) {
    IMFDeviceTransform* transform = session->Transform();
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        const HRESULT hr = transform->SetOutputStreamState(0, session->OutputType(0), DeviceStreamState_Run, 0);
        const auto end = Clock::now();
        if (FAILED(hr) || FAILED(transform->SetOutputStreamState(0, nullptr, DeviceStreamState_Stop, 0))) {
            state.SkipWithError("SetOutputStreamState failed");
            break;
        }
        const std::chrono::duration<double> elapsed = end - start;
        state.SetIterationTime(elapsed.count());
        micros.push_back(elapsed.count() * 1e6);
    }
    transform->SetOutputStreamState(0, session->OutputType(0), DeviceStreamState_Run, 0);
    state.counters["median_us"] = Median(micros);
    state.counters["p90_us"] = Percentile(micros, 0.9);
}

// The bare cross-thread round trip of a handshake: one platform event to the answering thread
// through a platform event queue, one kernel event back.
void HandshakeBare(benchmark::State& state) {
    ComPtr<IMFMediaEventQueue> events = MakeEventQueue();
    HANDLE answered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!answered) Check(E_OUTOFMEMORY, "CreateEventW");
    std::thread answerer([&] {
        for (;;) {
            ComPtr<IMFMediaEvent> event;
            if (FAILED(events->GetEvent(0, event.ReleaseAndGetAddressOf()))) return;
            MediaEventType type = MEUnknown;
            event->GetType(&type);
            if (type != METransformInputStreamStateChanged) return;
            SetEvent(answered);
        }
    });
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        Check(events->QueueEventParamVar(METransformInputStreamStateChanged, GUID_NULL, S_OK, nullptr), "QueueEvent");
        const DWORD wait = WaitForSingleObject(answered, INFINITE);
        const auto end = Clock::now();
        if (wait != WAIT_OBJECT_0) {
            state.SkipWithError("wait failed");
            break;
        }
        const std::chrono::duration<double> elapsed = end - start;
        state.SetIterationTime(elapsed.count());
        micros.push_back(elapsed.count() * 1e6);
    }
    events->QueueEventParamVar(MEUnknown, kStopConsumer, S_OK, nullptr);
    answerer.join();
    events->Shutdown();
    CloseHandle(answered);
    state.counters["median_us"] = Median(micros);
    state.counters["p90_us"] = Percentile(micros, 0.9);
}

// ---- 6. Allocations per sample ----------------------------------------------------------------

void CountersFrom(benchmark::State& state, const AllocCounts& total, uint64_t samples) {
    const double n = samples ? static_cast<double>(samples) : 1.0;
    state.counters["samples"] = static_cast<double>(samples);
    state.counters["module_allocs"] = static_cast<double>(total.Of(AllocOwner::Module));
    state.counters["platform_allocs"] = static_cast<double>(total.Of(AllocOwner::Platform));
    state.counters["other_allocs"] = static_cast<double>(total.Of(AllocOwner::Other));
    state.counters["module_per_sample"] = static_cast<double>(total.Of(AllocOwner::Module)) / n;
    state.counters["platform_per_sample"] = static_cast<double>(total.Of(AllocOwner::Platform)) / n;
    state.counters["other_per_sample"] = static_cast<double>(total.Of(AllocOwner::Other)) / n;
}

void Add(AllocCounts& total, const AllocCounts& more) {
    for (unsigned i = 0; i < static_cast<unsigned>(AllocOwner::Count); ++i) total.byOwner[i] += more.byOwner[i];
}

// The same-thread round trip with every allocation on the thread counted by its caller, from
// just before ProcessInput to just after ProcessOutput. A warm-up first lets the queue's ring
// reach its steady size.
void AllocationsTransform(benchmark::State& state, Session* session) {
    uint64_t i = 0, mismatches = 0;
    for (int w = 0; w < 64; ++w) RoundTrip(session, session->Pool().At(i++), mismatches);
    mismatches = 0;
    SetModuleAddress(g_suite.traced->AnyAddress());
    AllocCounts total;
    uint64_t samples = 0;
    for (auto _ : state) {
        IMFSample* sample = session->Pool().At(i++);
        bool ok;
        {
            CountScope scope;
            ok = RoundTrip(session, sample, mismatches);
            Add(total, scope.Counts());
        }
        if (!ok) {
            state.SkipWithError("round trip failed");
            break;
        }
        ++samples;
    }
    CountersFrom(state, total, samples);
    state.counters["mismatches"] = static_cast<double>(mismatches);
}

// Baseline: what one event object through the platform's event queue allocates, counted the
// same way (queue the event, read it without waiting, release it).
void AllocationsPlatformEvent(benchmark::State& state) {
    ComPtr<IMFMediaEventQueue> events = MakeEventQueue();
    for (int w = 0; w < 64; ++w) {
        events->QueueEventParamVar(METransformHaveOutput, GUID_NULL, S_OK, nullptr);
        ComPtr<IMFMediaEvent> event;
        events->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.ReleaseAndGetAddressOf());
    }
    AllocCounts total;
    uint64_t samples = 0;
    for (auto _ : state) {
        CountScope scope;
        Check(events->QueueEventParamVar(METransformHaveOutput, GUID_NULL, S_OK, nullptr), "QueueEventParamVar");
        ComPtr<IMFMediaEvent> event;
        Check(events->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.ReleaseAndGetAddressOf()), "GetEvent");
        event = nullptr;
        Add(total, scope.Counts());
        ++samples;
    }
    events->Shutdown();
    CountersFrom(state, total, samples);
}

}  // namespace

// Callgrind counts this function and everything it calls (--toggle-collect); nothing else of the
// process is counted.
extern "C" __attribute__((noipa)) uint64_t dmft_bench_counted_loop(bool (*step)(void*, uint64_t), void* context,
                                                                      uint64_t n) {
    uint64_t failures = 0;
    for (uint64_t i = 0; i < n; ++i) failures += step(context, i) ? 0 : 1;
    return failures;
}

int RunCountedLoop(const std::string& which, uint64_t n) {
    // Warm-up outside the counted function: the queue's ring and the event queue reach their
    // steady size, and every lazy initialization on the way has run.
    constexpr uint64_t kWarmUp = 256;
    uint64_t failures = 0;
    if (which == "bare") {
        SamplePool pool(64);
        BareRoundTrip bare;
        struct Context {
            BareRoundTrip* bare;
            SamplePool* pool;
        } context{&bare, &pool};
        auto step = [](void* c, uint64_t i) {
            auto* ctx = static_cast<Context*>(c);
            return ctx->bare->Run(ctx->pool->At(i));
        };
        for (uint64_t i = 0; i < kWarmUp; ++i) failures += step(&context, i) ? 0 : 1;
        failures += dmft_bench_counted_loop(step, &context, n);
    } else {
        const Module* module = which == "transform"                     ? g_suite.traced.get()
                               : which == "transform-trace-compiled-out" ? g_suite.untraced.get()
                                                                         : nullptr;
        if (!module) {
            std::fprintf(stderr, "bench: --count-loop: unknown variant %s\n", which.c_str());
            return 2;
        }
        Session session(*module, 1, Session::Mode::AnswerOnly);
        session.StopEventThread();
        struct Context {
            Session* session;
            uint64_t mismatches;
        } context{&session, 0};
        auto step = [](void* c, uint64_t i) {
            auto* ctx = static_cast<Context*>(c);
            return RoundTrip(ctx->session, ctx->session->Pool().At(i), ctx->mismatches);
        };
        for (uint64_t i = 0; i < kWarmUp; ++i) failures += step(&context, i) ? 0 : 1;
        failures += dmft_bench_counted_loop(step, &context, n);
        failures += context.mismatches;
    }
    if (failures) std::fprintf(stderr, "bench: --count-loop %s: %llu round trips failed\n", which.c_str(),
                               static_cast<unsigned long long>(failures));
    return failures ? 1 : 0;
}

void RegisterAll(bool brief, int repetitions) {
    const double minTime = brief ? 0.002 : 0.25;
    const int reps = brief ? 1 : repetitions;
    auto timed = [&](benchmark::internal::Benchmark* b, double scale = 1.0) {
        b->Repetitions(reps)->MinTime(minTime * scale)->UseRealTime()->Unit(benchmark::kNanosecond);
    };

    Suite& s = g_suite;
    // The cross-thread times are bimodal on a loaded machine (the event thread either keeps up
    // awake or sleeps between events): twice the repetitions steady their medians.
    auto crossThread = [&](benchmark::internal::Benchmark* b) {
        b->Repetitions(brief ? 1 : 2 * repetitions)->MinTime(minTime)->UseRealTime()->Unit(benchmark::kNanosecond);
    };
    for (const auto& [regime, window] : {std::pair{"window", kWindow}, std::pair{"run-ahead", kRunAheadWindow}}) {
        for (Session* session : {s.pull1.get(), s.pull4.get(), s.pull16.get()}) {
            const std::string n = std::string("handoff/") + regime + "/" + std::to_string(session->Streams()) + "/";
            const uint64_t w = window;
            crossThread(benchmark::RegisterBenchmark((n + "transform").c_str(), HandoffTransform, session, w));
            crossThread(benchmark::RegisterBenchmark((n + "bare").c_str(), HandoffBare, session, false, w));
            crossThread(benchmark::RegisterBenchmark((n + "bare+event").c_str(), HandoffBare, session, true, w));
        }
    }

    timed(benchmark::RegisterBenchmark("roundtrip/transform", RoundTripTransform, s.local.get()), 2.0);
    timed(benchmark::RegisterBenchmark("roundtrip/bare", RoundTripBare, s.local.get()), 2.0);
    timed(benchmark::RegisterBenchmark("roundtrip/transform-trace-compiled-out", RoundTripTransform,
                                       s.localUntraced.get()),
          2.0);
    timed(benchmark::RegisterBenchmark("roundtrip/transform-second-session", RoundTripTransform, s.localTwin.get()),
          2.0);

    for (size_t backlog : {size_t{10}, size_t{1000}, size_t{100000}})
        timed(benchmark::RegisterBenchmark(("queue-remove/" + std::to_string(backlog)).c_str(), QueueRemove, backlog));

    auto handshake = [&](benchmark::internal::Benchmark* b) {
        b->Repetitions(reps)->UseManualTime()->Unit(benchmark::kMicrosecond);
        if (brief) {
            b->Iterations(20);
        } else {
            b->MinTime(0.25);
        }
    };
    handshake(benchmark::RegisterBenchmark("handshake/transform", HandshakeTransform, s.handshake.get()));
    handshake(benchmark::RegisterBenchmark("handshake/bare", HandshakeBare));

    const int allocIterations = brief ? 200 : 10000;
    benchmark::RegisterBenchmark("allocations/transform", AllocationsTransform, s.local.get())
        ->Iterations(allocIterations)
        ->Repetitions(1);
    benchmark::RegisterBenchmark("allocations/platform-event", AllocationsPlatformEvent)
        ->Iterations(allocIterations)
        ->Repetitions(1);

    RegisterContent(brief, repetitions);
}

}  // namespace bench
