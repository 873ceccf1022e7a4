// The event generator: guarded forwarding, the one-way shutdown, blocking reads that leave the
// lock free, a blocking read that outlives a concurrent shutdown, and an asynchronous read.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "unit/core_fixture.h"

namespace coretest {
namespace {

// A result no operation returns: the call has not come back yet.
constexpr HRESULT kStillWaiting = 0x7FFFFFFF;

class EventGeneratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_HR(S_OK, MFStartup(MF_VERSION, MFSTARTUP_FULL));
        generator = NewNoThrow<CMediaEventGenerator>();
        ASSERT_NE(nullptr, generator);
        EXPECT_EQ(1u, generator->AddRef());
    }
    void TearDown() override {
        if (generator) {
            EXPECT_EQ(0u, generator->Release());
        }
        MFShutdown();
    }

    CMediaEventGenerator* generator = nullptr;
};

TEST_F(EventGeneratorTest, QueuedEventsComeBackUnchanged) {
    ComPtr<IMFMediaEvent> ready;
    ASSERT_HR(S_OK, MFCreateMediaEvent(METransformInputStreamStateChanged, GUID_NULL, S_OK, nullptr,
                                       ready.GetAddressOf()));
    ASSERT_HR(S_OK, ready->SetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, 7));
    EXPECT_HR(S_OK, generator->QueueEvent(MEError, GUID_NULL, E_INVALIDARG, nullptr));
    EXPECT_HR(S_OK, generator->QueueMediaEvent(ready.Get()));

    const std::vector<Event> events = TakeEvents(generator);
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(static_cast<MediaEventType>(MEError), events[0].type);
    EXPECT_HR(E_INVALIDARG, events[0].status);
    EXPECT_EQ(static_cast<MediaEventType>(METransformInputStreamStateChanged), events[1].type);
    EXPECT_EQ(std::optional<UINT32>(7), events[1].streamId);

    ComPtr<IMFMediaEvent> none;
    EXPECT_HR(MF_E_NO_EVENTS_AVAILABLE, generator->GetEvent(MF_EVENT_FLAG_NO_WAIT, none.GetAddressOf()));
}

// Ends the generator's asynchronous read in its Invoke and keeps the event it got.
class EndingCallback final : public IMFAsyncCallback {
public:
    explicit EndingCallback(CMediaEventGenerator* generator) : generator_(generator) {}
    // The platform drops its references just after Invoke returns, on its own thread.
    ~EndingCallback() {
        for (int i = 0; i < 1000 && refs_ > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(0, refs_.load()) << "references to the callback outlive the test";
    }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IMFAsyncCallback)) return E_NOINTERFACE;
        *ppv = static_cast<IMFAsyncCallback*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs_); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--refs_); }  // lives on the test's stack
    STDMETHODIMP GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(IMFAsyncResult* result) override {
        ComPtr<IMFMediaEvent> event;
        const HRESULT hr = generator_->EndGetEvent(result, event.GetAddressOf());
        std::lock_guard<std::mutex> guard(lock_);
        endResult_ = hr;
        event_ = event;
        done_.notify_all();
        return S_OK;
    }
    // The result of EndGetEvent and its event, once Invoke has run (deadline: a hang).
    std::optional<std::pair<HRESULT, ComPtr<IMFMediaEvent>>> Wait() {
        std::unique_lock<std::mutex> guard(lock_);
        if (!done_.wait_for(guard, std::chrono::seconds(10), [&] { return endResult_.has_value(); })) return std::nullopt;
        return std::make_pair(*endResult_, event_);
    }

private:
    CMediaEventGenerator* generator_;
    std::atomic<long> refs_{0};
    std::mutex lock_;  // guards endResult_, event_
    std::condition_variable done_;
    std::optional<HRESULT> endResult_;
    ComPtr<IMFMediaEvent> event_;
};

TEST_F(EventGeneratorTest, AsynchronousReadEndsWithTheQueuedEvent) {
    EndingCallback callback(generator);
    ASSERT_HR(S_OK, generator->BeginGetEvent(&callback, nullptr));
    ASSERT_HR(S_OK, generator->QueueEvent(MEError, GUID_NULL, E_INVALIDARG, nullptr));
    const auto ended = callback.Wait();
    ASSERT_TRUE(ended) << "the callback was never invoked";
    EXPECT_HR(S_OK, ended->first);
    ASSERT_TRUE(ended->second);
    MediaEventType type = MEUnknown;
    HRESULT status = S_OK;
    ASSERT_HR(S_OK, ended->second->GetType(&type));
    ASSERT_HR(S_OK, ended->second->GetStatus(&status));
    EXPECT_EQ(static_cast<MediaEventType>(MEError), type);
    EXPECT_HR(E_INVALIDARG, status);
}

TEST_F(EventGeneratorTest, ShutdownIsOneWayAndClosesEveryOperation) {
    EXPECT_HR(S_OK, generator->ShutdownEventQueue());
    EXPECT_HR(MF_E_SHUTDOWN, generator->ShutdownEventQueue());

    ComPtr<IMFMediaEvent> event;
    ASSERT_HR(S_OK, MFCreateMediaEvent(MEUnknown, GUID_NULL, S_OK, nullptr, event.GetAddressOf()));
    const HRESULT results[] = {
        generator->QueueEvent(MEUnknown, GUID_NULL, S_OK, nullptr),
        generator->QueueMediaEvent(event.Get()),
        generator->GetEvent(MF_EVENT_FLAG_NO_WAIT, ComPtr<IMFMediaEvent>().GetAddressOf()),
        // Shut down comes before a bad argument: the reader learns that no event will come.
        generator->GetEvent(0, nullptr),
        generator->BeginGetEvent(nullptr, nullptr),
        generator->EndGetEvent(nullptr, ComPtr<IMFMediaEvent>().GetAddressOf()),
    };
    for (HRESULT hr : results) EXPECT_HR(MF_E_SHUTDOWN, hr);
}

TEST_F(EventGeneratorTest, AnswersOnlyItsOwnInterfaces) {
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_HR(E_NOINTERFACE, generator->QueryInterface(IID_IMFAttributes, &out));
    EXPECT_EQ(nullptr, out);
    for (const GUID* iid : {&IID_IUnknown, &IID_IMFMediaEventGenerator}) {
        ComPtr<IUnknown> face;
        EXPECT_HR(S_OK, generator->QueryInterface(*iid, face.ReleaseAndGetVoidAddressOf()));
        EXPECT_EQ(static_cast<IUnknown*>(generator), face.Get());
    }
}

// A blocked reader holds no generator lock: another thread's QueueEvent goes through, and the
// reader receives that event.
TEST_F(EventGeneratorTest, BlockingReadLetsOtherThreadsQueue) {
    std::atomic<HRESULT> readResult{kStillWaiting};
    MediaEventType readType = MEUnknown;
    std::thread reader([&] {
        ComPtr<IMFMediaEvent> event;
        const HRESULT hr = generator->GetEvent(0, event.GetAddressOf());
        if (SUCCEEDED(hr)) event->GetType(&readType);
        readResult = hr;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_HR(kStillWaiting, readResult.load()) << "the reader must still be waiting";
    dmfttest::AsyncCall queueCall([&] { return generator->QueueEvent(METransformHaveOutput, GUID_NULL, S_OK, nullptr); });
    EXPECT_EQ(std::optional<HRESULT>(S_OK), queueCall.Wait());
    reader.join();
    EXPECT_HR(S_OK, readResult.load());
    EXPECT_EQ(static_cast<MediaEventType>(METransformHaveOutput), readType);
}

// The reader keeps the queue alive for its whole wait: a concurrent shutdown drops the
// generator's own reference, and the reader returns from the shut-down queue instead of
// touching freed memory (which AddressSanitizer reports). Repeated, since the window is short.
TEST_F(EventGeneratorTest, BlockingReadOutlivesConcurrentShutdown) {
    for (int round = 0; round < 300; ++round) {
        CMediaEventGenerator* events = NewNoThrow<CMediaEventGenerator>();
        ASSERT_NE(nullptr, events);
        events->AddRef();
        std::atomic<bool> reading{false};
        std::atomic<HRESULT> readResult{kStillWaiting};
        std::thread reader([&] {
            ComPtr<IMFMediaEvent> event;
            reading = true;
            readResult = events->GetEvent(0, event.GetAddressOf());
        });
        while (!reading) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        EXPECT_HR(S_OK, events->ShutdownEventQueue());
        reader.join();
        EXPECT_HR(MF_E_SHUTDOWN, readResult.load());
        events->Release();
    }
}

}  // namespace
}  // namespace coretest
