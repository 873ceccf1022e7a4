// Concurrency stress (meant for the ThreadSanitizer build; the lock order is checked at run time
// where DMFT_LOCK_ORDER_CHECKS is on): eight streams, each with a delivery thread at full speed;
// output collected on the pipeline's event thread; a control thread making a seeded sequence of
// stream-state changes (Run, Pause, Stop, with type changes), per-stream and global flushes,
// Direct3D manager set and clear, and begin/end streaming; two more threads sending camera-control
// requests to the transform and to the pins. A watchdog ends a run that deadlocks.
//
// Sample conservation: no sample comes out twice, out of order, on the wrong stream or without
// having gone in; once every stream runs again, every sample delivered comes out; and when all is
// released no sample is alive. DMFT_STRESS_CHANGES and DMFT_STRESS_SEED vary the run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "module/dllmain.h"
#include "platform/testing.h"
#include "support/fake_device_source.h"
#include "support/pipeline.h"

namespace dmfttest {
namespace {

constexpr DWORD kStreams = 8;
// Stream (high 16 bits) and sequence number (low 48 bits) of a sample.
constexpr GUID kTagKey = {0x5e7d1a2b, 0x44c0, 0x4b7e, {0x8d, 0x21, 0x90, 0x3a, 0x6c, 0x1f, 0x0e, 0x57}};

unsigned EnvUnsigned(const char* name, unsigned fallback) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}

// What came out, per stream; written on the event thread, read after the run.
struct Ledger {
    std::mutex lock;  // guards everything below
    std::vector<uint64_t> lastOut = std::vector<uint64_t>(kStreams, 0);
    std::vector<uint64_t> outCount = std::vector<uint64_t>(kStreams, 0);
    uint64_t duplicatesOrDisorder = 0;
    uint64_t wrongStream = 0;
    uint64_t untagged = 0;
};

TEST(Stress, EightStreamsUnderConcurrentControlKeepEverySampleAndNeverDeadlock) {
    const unsigned changes = EnvUnsigned("DMFT_STRESS_CHANGES", 2000);
    const unsigned seed = EnvUnsigned("DMFT_STRESS_SEED", 20240601);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);

    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(EnvUnsigned("DMFT_STRESS_DEADLINE_S", 240));
        while (!finished.load()) {
            if (std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "stress: no progress before the deadline: deadlock\n");
                std::abort();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    ComPtr<FakeDeviceSource> camera = FakeDeviceSource::Make(WideProfile(kStreams));
    ASSERT_TRUE(camera);
    camera->SetInputStreamIds({});
    camera->AnswerKsLikeDriver(true);
    Ledger ledger;  // outlives the pipeline, whose event thread fills it
    auto pipeline = std::make_unique<Pipeline>();
    pipeline->ShutdownOnDestroy(false);
    pipeline->SetReportPreferredFailure(true);
    pipeline->SetPullOutput([&](DWORD out, IMFSample* sample) {
        UINT64 tag = 0;
        std::lock_guard<std::mutex> guard(ledger.lock);
        if (FAILED(sample->GetUINT64(kTagKey, &tag))) {
            ++ledger.untagged;
            return;
        }
        const DWORD stream = static_cast<DWORD>(tag >> 48);
        const uint64_t seq = tag & 0xFFFFFFFFFFFFull;
        if (stream != out || stream >= kStreams) {
            ++ledger.wrongStream;
            return;
        }
        if (seq <= ledger.lastOut[stream]) ++ledger.duplicatesOrDisorder;
        ledger.lastOut[stream] = seq;
        ++ledger.outCount[stream];
    });
    ASSERT_EQ(pipeline->Create(), S_OK);
    ComPtr<IMFDeviceTransform> transform(pipeline->Transform());
    ComPtr<IMFAttributes> init;
    ASSERT_EQ(CreateInitAttributes(static_cast<IKsControl*>(camera.Get()), nullptr, init.GetAddressOf()), S_OK);
    ASSERT_EQ(transform->InitializeTransform(init.Get()), S_OK);
    DWORD inputs = 0, outputs = 0;
    ASSERT_EQ(transform->GetStreamCount(&inputs, &outputs), S_OK);
    ASSERT_EQ(outputs, kStreams);

    std::vector<std::vector<ComPtr<IMFMediaType>>> types(kStreams);
    for (DWORD s = 0; s < kStreams; ++s)
        for (DWORD i = 0; i < 2; ++i) {
            ComPtr<IMFMediaType> t;
            ASSERT_EQ(transform->GetOutputAvailableType(s, i, t.GetAddressOf()), S_OK);
            types[s].push_back(t);
        }

    // Delivery: one thread per input stream, as fast as it can.
    std::atomic<bool> deliver{true};
    std::atomic<bool> finalPhase{false};
    std::vector<uint64_t> firstFinal(kStreams, 0), lastFinal(kStreams, 0);  // accepted in the final phase
    std::atomic<uint64_t> delivered{0};
    std::vector<std::thread> deliverers;
    for (DWORD s = 0; s < kStreams; ++s) {
        deliverers.emplace_back([&, s] {
            uint64_t seq = 0;
            while (deliver.load()) {
                // A camera has a bounded pool of frames: wait while the pipeline is behind. The
                // pipeline is behind also when its events are: each sample queues one have-output
                // event, and one pull collects a sample from every stream, so samples drain faster
                // than events and a handshake event could wait behind an ever longer backlog.
                if (platform::testing::LiveObjects(platform::testing::ObjectKind::Sample) > 64 ||
                    platform::testing::LiveObjects(platform::testing::ObjectKind::Event) > 64) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                    continue;
                }
                ComPtr<IMFSample> sample;
                if (FAILED(MFCreateSample(sample.GetAddressOf()))) continue;
                sample->SetUINT64(kTagKey, (static_cast<UINT64>(s) << 48) | ++seq);
                const bool final = finalPhase.load();
                if (transform->ProcessInput(s, sample.Detach(), 0) == S_OK && final) {
                    if (!firstFinal[s]) firstFinal[s] = seq;
                    lastFinal[s] = seq;
                }
                delivered.fetch_add(1, std::memory_order_relaxed);
                // On many cores, eight threads re-taking the transform's lock back to back starve a
                // waiting handshake for seconds (the lock is not fair); a breath between frames keeps
                // the run about correctness, not lock fairness.
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
    }

    // Camera control from two threads: the transform's own face and the pins'.
    std::atomic<bool> controlling{true};
    std::atomic<uint64_t> ksCalls{0};
    std::vector<std::thread> ksThreads;
    for (int k = 0; k < 2; ++k) {
        ksThreads.emplace_back([&, k] {
            ComPtr<IKsControl> ks;
            transform->QueryInterface(IID_IKsControl, ks.ReleaseAndGetVoidAddressOf());
            std::vector<ComPtr<IKsControl>> pins;
            for (DWORD s = 0; s < kStreams; ++s) {
                ComPtr<IMFAttributes> a;
                ComPtr<IKsControl> c;
                if (SUCCEEDED(transform->GetOutputStreamAttributes(s, a.GetAddressOf())) &&
                    SUCCEEDED(a->QueryInterface(IID_IKsControl, c.ReleaseAndGetVoidAddressOf())))
                    pins.push_back(c);
            }
            unsigned i = 0;
            while (controlling.load()) {
                KSPROPERTY property{};
                property.Set = k ? PROPSETID_VIDCAP_VIDEOPROCAMP : KSPROPERTYSETID_ExtendedCameraControl;
                property.Id = i % 5;
                property.Flags = KSPROPERTY_TYPE_GET;
                ULONG value = 0, bytes = 0;
                IKsControl* target = (i % 3 == 0 || pins.empty()) ? ks.Get() : pins[i % pins.size()].Get();
                target->KsProperty(&property, sizeof property, &value, sizeof value, &bytes);
                ++i;
                ksCalls.fetch_add(1, std::memory_order_relaxed);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }

    // Control: a seeded sequence of state changes, flushes, manager changes and streaming messages.
    ComPtr<IMFDXGIDeviceManager> dxgi;
    UINT token = 0;
    ASSERT_EQ(MFCreateDXGIDeviceManager(&token, dxgi.GetAddressOf()), S_OK);
    unsigned failedChanges = 0;
    std::thread control([&] {
        std::mt19937 rng(seed);
        ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0), S_OK);
        const DeviceStreamState states[] = {DeviceStreamState_Run, DeviceStreamState_Pause, DeviceStreamState_Stop};
        for (unsigned c = 0; c < changes;) {
            const unsigned action = rng() % 20;
            const DWORD s = rng() % kStreams;
            if (action < 13) {
                const DeviceStreamState state = states[rng() % 3];
                IMFMediaType* type = rng() % 4 == 0 ? nullptr : types[s][rng() % 2].Get();
                if (FAILED(transform->SetOutputStreamState(s, type, state, 0))) ++failedChanges;
                ++c;
            } else if (action < 15) {
                transform->FlushOutputStream(s, 0);
            } else if (action < 16) {
                transform->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0);
            } else if (action < 18) {
                transform->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, rng() % 2 ? reinterpret_cast<ULONG_PTR>(dxgi.Get()) : 0);
            } else {
                transform->ProcessMessage(rng() % 2 ? MFT_MESSAGE_NOTIFY_END_STREAMING : MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
            }
        }
        // Final phase: everything runs, nothing disturbs it any more.
        for (DWORD s = 0; s < kStreams; ++s)
            EXPECT_EQ(transform->SetOutputStreamState(s, types[s][0].Get(), DeviceStreamState_Run, 0), S_OK);
        EXPECT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0), S_OK);
        finalPhase = true;
    });
    control.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    deliver = false;
    for (auto& t : deliverers) t.join();
    controlling = false;
    for (auto& t : ksThreads) t.join();

    // Every sample accepted in the final phase comes out.
    const auto drainDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto drained = [&] {
        std::lock_guard<std::mutex> guard(ledger.lock);
        for (DWORD s = 0; s < kStreams; ++s)
            if (lastFinal[s] && ledger.lastOut[s] < lastFinal[s]) return false;
        return true;
    };
    while (!drained() && std::chrono::steady_clock::now() < drainDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    ComPtr<IMFShutdown> shutdown;
    ASSERT_EQ(transform->QueryInterface(IID_IMFShutdown, shutdown.ReleaseAndGetVoidAddressOf()), S_OK);
    EXPECT_EQ(shutdown->Shutdown(), S_OK);
    pipeline->StopEvents();

    uint64_t out = 0;
    {
        std::lock_guard<std::mutex> guard(ledger.lock);
        EXPECT_EQ(ledger.duplicatesOrDisorder, 0u) << "a sample came out twice or out of order";
        EXPECT_EQ(ledger.wrongStream, 0u) << "a sample came out on another stream";
        EXPECT_EQ(ledger.untagged, 0u) << "a sample came out that never went in";
        for (DWORD s = 0; s < kStreams; ++s) {
            out += ledger.outCount[s];
            EXPECT_GT(lastFinal[s], 0u) << "stream " << s << " took no sample in the final phase";
            EXPECT_GE(ledger.lastOut[s], lastFinal[s]) << "stream " << s << ": samples of the final phase were lost";
        }
    }
    const size_t errors = pipeline->CountEvents(EventIs(MEError));
    EXPECT_EQ(errors, 0u) << errors << " MEError events";
    pipeline.reset();
    shutdown = nullptr;
    types.clear();
    dxgi = nullptr;
    transform = nullptr;
    init = nullptr;
    camera = nullptr;
    EXPECT_EQ(platform::testing::LiveObjects(platform::testing::ObjectKind::Sample), 0) << "samples still alive";
    EXPECT_EQ(platform::testing::LiveObjectsTotal(), 0);
    EXPECT_EQ(platform::testing::LiveKernelEvents(), 0);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    MFShutdown();
    finished = true;
    watchdog.join();
    std::printf("stress: %u state changes (%u refused), %llu samples in, %llu out, %llu camera-control requests, "
                "seed %u, %.1f s\n",
                changes, failedChanges, static_cast<unsigned long long>(delivered.load()),
                static_cast<unsigned long long>(out), static_cast<unsigned long long>(ksCalls.load()), seed,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace
}  // namespace dmfttest
