// The transform under the pipeline's concurrent calls: a handshake that waits while other
// threads query, flush and control the camera; samples that flow on two streams while a third
// starts.
#include "unit/transform_fixture.h"

#include <atomic>
#include <chrono>

namespace dmfttest {
namespace {

// Rounds of each racing loop and samples sent per stream. The checks count against it: 200 control
// requests must give exactly 200 recorded calls, and each output must yield 200 samples.
constexpr int kRounds = 200;

// A failed initialization writes nothing that a camera control request reads: requests racing it
// find no device, never one half written (ThreadSanitizer sees the race where one is written).
TEST_F(TransformTest, CameraControlRacingAFailedInitializationFindsNoDevice) {
    constexpr HRESULT kFailure = static_cast<HRESULT>(0x8007001F);
    source = FakeDeviceSource::Make(TwoStreamLayout());
    ASSERT_TRUE(source);
    source->FailGetStreamIDs(kFailure);
    pipeline = std::make_unique<Pipeline>();
    ASSERT_HR(S_OK, pipeline->Create());
    // Taken before the first Initialize, so that requests can already run while the transform has
    // no device.
    ComPtr<IKsControl> control = pipeline->Query<IKsControl>(IID_IKsControl);
    ASSERT_TRUE(control);
    // Shared: a call left running past its time-out must not outlive the flag.
    auto initializing = std::make_shared<std::atomic<bool>>(true);
    AsyncCall requests([control, initializing] {
        // The body runs before the flag is tested, so at least one request is made even if all the
        // initializations finish before this thread starts.
        do {
            KSPROPERTY property{};
            ULONG returned = 0;
            const HRESULT hr = control->KsProperty(&property, sizeof(property), nullptr, 0, &returned);
            // Success is an error here too, since it would mean a device was found: S_OK becomes
            // E_UNEXPECTED, while another failure code is returned as it is.
            if (hr != E_NOTIMPL) return FAILED(hr) ? hr : E_UNEXPECTED;
        } while (initializing->load());
        return S_OK;
    });
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_HR(kFailure, pipeline->Initialize(static_cast<IMFDeviceTransform*>(source.Get())));
    }
    // Must come before the wait: the request loop ends by itself only on an unexpected result.
    initializing->store(false);
    EXPECT_HR(S_OK, requests.Wait().value_or(kTimedOut));
    EXPECT_TRUE(source->KsCalls().empty());
}

TEST_F(TransformTest, HandshakeWaitsWhileOtherThreadsQueryFlushAndControl) {
    ASSERT_NO_FATAL_FAILURE(Start(TwoStreamLayout()));
    ASSERT_HR(S_OK, StartOutput(1, 0));
    ASSERT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING));
    // Turned off only once output 1 runs and streaming has begun, so that the change of output 0
    // is the one left waiting for an answer.
    pipeline->SetAutoAnswer(false);
    ComPtr<IMFDeviceTransform> transform(T());
    ComPtr<IMFMediaType> type = OutputType(0, 1);
    AsyncCall change([transform, type] { return transform->SetOutputStreamState(0, type.Get(), DeviceStreamState_Run, 0); });
    // The other threads start only after the change has asked input 5; otherwise they could finish
    // before the handshake began and the test would prove nothing.
    ASSERT_TRUE(pipeline->WaitForEvent(EventIs(METransformInputStreamStateChanged, 5)));

    ComPtr<IKsControl> control = pipeline->Query<IKsControl>(IID_IKsControl);
    AsyncCall queries([transform] {
        for (int i = 0; i < kRounds; ++i) {
            DWORD inputs = 0, outputs = 0;
            DeviceStreamState state{};
            ComPtr<IMFMediaType> type;
            HRESULT hr = transform->GetStreamCount(&inputs, &outputs);
            if (SUCCEEDED(hr)) hr = transform->GetOutputAvailableType(0, 0, type.GetAddressOf());
            if (SUCCEEDED(hr)) hr = transform->GetOutputStreamState(0, &state);
            // Output 0 was never started, so it must read Disabled until the answer is given;
            // seeing Run here would mean the change was applied early.
            if (SUCCEEDED(hr) && state != DeviceStreamState_Disabled) hr = E_UNEXPECTED;
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    });
    AsyncCall flushes([transform] {
        for (int i = 0; i < kRounds; ++i) {
            HRESULT hr = transform->FlushOutputStream(1, 0);
            if (SUCCEEDED(hr)) hr = transform->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    });
    AsyncCall requests([control] {
        for (int i = 0; i < kRounds; ++i) {
            KSPROPERTY property{};
            property.Id = static_cast<ULONG>(i);
            ULONG returned = 0;
            const HRESULT hr = control->KsProperty(&property, sizeof(property), nullptr, 0, &returned);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    });
    // All three are waited for before the answer is given: a call that blocked until the handshake
    // ended would show up here as kTimedOut.
    EXPECT_HR(S_OK, queries.Wait().value_or(kTimedOut));
    EXPECT_HR(S_OK, flushes.Wait().value_or(kTimedOut));
    EXPECT_HR(S_OK, requests.Wait().value_or(kTimedOut));
    EXPECT_EQ(static_cast<size_t>(kRounds), source->KsCalls().size());
    // None of the queries, flushes or control requests may have ended the pending change; only the
    // answer below does.
    EXPECT_FALSE(change.Done());

    EXPECT_HR(S_OK, pipeline->Answer(5));
    EXPECT_HR(S_OK, change.Wait().value_or(kTimedOut));
    EXPECT_EQ(DeviceStreamState_Run, OutputState(0));
    EXPECT_EQ(DeviceStreamState_Run, OutputState(1));
}

TEST_F(TransformTest, SamplesFlowOnTwoStreamsWhileAThirdStarts) {
    ASSERT_NO_FATAL_FAILURE(Start({
        {1, kCategoryPreview, {Nv12(640, 480, 30)}},
        {2, kCategoryCapture, {Nv12(1280, 720, 30)}},
        {3, kCategoryCapture, {Mjpg(1920, 1080, 30)}},
    }));
    ASSERT_HR(S_OK, StartOutput(0, 0));
    ASSERT_HR(S_OK, StartOutput(1, 0));
    ASSERT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING));

    std::vector<ComPtr<IMFSample>> sent[2];
    for (auto& samples : sent) {
        for (int i = 0; i < kRounds; ++i) {
            samples.push_back(MakeSample(i));
            ASSERT_TRUE(samples.back());
        }
    }
    ComPtr<IMFDeviceTransform> transform(T());
    // The samples are captured by reference, so the vectors in sent must outlive the calls that
    // use them.
    auto producer = [transform](DWORD input, const std::vector<ComPtr<IMFSample>>& samples) {
        return [transform, input, &samples] {
            for (const ComPtr<IMFSample>& sample : samples) {
                // This extra reference travels with the sample through the transform and comes out
                // with it; the comparison loop at the end releases it.
                sample->AddRef();
                const HRESULT hr = transform->ProcessInput(input, sample.Get(), 0);
                if (FAILED(hr)) return hr;
            }
            return S_OK;
        };
    };
    std::vector<IMFSample*> received[2];  // references held until compared
    AsyncCall consumer([transform, &received] {
        // The consumer polls, so a lost sample would keep it looping for ever without this limit.
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (received[0].size() < kRounds || received[1].size() < kRounds) {
            if (std::chrono::steady_clock::now() > deadline) return kTimedOut;
            // Built anew each round, so a pointer collected earlier cannot be counted twice. One
            // call serves both outputs, and an output with nothing waiting leaves its pSample
            // null.
            MFT_OUTPUT_DATA_BUFFER buffers[2] = {{0, nullptr, 0, nullptr}, {1, nullptr, 0, nullptr}};
            DWORD status = 0;
            const HRESULT hr = transform->ProcessOutput(0, 2, buffers, &status);
            if (FAILED(hr)) return hr;
            for (DWORD out = 0; out < 2; ++out) {
                if (buffers[out].pSample) received[out].push_back(buffers[out].pSample);
            }
        }
        return S_OK;
    });
    AsyncCall first(producer(1, sent[0]));
    AsyncCall second(producer(2, sent[1]));
    // Runs on the test's own thread while both producers and the consumer are active; this is the
    // overlap the test is about.
    EXPECT_HR(S_OK, StartOutput(2, 0));

    EXPECT_HR(S_OK, first.Wait().value_or(kTimedOut));
    EXPECT_HR(S_OK, second.Wait().value_or(kTimedOut));
    EXPECT_HR(S_OK, consumer.Wait().value_or(kTimedOut));
    for (int out = 0; out < 2; ++out) {
        SCOPED_TRACE(out);
        EXPECT_EQ(sent[out].size(), received[out].size());
        for (size_t i = 0; i < received[out].size(); ++i) {
            // Surplus samples are not compared, as they have no counterpart in sent, but their
            // references are still released below.
            if (i < sent[out].size()) {
                // Compares the objects themselves, position by position, so a lost, doubled,
                // copied or reordered sample fails.
                EXPECT_EQ(sent[out][i].Get(), received[out][i]) << "sample " << i;
            }
            received[out][i]->Release();
        }
        // One reference is left, the one in sent: the count went from 1 to 2 at the producer's
        // AddRef and back to 1 at the Release above. A higher count means the transform still
        // holds the sample.
        for (const ComPtr<IMFSample>& sample : sent[out]) EXPECT_EQ(1u, RefCount(sample.Get()));
    }

    // The third stream runs as well.
    ComPtr<IMFSample> sample = MakeSample(0), out;
    ASSERT_HR(S_OK, Deliver(3, sample.Get()));
    ASSERT_HR(S_OK, Collect(2, &out));
    EXPECT_EQ(sample.Get(), out.Get());
}

}  // namespace
}  // namespace dmfttest
