// The transform's own bookkeeping, seen from inside: what its release frees, what initialization
// records beyond the stream lists, and what it hands to every pin.
#include "unit/core_fixture.h"
#include "util/multipinmftutils.h"

namespace coretest {
namespace {

// The smallest video sample allocator: only its identity matters to the transform.
class FakeAllocator final : public IMFVideoSampleAllocator {
public:
    // Both accepted interfaces yield the same pointer, which lets a test compare the address a pin
    // holds with that of the allocator it passed.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IMFVideoSampleAllocator)) return E_NOINTERFACE;
        *ppv = static_cast<IMFVideoSampleAllocator*>(this);
        AddRef();
        return S_OK;
    }
    // A plain increment, not an interlocked one, so the allocator must be used from one thread at
    // a time.
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }  // lives on the test's stack
    STDMETHODIMP SetDirectXManager(IUnknown*) override { return S_OK; }
    STDMETHODIMP UninitializeSampleAllocator() override { return S_OK; }
    STDMETHODIMP InitializeSampleAllocator(DWORD, IMFMediaType*) override { return S_OK; }
    STDMETHODIMP AllocateSample(IMFSample**) override { return E_NOTIMPL; }
    // The 1 stands for the test itself. Release does not delete at 0, so a count of 1 at the end
    // means that all references taken by the transform and its pins were given back.
    ULONG refs = 1;
};

class TransformInsideTest : public CoreTest {
protected:
    // Initializes the transform with a source of this layout.
    void Initialize(const std::vector<dmfttest::StreamSpec>& layout) {
        source = FakeDeviceSource::Make(layout);
        // A fatal assertion leaves this helper but not the test that called it, which is why
        // callers wrap Initialize in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(source);
        ComPtr<IMFAttributes> attributes;
        ASSERT_HR(S_OK, MFCreateAttributes(attributes.GetAddressOf(), 1));
        ASSERT_HR(S_OK, attributes->SetUnknown(MF_DEVICEMFT_CONNECTED_FILTER_KSCONTROL,
                                               static_cast<IMFDeviceTransform*>(source.Get())));
        ASSERT_HR(S_OK, Mft()->InitializeTransform(attributes.Get()));
    }

    // The ids have gaps, so an id mistaken for an index shows up. Outputs are numbered from 0 and
    // skip the custom stream: input 5 feeds output 0, input 9 feeds output 1, and input 7 has
    // none.
    static std::vector<dmfttest::StreamSpec> Layout() {
        return {
            {5, dmfttest::kCategoryPreview, {Nv12(640, 480, 30), Mjpg(1280, 720, 30)}},
            {7, dmfttest::kCategoryCustom, {Mjpg(320, 240, 30)}},
            {9, dmfttest::kCategoryCapture, {Nv12(1920, 1080, 30)}},
        };
    }

    // Every pin of the transform: inputs 5, 7, 9 and outputs 0, 1.
    std::vector<ComPtr<CBasePin>> AllPins() {
        // Needs a transform initialized with Layout(): an id that is not found would give a null
        // entry, which the loops over the result dereference. Each entry takes its own reference
        // before the temporary returned by the lookup goes away.
        std::vector<ComPtr<CBasePin>> pins;
        for (DWORD id : {5u, 7u, 9u}) pins.emplace_back(Mft()->FindInputPin(id).Get());
        for (DWORD id : {0u, 1u}) pins.emplace_back(Mft()->FindOutputPin(id).Get());
        return pins;
    }

    FakeAllocator allocator;  // outlives the transform, whatever a test leaves behind
};

// Input and output pins hold each other; the last release of a transform that was never shut
// down still frees every pin, queue and queued sample.
TEST_F(TransformInsideTest, ReleaseWithoutShutdownFreesPinsQueuesAndSamples) {
    // No custom stream: beginning to stream needs no pipeline answer then.
    ASSERT_NO_FATAL_FAILURE(Initialize({Layout()[0], Layout()[2]}));
    ComPtr<CInPin> input = Mft()->FindInputPin(5);
    ComPtr<COutPin> output = Mft()->FindOutputPin(0);
    ASSERT_TRUE(input && output);
    ComPtr<IMFMediaType> type;
    ASSERT_HR(S_OK, output->GetMediaTypeAt(0, type.GetAddressOf()));
    // Type and states are set on the pins directly, without the handshake, so no pipeline has to
    // answer. Output, input and streaming must all be running before ProcessInput, or the sample
    // would not be queued.
    ASSERT_HR(S_OK, output->ChangeMediaType(type.Get(), type.Get(), DeviceStreamState_Run));
    input->SetState(DeviceStreamState_Run);
    ASSERT_HR(S_OK, Mft()->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0));
    ComPtr<IMFSample> sample = MakeSample();
    const ULONG before = RefCount(sample.Get());
    // This is the reference that ProcessInput takes over. It ends up in output 0's queue, and the
    // test keeps its own to read the count afterwards.
    sample->AddRef();
    ASSERT_HR(S_OK, Mft()->ProcessInput(5, sample.Get(), 0));
    EXPECT_EQ(before + 1, RefCount(sample.Get())) << "queued on output 0";

    // The test's pin references have to go first. Otherwise the pins would outlive the transform
    // and the object count could not return to its starting value.
    input = nullptr;
    output = nullptr;
    Events();
    // Drops the last reference with no Shutdown before it, so the release itself has to break the
    // references between input and output pins.
    transform = nullptr;
    EXPECT_EQ(objectsBefore, g_ObjectCount);
    EXPECT_EQ(before, RefCount(sample.Get()));
    // The source goes after the transform, so a live object counted now can only be held by
    // something the transform left behind.
    source = nullptr;
    EXPECT_EQ(0, FakeDeviceSource::LiveObjects()) << "a pin still holds a source stream";
}

TEST_F(TransformInsideTest, InitializationCountsCustomPinsAndMapsOutputsToInputs) {
    ASSERT_NO_FATAL_FAILURE(Initialize(Layout()));
    EXPECT_EQ(1, Mft()->GetCustomPinCount());
    BOOL custom = FALSE;
    ASSERT_HR(S_OK, IsCustomStreamPin(Mft()->FindInputPin(7).Get(), &custom));
    EXPECT_TRUE(custom);
    EXPECT_FALSE(Mft()->FindOutputPin(2)) << "the custom stream has no output";
    EXPECT_EQ(Mft()->FindOutputPin(1).Get(), Mft()->FindInputPin(9)->GetOutputPin().Get());
    for (DWORD output : {0u, 1u}) {
        DWORD input = 0;
        // Both variables start with values that differ from the expected ones, so a call that
        // returned S_OK without writing them would fail the checks below.
        MFSampleAllocatorUsage usage = MFSampleAllocatorUsage_UsesProvidedAllocator;
        EXPECT_HR(S_OK, Mft()->GetAllocatorUsage(output, &input, &usage));
        EXPECT_EQ(output == 0 ? 5u : 9u, input);
        EXPECT_EQ(MFSampleAllocatorUsage_DoesNotAllocate, usage);
    }
}

TEST_F(TransformInsideTest, WorkQueueReachesEveryPin) {
    ASSERT_NO_FATAL_FAILURE(Initialize(Layout()));
    for (const auto& pin : AllPins()) EXPECT_EQ(static_cast<DWORD>(MFASYNC_CALLBACK_QUEUE_MULTITHREADED), pin->GetWorkQueueId());
    // The task index is passed in as 3 and must come back as 3: registering threads does not
    // replace it.
    DWORD task = 3;
    EXPECT_HR(S_OK, Mft()->RegisterThreadsEx(&task, L"Capture", 1));
    EXPECT_EQ(3u, task);
    EXPECT_HR(S_OK, Mft()->UnregisterThreads());
    // The first argument is the work queue id and the second a base priority. The id alone is
    // checked on the pins.
    EXPECT_HR(S_OK, Mft()->SetWorkQueueEx(7, 1));
    for (const auto& pin : AllPins()) EXPECT_EQ(7u, pin->GetWorkQueueId());
}

TEST_F(TransformInsideTest, Direct3DManagerReachesEveryPin) {
    ASSERT_NO_FATAL_FAILURE(Initialize(Layout()));
    UINT token = 0;
    ComPtr<IMFDXGIDeviceManager> manager;
    ASSERT_HR(S_OK, MFCreateDXGIDeviceManager(&token, manager.GetAddressOf()));
    // The message carries the pointer as an integer, so the compiler converts nothing. It must
    // already be an IUnknown pointer when it is cast, and the pins are compared with that same
    // pointer.
    IUnknown* const asPassed = manager.Get();
    EXPECT_HR(S_OK, Mft()->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(asPassed)));
    for (const auto& pin : AllPins()) EXPECT_EQ(asPassed, pin->GetD3DManager().Get());

    // An attribute store is a valid COM object but no device manager. It has to be refused before
    // any pin is changed, so that all five keep the earlier manager.
    ComPtr<IMFAttributes> neither;
    ASSERT_HR(S_OK, MFCreateAttributes(neither.GetAddressOf(), 0));
    EXPECT_HR(E_NOINTERFACE, Mft()->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER,
                                                   reinterpret_cast<ULONG_PTR>(static_cast<IUnknown*>(neither.Get()))));
    for (const auto& pin : AllPins()) EXPECT_EQ(asPassed, pin->GetD3DManager().Get()) << "the previous one stays";

    // A zero parameter takes the manager away from the pins. The count of 1 below shows that the
    // transform kept no reference either.
    EXPECT_HR(S_OK, Mft()->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, 0));
    for (const auto& pin : AllPins()) EXPECT_FALSE(pin->GetD3DManager());
    EXPECT_EQ(1u, RefCount(manager.Get()));
}

TEST_F(TransformInsideTest, DefaultAllocatorGoesToItsOutputPin) {
    ASSERT_NO_FATAL_FAILURE(Initialize(Layout()));
    // Three refusals in a row: an output id past the last one (1), a null allocator, and an object
    // without the allocator interface. None may leave anything on output 1.
    EXPECT_HR(E_INVALIDARG, Mft()->SetDefaultAllocator(2, &allocator));
    EXPECT_HR(E_INVALIDARG, Mft()->SetDefaultAllocator(1, nullptr));
    ComPtr<IMFAttributes> notAnAllocator;
    ASSERT_HR(S_OK, MFCreateAttributes(notAnAllocator.GetAddressOf(), 0));
    EXPECT_HR(E_NOINTERFACE, Mft()->SetDefaultAllocator(1, notAnAllocator.Get()));
    EXPECT_FALSE(Mft()->FindOutputPin(1)->GetAllocator());

    EXPECT_HR(S_OK, Mft()->SetDefaultAllocator(1, &allocator));
    EXPECT_EQ(static_cast<IMFVideoSampleAllocator*>(&allocator), Mft()->FindOutputPin(1)->GetAllocator().Get());
    EXPECT_FALSE(Mft()->FindOutputPin(0)->GetAllocator());
    transform = nullptr;
    EXPECT_EQ(1u, allocator.refs) << "the pin's reference went with it";
}

}  // namespace
}  // namespace coretest
