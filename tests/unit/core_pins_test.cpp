// The pin classes from inside: the base pin's type list, matching, faces and states; the input
// pin's binding, forwarding and its half of the handshake; the output pin's queueing, delivery
// failures, stamping and media type changes.
#include <thread>

#include "unit/core_fixture.h"

namespace coretest {
namespace {

using PinTest = CoreTest;

// Builds an input pin that has not been through Initialize: it has no source stream, its type list
// is empty, and tests fill the list by hand. Without a store from the caller it gets a new, empty
// one. The local reference to that store ends on return, so the pin has to hold its own. The
// result is null if the store cannot be created, hence the callers' ASSERT_TRUE.
ComPtr<CInPin> UnboundInputPin(DWORD id, CMultipinMft* parent, IMFAttributes* store = nullptr) {
    ComPtr<IMFAttributes> own;
    if (!store) {
        if (FAILED(MFCreateAttributes(own.GetAddressOf(), 0))) return nullptr;
        store = own.Get();
    }
    return ComPtr<CInPin>(NewNoThrow<CInPin>(store, id, parent));
}

// ---- Base pin --------------------------------------------------------------------------------

TEST_F(PinTest, AddMediaTypeAppendsAndReportsPositions) {
    ComPtr<CInPin> pin = UnboundInputPin(1, Mft());
    ASSERT_TRUE(pin);
    DWORD index = 99;
    EXPECT_HR(S_OK, pin->AddMediaType(&index, MakeVideoType(Nv12(640, 480, 30)).Get()));
    EXPECT_EQ(0u, index);
    // The position is optional, but the entry still takes one: this is entry 1, so the next call
    // reports 2.
    EXPECT_HR(S_OK, pin->AddMediaType(nullptr, MakeVideoType(Mjpg(640, 480, 30)).Get()));
    EXPECT_HR(S_OK, pin->AddMediaType(&index, MakeVideoType(Nv12(320, 240, 30)).Get()));
    EXPECT_EQ(2u, index);
    // A null type is refused and leaves no gap in the list; the count below stays at 3.
    EXPECT_HR(E_INVALIDARG, pin->AddMediaType(&index, nullptr));
    EXPECT_EQ(3u, pin->GetMediaTypeCount());
}

TEST_F(PinTest, GetMediaTypeAtHandsOutIndependentCopies) {
    ComPtr<CInPin> pin = UnboundInputPin(1, Mft());
    ComPtr<IMFMediaType> entry = MakeVideoType(Nv12(640, 480, 30));
    ASSERT_HR(S_OK, pin->AddMediaType(nullptr, entry.Get()));

    ComPtr<IMFMediaType> copy;
    ASSERT_HR(S_OK, pin->GetMediaTypeAt(0, copy.GetAddressOf()));
    EXPECT_NE(entry.Get(), copy.Get());
    BOOL same = FALSE;
    ASSERT_HR(S_OK, copy->Compare(entry.Get(), MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same));
    EXPECT_TRUE(same);
    ASSERT_HR(S_OK, copy->SetUINT32(MF_MT_DEFAULT_STRIDE, 1));
    // The read is asserted, so MakeVideoType must have set a stride on the entry; a missing
    // attribute would fail here and not pass as "unchanged".
    UINT32 stride = 0;
    ASSERT_HR(S_OK, entry->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride));
    EXPECT_NE(1u, stride) << "changing the copy leaves the entry as it was";

    // Index 1 is one past the single entry. The false pointer shows that the failing call clears
    // its output.
    IMFMediaType* out = reinterpret_cast<IMFMediaType*>(0x1);
    EXPECT_HR(MF_E_NO_MORE_TYPES, pin->GetMediaTypeAt(1, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_HR(E_INVALIDARG, pin->GetMediaTypeAt(0, nullptr));
}

TEST_F(PinTest, IsMediaTypeSupportedMatchesExactlyOrBySizeAndRate) {
    ComPtr<CInPin> pin = UnboundInputPin(1, Mft());
    // The order fixes the entry numbers that matchedEntry refers to: NV12 at 30 is 0, MJPG is 1,
    // NV12 at 15 is 2.
    const dmfttest::TypeSpec list[] = {Nv12(640, 480, 30), Mjpg(1280, 720, 30), Nv12(1920, 1080, 15)};
    for (const auto& desc : list) ASSERT_HR(S_OK, pin->AddMediaType(nullptr, MakeVideoType(desc).Get()));
    // Entry 3: a subtype with neither frame size nor frame rate.
    auto bare = [](REFGUID subtype) {
        ComPtr<IMFMediaType> type;
        MFCreateMediaType(type.GetAddressOf());
        type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        type->SetGUID(MF_MT_SUBTYPE, subtype);
        return type;
    };
    ASSERT_HR(S_OK, pin->AddMediaType(nullptr, bare(MFVideoFormat_H264).Get()));
    // User data of its own makes a type unequal (S_FALSE) while all of its other items agree.
    auto withUserData = [](ComPtr<IMFMediaType> type) {
        const UINT8 data[] = {1, 2, 3};
        type->SetBlob(MF_MT_USER_DATA, data, sizeof data);
        return type;
    };

    // A different stride makes the type unequal to its entry while subtype, size and rate stay the
    // same. With 4096 the request still finds entry 0, whereas changing the rate from 30 to 60
    // finds nothing.
    auto withStride = [](dmfttest::TypeSpec desc, UINT32 stride) {
        ComPtr<IMFMediaType> type = MakeVideoType(desc);
        type->SetUINT32(MF_MT_DEFAULT_STRIDE, stride);
        return type;
    };
    struct Case {
        const char* name;
        ComPtr<IMFMediaType> requested;
        int matchedEntry;  // -1: none
    };
    const Case cases[] = {
        {"equal to entry 2", MakeVideoType(Nv12(1920, 1080, 15)), 2},
        {"entry 0 with another stride", withStride(Nv12(640, 480, 30), 4096), 0},
        {"entry 0's subtype at another rate", MakeVideoType(Nv12(640, 480, 60)), -1},
        {"a subtype nobody offers", MakeVideoType(Yuy2(640, 480, 30)), -1},
        // Matched only because every flag but the user data's is set: no size or rate to compare.
        {"entry 1's subtype alone, with user data", withUserData(bare(MFVideoFormat_MJPG)), 1},
        {"a full type with user data against entry 3", withUserData(MakeVideoType({MFVideoFormat_H264, 640, 480, 30})), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComPtr<IMFMediaType> match;
        // TRUE does not mean that a match was found: the two cases with -1 return it as well.
        // Callers have to look at the match pointer.
        EXPECT_TRUE(pin->IsMediaTypeSupported(c.requested.Get(), match.GetAddressOf()));
        if (c.matchedEntry < 0) {
            EXPECT_FALSE(match);
            continue;
        }
        ASSERT_TRUE(match);
        ComPtr<IMFMediaType> entry;
        // GetMediaTypeAt hands out a copy too, so entry and match are different objects and can be
        // compared by content only.
        ASSERT_HR(S_OK, pin->GetMediaTypeAt(static_cast<DWORD>(c.matchedEntry), entry.GetAddressOf()));
        BOOL same = FALSE;
        ASSERT_HR(S_OK, match->Compare(entry.Get(), MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same));
        EXPECT_TRUE(same) << "the match is a copy of the entry, not of the request";
    }
    // A null request is what yields FALSE here, and the match pointer may be null as well.
    EXPECT_FALSE(pin->IsMediaTypeSupported(nullptr, nullptr));

    // A pin with an empty list accepts the request but has no entry to offer, so the match stays
    // empty.
    ComPtr<CInPin> empty = UnboundInputPin(2, Mft());
    ComPtr<IMFMediaType> match;
    EXPECT_TRUE(empty->IsMediaTypeSupported(MakeVideoType(Nv12(640, 480, 30)).Get(), match.GetAddressOf()));
    EXPECT_FALSE(match);
}

TEST_F(PinTest, FacesShareOneIdentityAndOneCount) {
    ComPtr<CInPin> pin = UnboundInputPin(1, Mft());
    ComPtr<IKsControl> control;
    ASSERT_HR(S_OK, pin->QueryInterface(IID_IKsControl, control.ReleaseAndGetVoidAddressOf()));
    // The two interfaces are separate bases of one object, so their addresses differ although the
    // identity is the same. Comparing raw pointers of different interfaces would wrongly suggest
    // two objects.
    EXPECT_NE(static_cast<void*>(control.Get()), static_cast<void*>(static_cast<IMFAttributes*>(pin.Get())));
    ComPtr<IMFAttributes> attributes;
    ASSERT_HR(S_OK, control->QueryInterface(IID_IMFAttributes, attributes.ReleaseAndGetVoidAddressOf()));
    EXPECT_EQ(static_cast<IMFAttributes*>(pin.Get()), attributes.Get());
    // Three references are held, by pin, control and attributes. Seeing 3 through both faces
    // proves that they share one counter and that neither keeps a count of its own.
    EXPECT_EQ(3u, RefCount(control.Get()));
    EXPECT_EQ(3u, RefCount(attributes.Get()));

    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_HR(E_NOINTERFACE, pin->QueryInterface(IID_IMFMediaType, &out));
    EXPECT_EQ(nullptr, out);
    // IID_IUnknown is an interface the pin does have, so the error can only be about the null
    // output pointer.
    EXPECT_HR(E_POINTER, pin->QueryInterface(IID_IUnknown, nullptr));

    // Without a kernel-streaming control there is nothing to ask.
    KSPROPERTY property{};
    ULONG returned = 0;
    EXPECT_HR(E_NOTIMPL, control->KsProperty(&property, sizeof(property), nullptr, 0, &returned));
    // Methods and events succeed even with null arguments, unlike properties, which need a control
    // to forward to.
    EXPECT_HR(S_OK, control->KsMethod(nullptr, 0, nullptr, 0, nullptr));
    EXPECT_HR(S_OK, control->KsEvent(nullptr, 0, nullptr, 0, nullptr));
}

TEST_F(PinTest, SetStateReturnsThePreviousStateForRestoring) {
    ComPtr<CInPin> pin = UnboundInputPin(1, Mft());
    // A new input pin is stopped, not disabled.
    EXPECT_EQ(DeviceStreamState_Stop, pin->GetState());
    for (DeviceStreamState s : {DeviceStreamState_Pause, DeviceStreamState_Run, DeviceStreamState_Stop}) {
        pin->SetState(s);
        // Disabled serves as the temporary state. The value returned by this call is all a caller
        // needs to put the pin back, as the next SetState does.
        const DeviceStreamState previous = pin->SetState(DeviceStreamState_Disabled);
        EXPECT_EQ(s, previous);
        EXPECT_EQ(DeviceStreamState_Disabled, pin->GetState());
        pin->SetState(previous);
        EXPECT_EQ(s, pin->GetState());
    }
}

// A pin without an attribute store answers every attribute method with a failure.
TEST_F(PinTest, PinWithoutAttributeStoreFailsAttributeCalls) {
    // Passes the null store straight to the constructor, because UnboundInputPin would replace it
    // with an empty one. An empty store would answer with "attribute not found"; no store at all
    // answers MF_E_NOT_INITIALIZED.
    ComPtr<CInPin> pin(NewNoThrow<CInPin>(nullptr, 1, Mft()));
    ASSERT_TRUE(pin);
    UINT32 value = 0;
    GUID guid{};
    UINT32 count = 0;
    EXPECT_HR(MF_E_NOT_INITIALIZED, pin->GetUINT32(MF_DEVICESTREAM_STREAM_ID, &value));
    EXPECT_HR(MF_E_NOT_INITIALIZED, pin->SetUINT32(MF_DEVICESTREAM_STREAM_ID, 1));
    EXPECT_HR(MF_E_NOT_INITIALIZED, pin->GetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, &guid));
    EXPECT_HR(MF_E_NOT_INITIALIZED, pin->GetCount(&count));
    EXPECT_HR(MF_E_NOT_INITIALIZED, pin->LockStore());
    EXPECT_HR(MF_E_NOT_INITIALIZED, pin->DeleteAllItems());
    EXPECT_HR(MF_E_NOT_INITIALIZED, pin->Initialize(Mft())) << "binding reads the category through the store";
}

TEST_F(PinTest, SetD3DManagerReplacesTheHeldManager) {
    ComPtr<CInPin> pin = UnboundInputPin(1, Mft());
    // Plain attribute stores stand in for device managers: the test looks at identity and
    // reference counts and calls nothing on them.
    ComPtr<IMFAttributes> first, second;
    ASSERT_HR(S_OK, MFCreateAttributes(first.GetAddressOf(), 0));
    ASSERT_HR(S_OK, MFCreateAttributes(second.GetAddressOf(), 0));
    pin->SetD3DManager(first.Get());
    // One reference is the test's and one the pin's. Replacing the manager must bring this back to
    // 1, or the old one would leak.
    EXPECT_EQ(2u, RefCount(first.Get()));
    pin->SetD3DManager(second.Get());
    EXPECT_EQ(1u, RefCount(first.Get()));
    // The getter's result is a temporary that ends with this statement, so it does not disturb the
    // count of 1 expected after the manager is cleared.
    EXPECT_EQ(static_cast<IUnknown*>(second.Get()), pin->GetD3DManager().Get());
    pin->SetD3DManager(nullptr);
    EXPECT_EQ(1u, RefCount(second.Get()));
}

// ---- Input pin -------------------------------------------------------------------------------

TEST_F(PinTest, InitializeSkipsYuy2AndBindsToTheSourceStream) {
    // YUY2 sits in the middle on purpose: the entries after it must move up. NV12 stays at 0 and
    // MJPG goes from the stream's position 2 to the pin's position 1.
    ComPtr<CInPin> pin = BoundInputPin(4, {Nv12(640, 480, 30), Yuy2(640, 480, 30), Mjpg(1280, 720, 30)});
    ASSERT_TRUE(pin);
    ASSERT_EQ(2u, pin->GetMediaTypeCount());
    const GUID expected[] = {MFVideoFormat_NV12, MFVideoFormat_MJPG};
    for (DWORD i = 0; i < 2; ++i) {
        ComPtr<IMFMediaType> type;
        ASSERT_HR(S_OK, pin->GetMediaTypeAt(i, type.GetAddressOf()));
        GUID subtype{};
        ASSERT_HR(S_OK, type->GetGUID(MF_MT_SUBTYPE, &subtype));
        EXPECT_TRUE(IsEqualGUID(expected[i], subtype)) << i;
    }
    // Binding reads the category from the source stream's attributes, so this also shows that the
    // pin was given the right store.
    EXPECT_TRUE(IsEqualGUID(dmfttest::kCategoryPreview, pin->GetStreamCategory()));
    // The pin's attributes are the source stream's own store.
    ASSERT_HR(S_OK, pin->SetUINT32(MF_DEVICESTREAM_STREAM_ID, 77));
    UINT32 seen = 0;
    ASSERT_HR(S_OK, source->StreamAttributes(4)->GetUINT32(MF_DEVICESTREAM_STREAM_ID, &seen));
    EXPECT_EQ(77u, seen);
}

TEST_F(PinTest, FailedInitializeLeavesNoSourceAndNoCategory) {
    // The stream has a type but no category (nullopt), so Initialize fails with
    // MF_E_ATTRIBUTENOTFOUND. The type count of 0 below shows that the offered NV12 was not left
    // in the list.
    source = FakeDeviceSource::Make({{4, std::nullopt, {Nv12(640, 480, 30)}}});
    ASSERT_TRUE(source);
    ComPtr<CInPin> pin(NewNoThrow<CInPin>(source->StreamAttributes(4).Get(), 4, Mft()));
    EXPECT_HR(MF_E_ATTRIBUTENOTFOUND, pin->Initialize(static_cast<IMFDeviceTransform*>(source.Get())));
    EXPECT_TRUE(IsEqualGUID(GUID_NULL, pin->GetStreamCategory()));
    EXPECT_EQ(0u, pin->GetMediaTypeCount());
    EXPECT_HR(E_INVALIDARG, pin->Initialize(nullptr));
}

TEST_F(PinTest, RunningInputPinForwardsToItsOutputPinOnly) {
    ComPtr<CInPin> input = BoundInputPin(4, {Nv12(640, 480, 30)});
    ComPtr<COutPin> output = RunningOutputPin(0);
    ASSERT_TRUE(input && output);
    ComPtr<IMFSample> sample = MakeSample();
    // The baseline for finding a leaked reference: a sample that is not forwarded must come back
    // with the same count.
    const ULONG before = RefCount(sample.Get());

    // The sample path's contract: the transform's lock held.
    AutoLock guard(Mft()->SampleLock());
    // Running, but not connected: the sample goes nowhere and nothing breaks.
    input->SetState(DeviceStreamState_Run);
    EXPECT_HR(S_FALSE, input->SendSample(Ref(sample)));
    EXPECT_EQ(before, RefCount(sample.Get()));

    // The output pin runs throughout, so from here on it is the input pin's own state that decides
    // whether a sample passes.
    input->ConnectOutputPin(output.Get());
    for (DeviceStreamState s : {DeviceStreamState_Stop, DeviceStreamState_Pause, DeviceStreamState_Disabled}) {
        input->SetState(s);
        // S_FALSE tells the caller that the sample was dropped without an error. Stop, Pause and
        // Disabled behave alike.
        EXPECT_HR(S_FALSE, input->SendSample(Ref(sample)));
    }
    EXPECT_EQ(0u, output->GetQueuedSampleCount());
    input->SetState(DeviceStreamState_Run);
    EXPECT_HR(S_OK, input->SendSample(Ref(sample)));
    EXPECT_EQ(1u, output->GetQueuedSampleCount());
    // A null sample ends at the input pin with S_OK. The output pin's AddSample would have
    // answered E_INVALIDARG, and the queue still holds 1 sample afterwards.
    EXPECT_HR(S_OK, input->SendSample(nullptr));

    // Unlinked by shutdown: forwarding stops, the source stream's store still answers.
    input->ShutdownPin();
    EXPECT_FALSE(input->GetOutputPin());
    EXPECT_HR(S_FALSE, input->SendSample(Ref(sample)));
    EXPECT_EQ(1u, output->GetQueuedSampleCount());
    UINT32 count = 0;
    EXPECT_HR(S_OK, input->GetCount(&count));
}

TEST_F(PinTest, AnswerBeforeTheWaitReleasesTheWaitAtOnce) {
    ComPtr<CInPin> pin = BoundInputPin(4, {Nv12(640, 480, 30)});
    ASSERT_TRUE(pin);
    ComPtr<IMFMediaType> type = MakeVideoType(Nv12(640, 480, 30));
    // The first half of the handshake, recorded by hand here: the preferred type and state that
    // the pipeline reads before it answers through SetStreamState.
    pin->SetPreferredMediaType(type.Get());
    pin->SetPreferredState(DeviceStreamState_Run);

    DeviceStreamState preferred = DeviceStreamState_Stop;
    ComPtr<IMFMediaType> preferredType;
    EXPECT_HR(S_OK, pin->GetPreferredState(&preferred, preferredType.GetAddressOf()));
    EXPECT_EQ(DeviceStreamState_Run, preferred);
    // The same pointer, not a copy: unlike GetMediaTypeAt, this getter shares the object, so its
    // caller must not modify the type.
    EXPECT_EQ(type.Get(), preferredType.Get());
    // Both outputs are optional; later calls use this to ask for the type alone.
    EXPECT_HR(S_OK, pin->GetPreferredState(nullptr, nullptr));

    // The answer makes type and state current and also completes the wait. Since it comes before
    // anyone waits, the pin has to remember it, or the wait at the end would block.
    EXPECT_HR(S_OK, pin->SetStreamState(type.Get(), DeviceStreamState_Run, S_OK));
    EXPECT_EQ(DeviceStreamState_Run, pin->GetState());
    EXPECT_EQ(type.Get(), pin->GetCurrentMediaType().Get());
    // preferredType still holds the earlier type, so it is released first; the null below is then
    // the pin's answer.
    ASSERT_HR(S_OK, pin->GetPreferredState(nullptr, preferredType.ReleaseAndGetAddressOf()));
    EXPECT_FALSE(preferredType) << "the answer clears the pending type";
    EXPECT_EQ(std::optional<HRESULT>(S_OK), dmfttest::AsyncCall([&] { return pin->WaitForStateChange(); }).Wait());
}

// The pipeline's failure status applies nothing and reaches the waiting thread.
TEST_F(PinTest, FailedPipelineAnswerAppliesNothingAndFailsTheWait) {
    ComPtr<CInPin> pin = BoundInputPin(4, {Nv12(640, 480, 30)});
    ASSERT_TRUE(pin);
    ComPtr<IMFMediaType> type = MakeVideoType(Nv12(640, 480, 30));
    pin->SetPreferredMediaType(type.Get());
    pin->SetPreferredState(DeviceStreamState_Run);
    // Disabled marks the pin as being between states. A failed answer leaves it there, so putting
    // back the earlier state is left to the code that waits.
    pin->SetState(DeviceStreamState_Disabled);

    dmfttest::AsyncCall wait([&] { return pin->WaitForStateChange(); });
    // Gives the other thread time to reach the wait. Without the pause, Done() could be false
    // merely because the thread had not started yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(wait.Done());
    // S_OK means that the answer was accepted. The pipeline's own failure status does not come
    // back to the pipeline; it becomes the result of the wait.
    EXPECT_HR(S_OK, pin->SetStreamState(type.Get(), DeviceStreamState_Run, MF_E_INVALIDMEDIATYPE));
    EXPECT_EQ(std::optional<HRESULT>(MF_E_INVALIDMEDIATYPE), wait.Wait());
    EXPECT_EQ(DeviceStreamState_Disabled, pin->GetState());
    EXPECT_FALSE(pin->GetCurrentMediaType());
    ComPtr<IMFMediaType> pending;
    ASSERT_HR(S_OK, pin->GetPreferredState(nullptr, pending.GetAddressOf()));
    EXPECT_EQ(type.Get(), pending.Get()) << "the preference stays recorded";

    // A later successful answer is not shadowed by the earlier failure.
    EXPECT_HR(S_OK, pin->SetStreamState(type.Get(), DeviceStreamState_Run, S_OK));
    // Runs on the test's own thread, which is possible because the answer is already there. The
    // result must be the new S_OK and not the stored MF_E_INVALIDMEDIATYPE.
    EXPECT_HR(S_OK, pin->WaitForStateChange());
}

// Between Shutdown's beginning and the cancellation of the pin's waits, a request would record a
// preference and wait for an answer nobody gives: it is refused and changes nothing.
TEST_F(PinTest, RequestAfterTheOwnersShutdownBeganIsRefused) {
    ComPtr<CInPin> pin = BoundInputPin(4, {Nv12(640, 480, 30)});
    ASSERT_TRUE(pin);
    ASSERT_HR(S_OK, Mft()->Shutdown());  // begun and done; this pin was never among its pins
    EXPECT_HR(MF_E_SHUTDOWN, pin->RequestStateChange(nullptr, DeviceStreamState_Run, nullptr));
    // Stop is the preference the pin started with; had the refused request been recorded, this
    // would read Run.
    EXPECT_EQ(DeviceStreamState_Stop, pin->GetPreferredStateValue());
}

// ShutdownPin lets the device source go, as well as the output pin.
TEST_F(PinTest, ShutdownPinReleasesTheDeviceSource) {
    ComPtr<CInPin> pin = BoundInputPin(4, {Nv12(640, 480, 30)});
    ASSERT_TRUE(pin);
    // Counted after binding, so the pin's own reference is included and ShutdownPin must lower the
    // number by exactly one.
    const ULONG before = dmfttest::RefCount(static_cast<IMFDeviceTransform*>(source.Get()));
    pin->ShutdownPin();
    EXPECT_EQ(before - 1, dmfttest::RefCount(static_cast<IMFDeviceTransform*>(source.Get())));
}

// Cancellation ends every wait on the pin, present and future, and no new request starts.
TEST_F(PinTest, CancelledWaitReportsShutdown) {
    ComPtr<CInPin> pin = BoundInputPin(4, {Nv12(640, 480, 30)});
    ASSERT_TRUE(pin);
    // Two threads wait at once because a signal that wakes a single waiter would leave the other
    // one blocked. Both must return when the pin is cancelled.
    dmfttest::AsyncCall first([&] { return pin->WaitForStateChange(); });
    dmfttest::AsyncCall second([&] { return pin->WaitForStateChange(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pin->CancelStateChangeWait();
    EXPECT_EQ(std::optional<HRESULT>(MF_E_SHUTDOWN), first.Wait());
    EXPECT_EQ(std::optional<HRESULT>(MF_E_SHUTDOWN), second.Wait());
    // A wait that begins after the cancellation must end as well, so the cancelled condition has
    // to last and not be used up by the first two.
    EXPECT_EQ(std::optional<HRESULT>(MF_E_SHUTDOWN), dmfttest::AsyncCall([&] { return pin->WaitForStateChange(); }).Wait());
    // Even an answer that comes later does not revive the waits.
    EXPECT_HR(S_OK, pin->SetStreamState(nullptr, DeviceStreamState_Run, S_OK));
    EXPECT_EQ(std::optional<HRESULT>(MF_E_SHUTDOWN), dmfttest::AsyncCall([&] { return pin->WaitForStateChange(); }).Wait());
    // The request is refused before it announces anything; the empty event list below confirms it.
    EXPECT_HR(MF_E_SHUTDOWN, pin->RequestStateChange(nullptr, DeviceStreamState_Stop, nullptr));
    EXPECT_TRUE(Events().empty());

    // Never initialized: there is no event to wait for, and the wait fails at once.
    ComPtr<CInPin> unbound = UnboundInputPin(5, Mft());
    const std::optional<HRESULT> result = dmfttest::AsyncCall([&] { return unbound->WaitForStateChange(); }).Wait();
    // Checked before the value is read. The test then asks just for a failure and does not fix
    // which code it is.
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(FAILED(*result));
}

// ---- Output pin ------------------------------------------------------------------------------

TEST_F(PinTest, OutputPinOwnsAStoreWithItsThreeAttributes) {
    // Made without media types, so the count of 3 covers what the pin puts into its own store. An
    // attribute added to the constructor changes this number.
    ComPtr<COutPin> pin = OutputPin(3, {});
    ASSERT_TRUE(pin);
    UINT32 count = 0, value = 0;
    ASSERT_HR(S_OK, pin->GetCount(&count));
    EXPECT_EQ(3u, count);
    EXPECT_HR(S_OK, pin->GetUINT32(MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE, &value));
    EXPECT_EQ(1u, value);
    EXPECT_HR(S_OK, pin->GetUINT32(MF_TRANSFORM_ASYNC, &value));
    EXPECT_EQ(1u, value);
    WCHAR url[64] = {};
    EXPECT_HR(S_OK, pin->GetString(MFT_ENUM_HARDWARE_URL_Attribute, url, 64, nullptr));
    EXPECT_STREQ(L"NOrvale_CameraExtensionMftFilter", url);
    EXPECT_EQ(MFSampleAllocatorUsage_DoesNotAllocate, pin->GetAllocatorUsage());
    // The pin already has its queue at this point, so a second CreateQueue must fail and not
    // replace a queue that may hold samples.
    EXPECT_HR(E_UNEXPECTED, pin->CreateQueue()) << "one queue per pin";
}

TEST_F(PinTest, AddSampleQueuesOnlyWhileRunning) {
    ComPtr<COutPin> pin = RunningOutputPin(0);
    ASSERT_TRUE(pin);
    // The result is dropped on purpose: the check at the end should concern what AddSample itself
    // queued.
    Events();
    ComPtr<IMFSample> sample = MakeSample();
    pin->SetState(DeviceStreamState_Pause);
    // The state is checked when the sample arrives. A sample that comes during a pause is dropped
    // with S_FALSE, not kept for the next run, so the queue starts at 0 below.
    EXPECT_HR(S_FALSE, pin->AddSample(Ref(sample), nullptr));
    EXPECT_EQ(0u, pin->GetQueuedSampleCount());

    pin->SetState(DeviceStreamState_Run);
    EXPECT_HR(S_OK, pin->AddSample(Ref(sample), nullptr));
    EXPECT_EQ(1u, pin->GetQueuedSampleCount());
    EXPECT_TRUE(Events().empty()) << "the announcement is the caller's, after its lock";
}

// Delivery failures are returned, for the caller to report once it has left the transform's lock.
TEST_F(PinTest, DeliveryFailuresAreReturnedAndQueueNoEvent) {
    struct Case {
        const char* name;
        bool withQueue;
        bool nullSample;
        DeviceStreamState state;
        // The status AddSample is expected to return. Despite the name, no event carries it in
        // this test.
        HRESULT eventStatus;
    };
    // The null check comes before the state check: a stopped pin would answer S_FALSE for a real
    // sample but answers E_INVALIDARG for none. A missing queue shows up as an error once the pin
    // runs.
    const Case cases[] = {
        {"null sample, stopped pin", true, true, DeviceStreamState_Stop, E_INVALIDARG},
        {"null sample, running pin", true, true, DeviceStreamState_Run, E_INVALIDARG},
        {"running pin without a queue", false, false, DeviceStreamState_Run, MF_E_NOT_INITIALIZED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Constructing the pin directly skips CreateQueue, which is how the third case gets a pin
        // without a queue.
        ComPtr<COutPin> pin = c.withQueue ? OutputPin(0, {Nv12(640, 480, 30)})
                                          : ComPtr<COutPin>(NewNoThrow<COutPin>(0, Mft(), nullptr,
                                                                                 MFSampleAllocatorUsage_DoesNotAllocate));
        ASSERT_TRUE(pin);
        pin->SetState(c.state);
        ComPtr<IMFSample> sample = c.nullSample ? nullptr : MakeSample();
        EXPECT_HR(c.eventStatus, pin->AddSample(Ref(sample), nullptr));
        EXPECT_TRUE(Events().empty());
        // A pin without a queue has nothing to flush and nothing to hand out.
        EXPECT_HR(S_OK, pin->Flush());
    }
}

TEST_F(PinTest, GetOutputSampleStampsAndMarksTheFirstSampleAfterAChange) {
    ComPtr<COutPin> pin = RunningOutputPin(0);
    ASSERT_TRUE(pin);
    ComPtr<IMFSample> stamped = MakeSample(1234), unstamped = MakeSample(), third = MakeSample(99);
    // A one-shot flag: the first sample comes out with the discontinuity attribute and the two
    // after it without.
    pin->SetDiscontinuity(TRUE);
    for (auto* s : {stamped.Get(), unstamped.Get(), third.Get()}) ASSERT_HR(S_OK, pin->AddSample(Ref(s), nullptr));

    // Taken after the samples were queued. A stamp at or after this time therefore shows that it
    // was made when the sample was handed out; a stamp made in AddSample would normally be
    // earlier.
    const MFTIME before = MFGetSystemTime();
    IMFSample* expected[] = {stamped.Get(), unstamped.Get(), third.Get()};
    for (int i = 0; i < 3; ++i) {
        // The status starts at 55 so that the 0 checked below must have been written by the call.
        MFT_OUTPUT_DATA_BUFFER buffer{0, nullptr, 55, nullptr};
        ASSERT_HR(S_OK, pin->GetOutputSample(0, &buffer, nullptr));
        ComPtr<IMFSample> out;
        // GetOutputSample passes a reference to the caller in the buffer. Attach takes it over, so
        // it is released at the end of the pass.
        out.Attach(buffer.pSample);
        EXPECT_EQ(expected[i], out.Get());
        EXPECT_EQ(0u, buffer.dwStatus);
        UINT32 discontinuity = 0;
        EXPECT_EQ(i == 0, SUCCEEDED(out->GetUINT32(MFSampleExtension_Discontinuity, &discontinuity))) << i;
        LONGLONG time = 0;
        ASSERT_HR(S_OK, out->GetSampleTime(&time));
        if (i == 1) {
            EXPECT_GE(time, before) << "stamped with the system time when handed out";
        } else {
            EXPECT_EQ(i == 0 ? 1234 : 99, time) << "a time stamp is kept";
        }
    }
    MFT_OUTPUT_DATA_BUFFER buffer{0, nullptr, 55, nullptr};
    // An empty queue is reported as needing more input. The status is still reset to 0 and no
    // sample is set, so a caller sees no stale values.
    EXPECT_HR(MF_E_TRANSFORM_NEED_MORE_INPUT, pin->GetOutputSample(0, &buffer, nullptr));
    EXPECT_EQ(nullptr, buffer.pSample);
    EXPECT_EQ(0u, buffer.dwStatus);

    pin->SetState(DeviceStreamState_Pause);
    // Set again because the call above cleared it; the paused pin answers S_OK without writing to
    // the buffer. S_OK alone thus does not promise a sample, and callers have to check pSample.
    buffer.dwStatus = 55;
    EXPECT_HR(S_OK, pin->GetOutputSample(0, &buffer, nullptr));
    EXPECT_EQ(55u, buffer.dwStatus) << "a pin that does not run leaves the buffer alone";

    ComPtr<COutPin> noQueue(NewNoThrow<COutPin>(1, Mft(), nullptr, MFSampleAllocatorUsage_DoesNotAllocate));
    noQueue->SetState(DeviceStreamState_Run);
    // The missing queue has a different code on this side: MF_E_INVALID_STREAM_STATE, where
    // AddSample reports MF_E_NOT_INITIALIZED.
    EXPECT_HR(MF_E_INVALID_STREAM_STATE, noQueue->GetOutputSample(0, &buffer, nullptr));
}

TEST_F(PinTest, ChangeMediaTypeFlushesAndTakesTypeAndState) {
    ComPtr<COutPin> pin = RunningOutputPin(0);
    ASSERT_TRUE(pin);
    ComPtr<IMFSample> sample = MakeSample();
    // The count before queueing. Coming back to it after the change proves that the flush released
    // the queue's reference and did not just forget the sample.
    const ULONG before = RefCount(sample.Get());
    ASSERT_HR(S_OK, pin->AddSample(Ref(sample), nullptr));
    ComPtr<IMFMediaType> next = MakeVideoType(Nv12(640, 480, 30));
    EXPECT_HR(S_OK, pin->ChangeMediaType(nullptr, next.Get(), DeviceStreamState_Pause));
    // Compares pointers, so the pin must hold this very object; an older type with equal contents
    // would not pass.
    EXPECT_EQ(next.Get(), pin->GetCurrentMediaType().Get());
    EXPECT_EQ(DeviceStreamState_Pause, pin->GetState());
    EXPECT_EQ(0u, pin->GetQueuedSampleCount());
    EXPECT_EQ(before, RefCount(sample.Get()));

    ComPtr<COutPin> noQueue(NewNoThrow<COutPin>(1, Mft(), nullptr, MFSampleAllocatorUsage_DoesNotAllocate));
    // Without a queue the change fails before anything is taken over: the requested Run is not
    // applied and no current type is set.
    EXPECT_HR(E_UNEXPECTED, noQueue->ChangeMediaType(nullptr, next.Get(), DeviceStreamState_Run));
    EXPECT_EQ(DeviceStreamState_Disabled, noQueue->GetState());
    EXPECT_FALSE(noQueue->GetCurrentMediaType());
}

TEST_F(PinTest, OutputPinPropertiesReachTheSourceStreamThroughItsInputPin) {
    ComPtr<CInPin> input = BoundInputPin(4, {Nv12(640, 480, 30)});
    ASSERT_TRUE(input);
    // The output pin is given the input pin's control interface as its only route to the device. A
    // property call goes from output pin to input pin to source stream.
    ComPtr<IKsControl> inputControl;
    ASSERT_HR(S_OK, input->QueryInterface(IID_IKsControl, inputControl.ReleaseAndGetVoidAddressOf()));
    ComPtr<COutPin> output(NewNoThrow<COutPin>(0, Mft(), inputControl.Get(), MFSampleAllocatorUsage_DoesNotAllocate));
    // The prepared answer is S_FALSE with three bytes. Using S_FALSE shows that the status travels
    // back unchanged; S_OK could also come from a pin that answered by itself.
    source->SetKsAnswer({S_FALSE, {1, 2, 3}, 3});
    KSPROPERTY property{};
    property.Set = PROPSETID_VIDCAP_VIDEOPROCAMP;
    property.Id = 7;
    BYTE data[8] = {};
    ULONG returned = 0;
    EXPECT_HR(S_FALSE, static_cast<IKsControl*>(output.Get())->KsProperty(&property, sizeof(property), data,
                                                                          sizeof(data), &returned));
    EXPECT_EQ(3u, returned);
    // The second of the bytes 1, 2, 3, so the data landed in the caller's own buffer.
    EXPECT_EQ(2, data[1]);
    const std::vector<dmfttest::KsCall> calls = source->KsCalls();
    ASSERT_EQ(1u, calls.size());
    // The target is the source stream's ID, 4, and not the output pin's 0: the input pin puts its
    // own stream ID into the call.
    EXPECT_EQ(4u, calls[0].target);
    // The request arrives as the same pointer, so neither pin copies or rewrites the property on
    // the way.
    EXPECT_EQ(static_cast<const void*>(&property), calls[0].request);
}

}  // namespace
}  // namespace coretest
