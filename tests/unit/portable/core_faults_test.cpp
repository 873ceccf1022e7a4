// The internal classes when the platform or an allocation fails: parts that could not be made
// answer with clear failures instead of calling through null, and failed initialization leaves
// nothing behind. Failures are injected through the portable platform's fault seam.
#include "module/ids.h"
#include "platform/testing.h"
#include "unit/core_fixture.h"

namespace coretest {
namespace {

namespace pt = platform::testing;

class CoreFaultTest : public CoreTest {
protected:
    void SetUp() override {
        // Both counts are taken before the base fixture creates its transform and compared after
        // it is torn down, so the fixture's own objects must be gone as well.
        liveBefore = pt::LiveObjectsTotal();
        kernelEventsBefore = pt::LiveKernelEvents();
        CoreTest::SetUp();
    }
    void TearDown() override {
        // A test that stops at a fatal assertion can leave a fault armed. Disarming first keeps it
        // from hitting the teardown or the next test.
        pt::DisarmFault();
        CoreTest::TearDown();
        EXPECT_EQ(liveBefore, pt::LiveObjectsTotal());
        EXPECT_EQ(kernelEventsBefore, pt::LiveKernelEvents());
    }

    // The number of fallible calls that make runs.
    template <class F>
    static uint64_t CountFallibleCalls(F&& make) {
        // Starting from zero leaves out calls made earlier. The result is the largest position at
        // which a fault can still hit make, and whatever make destroys before it returns is
        // included.
        pt::ResetFallibleCallCount();
        make();
        return pt::FallibleCallCount();
    }

    long liveBefore = 0;
    long kernelEventsBefore = 0;
};

TEST_F(CoreFaultTest, GeneratorWithoutQueueFailsReadsAndQueuesNothing) {
    // The generator's second fallible call is its queue's creation.
    pt::ArmFault(2, false);
    CMediaEventGenerator* generator = NewNoThrow<CMediaEventGenerator>();
    ASSERT_NE(nullptr, generator);
    // Proves that the fault hit the creation of the queue. If the order of calls in the
    // constructor changed, the checks below would otherwise test some other failure.
    ASSERT_EQ(std::optional<platform::faults::Site>(platform::faults::Site::ObjectCreation), pt::FirstInjectedSite());
    // The generator starts with a count of 0, so this reference lets the final Release return 0
    // and free it.
    generator->AddRef();

    ComPtr<IMFMediaEvent> event;
    ASSERT_HR(S_OK, MFCreateMediaEvent(MEUnknown, GUID_NULL, S_OK, nullptr, event.GetAddressOf()));
    EXPECT_HR(MF_E_NOT_INITIALIZED, generator->QueueMediaEvent(event.Get()))
        << "a handshake would wait for an event nobody can read";
    EXPECT_HR(MF_E_NOT_INITIALIZED, generator->QueueEvent(MEUnknown, GUID_NULL, S_OK, nullptr));
    EXPECT_HR(MF_E_NOT_INITIALIZED, generator->GetEvent(0, ComPtr<IMFMediaEvent>().GetAddressOf()))
        << "a blocking read with no queue would never end";
    EXPECT_HR(MF_E_NOT_INITIALIZED, generator->BeginGetEvent(nullptr, nullptr));
    // Shutting down without a queue still succeeds, so cleanup code needs no special case for a
    // generator that was only half built.
    EXPECT_HR(S_OK, generator->ShutdownEventQueue());
    EXPECT_EQ(0u, generator->Release());
}

TEST_F(CoreFaultTest, TransformWithoutAttributeStoreReportsOutOfMemory) {
    // A trial construction without a fault tells how many positions there are to fail. The loop
    // starts at 3 because the first two calls come before the store is built.
    const uint64_t calls = CountFallibleCalls([] { ComPtr<CMultipinMft> probe(NewNoThrow<CMultipinMft>()); });
    // Every failure while building the store (creation or one of its four values) leaves none.
    for (uint64_t nth = 3; nth <= calls; ++nth) {
        SCOPED_TRACE(nth);
        pt::ArmFault(nth, false);
        ComPtr<CMultipinMft> mft(NewNoThrow<CMultipinMft>());
        pt::DisarmFault();
        ASSERT_TRUE(mft);
        IMFAttributes* attributes = reinterpret_cast<IMFAttributes*>(0x1);
        // A constructor has no result to return, so the transform exists even though its store
        // does not, and the failure first shows when the store is asked for.
        EXPECT_HR(E_OUTOFMEMORY, mft->GetAttributes(&attributes));
        EXPECT_EQ(nullptr, attributes);
    }
}

TEST_F(CoreFaultTest, OutputPinWithoutStoreFailsAttributeCalls) {
    // Allocation of the pin, then its store.
    pt::ArmFault(2, false);
    ComPtr<COutPin> pin(NewNoThrow<COutPin>(0, Mft(), nullptr, MFSampleAllocatorUsage_DoesNotAllocate));
    pt::DisarmFault();
    ASSERT_TRUE(pin);
    UINT32 value = 0;
    EXPECT_HR(MF_E_NOT_INITIALIZED, pin->GetUINT32(MF_TRANSFORM_ASYNC, &value));
    EXPECT_HR(MF_E_NOT_INITIALIZED, pin->SetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, GUID_NULL));
    ComPtr<IMFAttributes> face;
    EXPECT_HR(S_OK, pin->GetAttributes(face.GetAddressOf())) << "the face exists, its calls fail";
}

TEST_F(CoreFaultTest, ChainThatCannotBeBuiltLeavesThePinDisabledAndKeepsTheOldChain) {
    ComPtr<COutPin> pin = OutputPin(0, {Nv12(640, 480, 30)});
    ASSERT_TRUE(pin);
    ComPtr<IMFMediaType> type;
    ASSERT_HR(S_OK, pin->GetMediaTypeAt(0, type.GetAddressOf()));
    // The type is fetched before the fault is armed, so the first call that can fail belongs to
    // ChangeMediaType. Although Run was requested, the pin must end up Disabled and without a
    // type.
    pt::ArmFault(1, true);
    EXPECT_HR(E_OUTOFMEMORY, pin->ChangeMediaType(type.Get(), type.Get(), DeviceStreamState_Run));
    pt::DisarmFault();
    EXPECT_EQ(DeviceStreamState_Disabled, pin->GetState());
    EXPECT_FALSE(pin->GetCurrentMediaType());
    ComPtr<IMFSample> sample = MakeSample();
    EXPECT_HR(S_FALSE, pin->AddSample(Ref(sample), nullptr)) << "a disabled pin drops the sample";
    EXPECT_EQ(0u, pin->GetQueuedSampleCount());

    // A queue that never had a chain refuses samples and keeps none; one that had a chain keeps
    // it when the new one cannot be made.
    CPinQueue* queue = NewNoThrow<CPinQueue>();
    ASSERT_NE(nullptr, queue);
    // With false the fault strikes once, which is why the second RecreateTee below succeeds
    // without a DisarmFault in between.
    pt::ArmFault(1, false);
    EXPECT_HR(E_OUTOFMEMORY, queue->RecreateTee());
    EXPECT_HR(MF_E_NOT_INITIALIZED, queue->Insert(Ref(sample)));
    // Covers two losses at once: the sample dropped by the disabled pin and the one refused by the
    // queue. Both calls were given a reference, and both must have released it.
    EXPECT_EQ(1u, RefCount(sample.Get()));
    ASSERT_HR(S_OK, queue->RecreateTee());
    pt::ArmFault(1, false);
    // The new chain has to be made before the old one is let go. The Insert that follows succeeds
    // through the old chain.
    EXPECT_HR(E_OUTOFMEMORY, queue->RecreateTee());
    pt::DisarmFault();
    EXPECT_HR(S_OK, queue->Insert(Ref(sample)));
    EXPECT_EQ(1u, queue->GetSampleCount());
    delete queue;
}

TEST_F(CoreFaultTest, SampleThatCannotBeQueuedIsReturnedAsADeliveryFailure) {
    ComPtr<COutPin> pin = RunningOutputPin(0);
    ASSERT_TRUE(pin);
    // Takes away whatever starting the pin announced, so that the empty list checked below speaks
    // for AddSample alone.
    Events();
    // Creating a sample can fail too, so it happens before the fault is armed. Otherwise the fault
    // would strike here and not in the ring.
    ComPtr<IMFSample> sample = MakeSample();
    // The first append grows the empty ring: make that allocation fail.
    pt::ArmFault(1, false);
    EXPECT_HR(E_OUTOFMEMORY, pin->AddSample(Ref(sample), nullptr)) << "the lost sample must not vanish silently";
    pt::DisarmFault();
    EXPECT_EQ(0u, pin->GetQueuedSampleCount());
    EXPECT_EQ(1u, RefCount(sample.Get()));
    EXPECT_TRUE(Events().empty()) << "the caller reports it, once it has left the transform's lock";
    // The same pin accepts the same sample once memory is available: a failed growth leaves the
    // ring empty but usable.
    EXPECT_HR(S_OK, pin->AddSample(Ref(sample), nullptr));
    EXPECT_EQ(1u, pin->GetQueuedSampleCount());
}

TEST_F(CoreFaultTest, FactoryAndTransformAllocationFailuresLeaveCountersUnchanged) {
    const LONG locks = g_LockCount;
    pt::ArmFault(1, false);
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_HR(E_OUTOFMEMORY, DllGetClassObject(CLSID_MultipinMft, IID_IClassFactory, &out));
    EXPECT_EQ(nullptr, out);
    // The lock count is compared because a factory that could not be made must not keep the module
    // loaded.
    EXPECT_EQ(locks, g_LockCount);

    ComPtr<IClassFactory> factory;
    ASSERT_HR(S_OK, DllGetClassObject(CLSID_MultipinMft, IID_IClassFactory, factory.ReleaseAndGetVoidAddressOf()));
    pt::ArmFault(1, false);
    EXPECT_HR(E_OUTOFMEMORY, factory->CreateInstance(nullptr, IID_IMFDeviceTransform, &out));
    EXPECT_EQ(nullptr, out);
    // The class factory is still alive here, yet the count is just one above the start: factories
    // are not part of this counter, and the failed transform left no trace in it.
    EXPECT_EQ(objectsBefore + 1, g_ObjectCount) << "only the fixture's transform is alive";
}

// Initialization with a failure at each fallible call in turn: whatever the outcome, the
// transform is left with either all of its streams or none, and once released nothing remains.
TEST_F(CoreFaultTest, InitializationFailingAnywhereLeavesNothingBehind) {
    // {0C3D5E7F-1A2B-4C6D-8E9F-A0B1C2D3E4F5}
    constexpr GUID kPlugin = {0x0c3d5e7f, 0x1a2b, 0x4c6d, {0x8e, 0x9f, 0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5}};
    // Three inputs and, since the custom stream has none, two outputs. The first stream also names
    // a plug-in, so its setup is among the calls that are made to fail.
    const std::vector<dmfttest::StreamSpec> layout = {
        {5, dmfttest::kCategoryPreview, {Nv12(640, 480, 30), Yuy2(640, 480, 30)}, 3, 1, kPlugin},
        {7, dmfttest::kCategoryCustom, {Mjpg(320, 240, 30)}},
        {9, dmfttest::kCategoryCapture, {Mjpg(1280, 720, 30)}},
    };
    bool succeeded = false;
    // Each round fails one call later, until the fault is no longer reached. If initialization
    // made 50 such calls, rounds 1 to 50 would inject a failure and round 51 would end the loop.
    // The limit of 400 stops a loop that does not get there.
    for (uint64_t nth = 1; !succeeded && nth < 400; ++nth) {
        SCOPED_TRACE(nth);
        const long live = pt::LiveObjectsTotal();
        const long kernelEvents = pt::LiveKernelEvents();
        ComPtr<FakeDeviceSource> device = FakeDeviceSource::Make(layout);
        ASSERT_TRUE(device);
        ComPtr<IMFAttributes> attributes;
        ASSERT_HR(S_OK, MFCreateAttributes(attributes.GetAddressOf(), 1));
        ASSERT_HR(S_OK, attributes->SetUnknown(MF_DEVICEMFT_CONNECTED_FILTER_KSCONTROL,
                                               static_cast<IMFDeviceTransform*>(device.Get())));
        ComPtr<IMFDeviceTransform> mft;
        ASSERT_HR(S_OK, CreateMultipinMftInstance(IID_IMFDeviceTransform, mft.ReleaseAndGetVoidAddressOf()));

        // Device, attributes and transform already exist, so positions are counted from the first
        // fallible call of InitializeTransform.
        pt::ArmFault(nth, false);
        const HRESULT hr = mft->InitializeTransform(attributes.Get());
        const bool injected = pt::InjectedFailureCount() > 0;
        pt::DisarmFault();
        // Success here means that no failure was injected, whatever hr says. Initialization may
        // survive an injected failure and return a success code, so the stream counts are judged
        // by hr and the loop by this flag.
        succeeded = !injected;

        // 99 matches no expected count, so values that GetStreamCount did not write are noticed.
        DWORD inputs = 99, outputs = 99;
        ASSERT_HR(S_OK, mft->GetStreamCount(&inputs, &outputs));
        if (SUCCEEDED(hr)) {
            EXPECT_EQ(3u, inputs);
            EXPECT_EQ(2u, outputs);
            ComPtr<IMFShutdown> shutdown;
            ASSERT_HR(S_OK, mft->QueryInterface(IID_IMFShutdown, shutdown.ReleaseAndGetVoidAddressOf()));
            EXPECT_HR(S_OK, shutdown->Shutdown());
        } else {
            EXPECT_EQ(0u, inputs);
            EXPECT_EQ(0u, outputs);
        }
        // Detach gives up the pointer without releasing it, so this Release is the transform's
        // last and its result shows any reference held elsewhere. The shutdown pointer above has
        // already gone out of scope.
        EXPECT_EQ(0u, mft.Detach()->Release()) << "nothing holds the transform";
        // The attributes hold the device source, so both must be dropped before its live objects
        // can reach zero.
        attributes = nullptr;
        device = nullptr;
        EXPECT_EQ(0, FakeDeviceSource::LiveObjects());
        // Compared within the round, so a leak is reported with the position of the failure that
        // caused it.
        EXPECT_EQ(live, pt::LiveObjectsTotal());
        EXPECT_EQ(kernelEvents, pt::LiveKernelEvents());
    }
    EXPECT_TRUE(succeeded) << "initialization never got past the injected failures";
}

}  // namespace
}  // namespace coretest
