// The transform object's identity, its IMFTransform face, attribute store, shutdown, real-time
// client and allocator control.
#include "unit/transform_fixture.h"

namespace dmfttest {
namespace {

int g_sentinel;
// A non-null start value for out pointers. A failing QueryInterface must overwrite it with null,
// and a call that leaves the pointer untouched would still show this address.
void* const kSentinel = &g_sentinel;

// Used both as the interface to start from and as the one to ask for, so the eight entries give 8
// x 8 = 64 queries. An entry added here is checked in both directions at once.
const IID* const kFaces[] = {
    &IID_IMFDeviceTransform, &IID_IUnknown,     &IID_IMFMediaEventGenerator, &IID_IMFShutdown,
    &IID_IMFTransform,       &IID_IKsControl,   &IID_IMFRealTimeClientEx,    &IID_IMFSampleAllocatorControl,
};

// Checks the COM rules for one object with several interfaces: each face reaches each other face,
// and asking for IUnknown gives one pointer whichever face is asked. A face with its own,
// incomplete QueryInterface fails in the inner loops even if the primary interface answers
// correctly.
TEST_F(TransformTest, EveryFaceAnswersTheSameInterfaceMap) {
    ComPtr<IUnknown> identity;
    ASSERT_HR(S_OK, CreateTransform(IID_IUnknown, identity.ReleaseAndGetVoidAddressOf()));
    const IID* const unsupported[] = {&IID_IMFAttributes, &IID_IClassFactory, &IID_IMFMediaEventQueue,
                                      &IID_IMFMediaType};
    for (const IID* faceId : kFaces) {
        ComPtr<IUnknown> face;
        ASSERT_HR(S_OK, identity->QueryInterface(*faceId, face.ReleaseAndGetVoidAddressOf()));
        for (const IID* iid : kFaces) {
            ComPtr<IUnknown> other;
            EXPECT_HR(S_OK, face->QueryInterface(*iid, other.ReleaseAndGetVoidAddressOf()));
            EXPECT_TRUE(other);
        }
        ComPtr<IUnknown> unknown;
        EXPECT_HR(S_OK, face->QueryInterface(IID_IUnknown, unknown.ReleaseAndGetVoidAddressOf()));
        // COM defines object identity by the IUnknown pointer alone. Pointers to the other
        // interfaces may differ within one object, so they are checked only for being non-null.
        EXPECT_EQ(identity.Get(), unknown.Get());
        for (const IID* iid : unsupported) {
            void* object = kSentinel;
            EXPECT_HR(E_NOINTERFACE, face->QueryInterface(*iid, &object));
            EXPECT_EQ(nullptr, object);
        }
        // IUnknown is a supported id, so the null out pointer is the only thing left to fail on.
        EXPECT_HR(E_POINTER, face->QueryInterface(IID_IUnknown, nullptr));
    }
    // Every reference handed out above was released again.
    EXPECT_EQ(1u, RefCount(identity.Get()));
}

// Splits IMFTransform in two: the methods in the table answer E_NOTIMPL, and the queries further
// down must agree with the device-transform interface of the same object.
TEST_F(TransformTest, TransformFaceForwardsQueriesAndLeavesTheRestUnimplemented) {
    ASSERT_NO_FATAL_FAILURE(Start(TwoStreamLayout()));
    ComPtr<IMFTransform> mft = pipeline->Query<IMFTransform>(IID_IMFTransform);
    ASSERT_TRUE(mft);
    ComPtr<IMFMediaType> type = OutputType(0, 0);
    DWORD a = 0, b = 0, c = 0, d = 0;
    MFT_INPUT_STREAM_INFO inputInfo{};
    MFT_OUTPUT_STREAM_INFO outputInfo{};
    IMFMediaType* current = nullptr;
    MFT_OUTPUT_DATA_BUFFER buffer{0, nullptr, 0, nullptr};
    // The lambdas capture by reference and run only in the loop below, so the locals above must
    // outlive it. Stream ids 5 and 0 exist in this layout and the type is one that output 0
    // offers, so E_NOTIMPL can't be mistaken for the rejection of an unknown stream.
    const std::pair<const char*, std::function<HRESULT()>> notImplemented[] = {
        {"GetStreamLimits", [&] { return mft->GetStreamLimits(&a, &b, &c, &d); }},
        {"GetInputStreamInfo", [&] { return mft->GetInputStreamInfo(5, &inputInfo); }},
        {"GetOutputStreamInfo", [&] { return mft->GetOutputStreamInfo(0, &outputInfo); }},
        {"DeleteInputStream", [&] { return mft->DeleteInputStream(5); }},
        {"AddInputStreams", [&] { return mft->AddInputStreams(1, &a); }},
        {"SetInputType", [&] { return mft->SetInputType(5, type.Get(), 0); }},
        {"SetOutputType", [&] { return mft->SetOutputType(0, type.Get(), 0); }},
        {"GetInputCurrentType", [&] { return mft->GetInputCurrentType(5, &current); }},
        {"GetInputStatus", [&] { return mft->GetInputStatus(5, &a); }},
        {"GetOutputStatus", [&] { return mft->GetOutputStatus(&a); }},
        {"SetOutputBounds", [&] { return mft->SetOutputBounds(0, 1); }},
        {"ProcessMessage", [&] { return mft->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0); }},
        {"ProcessInput", [&] { return mft->ProcessInput(5, nullptr, 0); }},
        {"ProcessOutput", [&] { return mft->ProcessOutput(0, 1, &buffer, &a); }},
    };
    for (const auto& [name, call] : notImplemented) {
        SCOPED_TRACE(name);
        EXPECT_HR(E_NOTIMPL, call());
    }
    // ProcessEvent stands apart from the table because it succeeds, even with a null event.
    EXPECT_HR(S_OK, mft->ProcessEvent(5, nullptr));

    // The queries answer exactly as on the device-transform face.
    DWORD inputs = 0, outputs = 0;
    EXPECT_HR(S_OK, mft->GetStreamCount(&inputs, &outputs));
    EXPECT_EQ(2u, inputs);
    EXPECT_EQ(2u, outputs);
    DWORD inputIds[2] = {}, outputIds[2] = {};
    EXPECT_HR(S_OK, mft->GetStreamIDs(2, inputIds, 2, outputIds));
    // Input ids are 5 and 9, not 0 and 1, so code that mixes up an input's id with its position
    // shows up here. For outputs the id and the position are equal.
    EXPECT_EQ((std::vector<DWORD>{5, 9}), std::vector<DWORD>(inputIds, inputIds + 2));
    EXPECT_EQ((std::vector<DWORD>{0, 1}), std::vector<DWORD>(outputIds, outputIds + 2));
    ComPtr<IMFMediaType> fromFace;
    EXPECT_HR(S_OK, mft->GetOutputAvailableType(0, 1, fromFace.GetAddressOf()));
    EXPECT_TRUE(SameItems(fromFace.Get(), OutputType(0, 1).Get()));
    ComPtr<IMFMediaType> inputFromFace, inputFromPrimary;
    EXPECT_HR(S_OK, mft->GetInputAvailableType(9, 1, inputFromFace.GetAddressOf()));
    EXPECT_HR(S_OK, T()->GetInputAvailableType(9, 1, inputFromPrimary.GetAddressOf()));
    // Types are compared by their items, since two calls may hand out separate objects with equal
    // content. The attribute stores further down are compared by pointer, because there both faces
    // must return the same store.
    EXPECT_TRUE(SameItems(inputFromFace.Get(), inputFromPrimary.Get()));
    // Start leaves the outputs without a type; one is set only by a successful state change, and
    // this test requests none.
    EXPECT_HR(MF_E_TRANSFORM_TYPE_NOT_SET, mft->GetOutputCurrentType(0, &current));
    // Index 2 lies past the end of output 1's list. The pointer still holds the type fetched
    // above, so it is released before reuse.
    EXPECT_HR(MF_E_NO_MORE_TYPES, mft->GetOutputAvailableType(1, 2, fromFace.ReleaseAndGetAddressOf()));
    ComPtr<IMFAttributes> faceAttributes, primaryAttributes;
    EXPECT_HR(S_OK, mft->GetOutputStreamAttributes(1, faceAttributes.GetAddressOf()));
    EXPECT_HR(S_OK, T()->GetOutputStreamAttributes(1, primaryAttributes.GetAddressOf()));
    EXPECT_EQ(primaryAttributes.Get(), faceAttributes.Get());
    EXPECT_HR(S_OK, mft->GetInputStreamAttributes(9, faceAttributes.ReleaseAndGetAddressOf()));
    EXPECT_HR(S_OK, T()->GetInputStreamAttributes(9, primaryAttributes.ReleaseAndGetAddressOf()));
    EXPECT_EQ(primaryAttributes.Get(), faceAttributes.Get());
}

// Creates the bare transform without Start, so the attributes have to be there before any source
// or stream is attached.
TEST_F(TransformTest, AttributeStoreHoldsTheFourTransformAttributesAndIsShared) {
    ComPtr<IMFTransform> mft;
    ASSERT_HR(S_OK, CreateTransform(IID_IMFTransform, mft.ReleaseAndGetVoidAddressOf()));
    EXPECT_HR(E_INVALIDARG, mft->GetAttributes(nullptr));
    ComPtr<IMFAttributes> attributes;
    ASSERT_HR(S_OK, mft->GetAttributes(attributes.GetAddressOf()));
    UINT32 count = 0;
    EXPECT_HR(S_OK, attributes->GetCount(&count));
    // Three UINT32 flags plus one string make four. The exact count makes this test fail when an
    // attribute is added or dropped without being listed here.
    EXPECT_EQ(4u, count);
    for (const GUID* key : {&MF_TRANSFORM_ASYNC, &MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE, &MF_SA_D3D_AWARE}) {
        UINT32 value = 0;
        EXPECT_HR(S_OK, attributes->GetUINT32(*key, &value));
        EXPECT_EQ(1u, value);
    }
    EXPECT_EQ(std::wstring(L"NorvaleDMFTFilter"), StringItem(attributes.Get(), MFT_ENUM_HARDWARE_URL_Attribute));

    // Writing through one pointer and reading through a second one shows shared storage. A
    // GetAttributes that returned a fresh copy would lose the 7.
    ASSERT_HR(S_OK, attributes->SetUINT32(kProbeKey, 7));
    ComPtr<IMFAttributes> again;
    ASSERT_HR(S_OK, mft->GetAttributes(again.GetAddressOf()));
    UINT32 probe = 0;
    EXPECT_HR(S_OK, again->GetUINT32(kProbeKey, &probe));
    EXPECT_EQ(7u, probe);
}

// After shutdown the event methods and a second Shutdown report MF_E_SHUTDOWN, while plain stream
// queries keep their answers.
TEST_F(TransformTest, ShutdownClosesTheEventQueueButStreamsStillAnswer) {
    ASSERT_NO_FATAL_FAILURE(Start(TwoStreamLayout()));
    ComPtr<IMFShutdown> shutdown = pipeline->Query<IMFShutdown>(IID_IMFShutdown);
    ComPtr<IMFMediaEventGenerator> events = pipeline->Query<IMFMediaEventGenerator>(IID_IMFMediaEventGenerator);
    ASSERT_TRUE(shutdown && events);

    MFSHUTDOWN_STATUS status = MFSHUTDOWN_COMPLETED;
    EXPECT_HR(E_INVALIDARG, shutdown->GetShutdownStatus(nullptr));
    // Before any shutdown there is no status to report, so a valid pointer gets
    // MF_E_INVALIDREQUEST. The null pointer above is rejected with a different code.
    EXPECT_HR(MF_E_INVALIDREQUEST, shutdown->GetShutdownStatus(&status));

    EXPECT_HR(S_OK, pipeline->Shutdown());
    EXPECT_HR(MF_E_SHUTDOWN, shutdown->Shutdown());
    // Set to the other value first, so that COMPLETED can only come from the call.
    status = MFSHUTDOWN_INITIATED;
    EXPECT_HR(S_OK, shutdown->GetShutdownStatus(&status));
    EXPECT_EQ(MFSHUTDOWN_COMPLETED, status);

    // The pipeline's blocked GetEvent was woken with the shutdown.
    pipeline->StopEvents();
    EXPECT_HR(MF_E_SHUTDOWN, pipeline->ReadResult());
    ComPtr<IMFMediaEvent> event;
    // With the no-wait flag, a queue wrongly left open would return another error at once rather
    // than block the test.
    EXPECT_HR(MF_E_SHUTDOWN, events->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.GetAddressOf()));
    EXPECT_HR(MF_E_SHUTDOWN, events->QueueEvent(MEUnknown, GUID_NULL, S_OK, nullptr));
    // The callback is null here and the result is null below, yet MF_E_SHUTDOWN is expected: the
    // shutdown state decides the answer, not the arguments.
    EXPECT_HR(MF_E_SHUTDOWN, events->BeginGetEvent(nullptr, nullptr));
    EXPECT_HR(MF_E_SHUTDOWN, events->EndGetEvent(nullptr, event.GetAddressOf()));

    DWORD inputs = 0, outputs = 0;
    EXPECT_HR(S_OK, T()->GetStreamCount(&inputs, &outputs));
    EXPECT_EQ(2u, inputs);
    EXPECT_EQ(2u, outputs);
}

TEST_F(TransformTest, RealTimeClientAcceptsWorkQueueSettingsWithoutRegisteringThreads) {
    ASSERT_NO_FATAL_FAILURE(Start(TwoStreamLayout()));
    ComPtr<IMFRealTimeClientEx> client = pipeline->Query<IMFRealTimeClientEx>(IID_IMFRealTimeClientEx);
    ASSERT_TRUE(client);
    // A value other than zero, so that a task index overwritten with zero or with a new
    // registration is noticed.
    DWORD taskIndex = 42;
    EXPECT_HR(S_OK, client->RegisterThreadsEx(&taskIndex, L"Capture", 1));
    EXPECT_EQ(42u, taskIndex);
    EXPECT_HR(S_OK, client->UnregisterThreads());
    EXPECT_HR(S_OK, client->SetWorkQueueEx(7, 1));
    // A state change after the queue settings shows that the handshake with the pipeline still
    // completes with them in place.
    EXPECT_HR(S_OK, StartOutput(0, 0));
}

// An allocator that only has to be recognised and held.
class FakeAllocator final : public IMFVideoSampleAllocator {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IMFVideoSampleAllocator)) return E_NOINTERFACE;
        *object = static_cast<IMFVideoSampleAllocator*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refCount_; }
    // Counts down without deleting, as the object is not on the heap. Any reference still held
    // when the test function returns would dangle.
    STDMETHODIMP_(ULONG) Release() override { return --refCount_; }  // lives on the test's stack
    STDMETHODIMP SetDirectXManager(IUnknown*) override { return E_NOTIMPL; }
    STDMETHODIMP UninitializeSampleAllocator() override { return E_NOTIMPL; }
    STDMETHODIMP InitializeSampleAllocator(DWORD, IMFMediaType*) override { return E_NOTIMPL; }
    STDMETHODIMP AllocateSample(IMFSample**) override { return E_NOTIMPL; }

private:
    // The initial one stands for the test itself, so a count of 2 means that one outside reference
    // is held and 1 means none.
    std::atomic<ULONG> refCount_{1};
};

TEST_F(TransformTest, AllocatorControlHoldsTheAllocatorAndReportsTheFeedingInput) {
    ASSERT_NO_FATAL_FAILURE(Start(TwoStreamLayout()));
    ComPtr<IMFSampleAllocatorControl> control =
        pipeline->Query<IMFSampleAllocatorControl>(IID_IMFSampleAllocatorControl);
    ASSERT_TRUE(control);
    FakeAllocator allocator;
    // A valid COM object that lacks the allocator interface. It separates the failed interface
    // query, E_NOINTERFACE, from the null argument, E_INVALIDARG.
    ComPtr<IMFAttributes> notAllocator;
    ASSERT_HR(S_OK, MFCreateAttributes(notAllocator.GetAddressOf(), 0));

    EXPECT_HR(E_INVALIDARG, control->SetDefaultAllocator(2, &allocator));
    EXPECT_HR(E_INVALIDARG, control->SetDefaultAllocator(0, nullptr));
    EXPECT_HR(E_NOINTERFACE, control->SetDefaultAllocator(0, notAllocator.Get()));
    // The rejected calls, the one with the real allocator and unknown output 2 included, must not
    // have kept a reference.
    EXPECT_EQ(1u, RefCount(&allocator));
    EXPECT_HR(S_OK, control->SetDefaultAllocator(1, &allocator));
    EXPECT_EQ(2u, RefCount(&allocator));

    struct Case {
        DWORD output;
        HRESULT expected;
        DWORD input;
    };
    // Output 0 is fed by input 5 and output 1 by input 9; output 2 doesn't exist. An unknown
    // output gives MF_E_INVALIDSTREAMNUMBER here but E_INVALIDARG in SetDefaultAllocator.
    for (const Case& c : {Case{0, S_OK, 5}, Case{1, S_OK, 9}, Case{2, MF_E_INVALIDSTREAMNUMBER, 0}}) {
        SCOPED_TRACE(c.output);
        // Both out values start with something other than the expected answer, so a call that
        // returns S_OK without filling them fails. DoesNotAllocate is expected for output 1 too,
        // although it was given an allocator above.
        DWORD input = 0xEEEE;
        MFSampleAllocatorUsage usage = MFSampleAllocatorUsage_UsesProvidedAllocator;
        EXPECT_HR(c.expected, control->GetAllocatorUsage(c.output, &input, &usage));
        if (SUCCEEDED(c.expected)) {
            EXPECT_EQ(MFSampleAllocatorUsage_DoesNotAllocate, usage);
            EXPECT_EQ(c.input, input);
        }
    }
    DWORD input = 0;
    MFSampleAllocatorUsage usage{};
    EXPECT_HR(E_INVALIDARG, control->GetAllocatorUsage(0, &input, nullptr));
    EXPECT_HR(E_INVALIDARG, control->GetAllocatorUsage(0, nullptr, &usage));

    // This interface pointer keeps the transform alive, so it goes before the pipeline. Only then
    // can the transform drop the allocator, which must happen while the stack object still exists.
    control = nullptr;
    pipeline.reset();
    EXPECT_EQ(1u, RefCount(&allocator));
}

}  // namespace
}  // namespace dmfttest
