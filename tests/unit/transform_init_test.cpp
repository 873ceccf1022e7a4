// Building the transform's streams from the device source: stream layouts, the output streams'
// attributes, and initialization failures.
#include "unit/transform_fixture.h"

namespace dmfttest {
namespace {

// {C3A1F5D2-7E4B-4A9C-B8D6-1F2E3A4B5C6D}
constexpr GUID kPluginClsid = {0xc3a1f5d2, 0x7e4b, 0x4a9c, {0xb8, 0xd6, 0x1f, 0x2e, 0x3a, 0x4b, 0x5c, 0x6d}};

// Asks typeAt for index 0, 1, 2 and so on and collects the subtypes in that order, until
// MF_E_NO_MORE_TYPES marks the end of the list. Any other failure is recorded against the running
// test and also ends the list, so the caller gets a shorter vector rather than a loop that never
// stops.
std::vector<GUID> Subtypes(const std::function<HRESULT(DWORD, IMFMediaType**)>& typeAt) {
    std::vector<GUID> subtypes;
    for (DWORD i = 0;; ++i) {
        ComPtr<IMFMediaType> type;
        const HRESULT hr = typeAt(i, type.GetAddressOf());
        if (hr == MF_E_NO_MORE_TYPES) break;
        EXPECT_HR(S_OK, hr);
        GUID subtype = GUID_NULL;
        // The index limit keeps a typeAt that never reports the end from looping forever. Entries
        // 0 to 16 are kept and the one at 17 is dropped, so at most 17 subtypes come back.
        if (FAILED(hr) || FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) || i > 16) break;
        subtypes.push_back(subtype);
    }
    return subtypes;
}

// One source layout and the streams the transform must build from it. The length of feeds is also
// the expected number of outputs: {7, 8} means two outputs, output 0 fed by input 7 and output 1
// by input 8.
struct LayoutCase {
    const char* name;
    std::vector<StreamSpec> streams;
    std::vector<DWORD> sourceInputs;  // the source's own input streams
    std::vector<DWORD> inputs;        // expected input streams, in order
    std::vector<DWORD> feeds;         // for output stream i, the input stream that feeds it
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LayoutCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class TransformLayoutTest : public TransformTest, public ::testing::WithParamInterface<LayoutCase> {};

// Checks counts and ids first, then the types of each input against the layout, then each output
// against its input. Each step relies on the one before, since the outputs are only compared with
// inputs that have been checked themselves.
TEST_P(TransformLayoutTest, MirrorsSourceStreamsAndOffersTheirTypesWithoutYuy2) {
    const LayoutCase& c = GetParam();
    // Where the source has an input stream of its own, its id is 100, which no expected list
    // contains. A transform that mirrored the source's inputs instead of its outputs would
    // therefore fail on the count or the ids.
    ASSERT_NO_FATAL_FAILURE(Start(c.streams, [&](FakeDeviceSource& s) { s.SetInputStreamIds(c.sourceInputs); }));

    DWORD inputCount = 0, outputCount = 0;
    ASSERT_HR(S_OK, T()->GetStreamCount(&inputCount, &outputCount));
    // Both counts are asserted, not just expected, because c.feeds is indexed up to outputCount
    // further down.
    ASSERT_EQ(c.inputs.size(), inputCount);
    ASSERT_EQ(c.feeds.size(), outputCount);
    std::vector<DWORD> inputIds(inputCount), outputIds(outputCount);
    // An empty vector's data() may or may not be null, so a count of zero passes null explicitly.
    // NoStreams does this for both lists, and StreamWithoutTypes for the outputs.
    EXPECT_HR(S_OK, T()->GetStreamIDs(inputCount, inputCount ? inputIds.data() : nullptr, outputCount,
                                      outputCount ? outputIds.data() : nullptr));
    EXPECT_EQ(c.inputs, inputIds);
    // Outputs are numbered from 0 without gaps, whatever the ids of the inputs that feed them.
    for (DWORD i = 0; i < outputCount; ++i) EXPECT_EQ(i, outputIds[i]);

    // Each input offers its source stream's types, YUY2 left out, in the source's order.
    for (const StreamSpec& stream : c.streams) {
        SCOPED_TRACE(stream.id);
        std::vector<GUID> expected;
        for (const TypeSpec& type : stream.types) {
            if (!IsEqualGUID(type.subtype, MFVideoFormat_YUY2)) expected.push_back(type.subtype);
        }
        // For a stream that has only YUY2 types, or none, expected is empty, so the very first
        // index has to answer MF_E_NO_MORE_TYPES.
        EXPECT_EQ(expected, Subtypes([&](DWORD i, IMFMediaType** t) {
                      return T()->GetInputAvailableType(stream.id, i, t);
                  }));
    }

    // Each output is fed by its input and offers copies of exactly that input's types.
    ComPtr<IMFSampleAllocatorControl> control =
        pipeline->Query<IMFSampleAllocatorControl>(IID_IMFSampleAllocatorControl);
    for (DWORD out = 0; out < outputCount; ++out) {
        SCOPED_TRACE(out);
        // No layout uses this id, so a call that succeeds without writing the feeding input is
        // caught by the comparison below.
        DWORD feed = 0xEEEE;
        MFSampleAllocatorUsage usage{};
        EXPECT_HR(S_OK, control->GetAllocatorUsage(out, &feed, &usage));
        EXPECT_EQ(c.feeds[out], feed);
        // Walks both type lists in step. The output must give the same result as its input at each
        // index, including the one that ends the list, so an output with one type too many or too
        // few fails here.
        for (DWORD i = 0;; ++i) {
            ComPtr<IMFMediaType> input, output;
            const HRESULT hr = T()->GetInputAvailableType(feed, i, input.GetAddressOf());
            EXPECT_HR(hr, T()->GetOutputAvailableType(out, i, output.GetAddressOf()));
            if (FAILED(hr)) break;
            EXPECT_TRUE(SameItems(input.Get(), output.Get())) << "type " << i;
        }
    }
}

// Each stream becomes an input, but custom streams, streams with only YUY2 and streams without
// types get no output. In CustomAndYuy2OnlyStreamsGetNoOutput the inputs are 0, 1 and 2 while
// feeds is just {0}.
INSTANTIATE_TEST_SUITE_P(
    Layouts, TransformLayoutTest,
    ::testing::Values(
        LayoutCase{"Streams5And9",
                   {{5, kCategoryPreview, {Nv12(640, 480, 30), Mjpg(1280, 720, 30)}},
                    {9, kCategoryCapture, {Nv12(1920, 1080, 30)}}},
                   {100},
                   {5, 9},
                   {5, 9}},
        LayoutCase{"CustomAndYuy2OnlyStreamsGetNoOutput",
                   {{0, kCategoryPreview, {Nv12(640, 480, 30)}},
                    {1, kCategoryCapture, {Yuy2(640, 480, 30), Yuy2(1280, 720, 30)}},
                    {2, kCategoryCustom, {Mjpg(640, 480, 30)}}},
                   {100},
                   {0, 1, 2},
                   {0}},
        LayoutCase{"Yuy2BetweenOtherTypes",
                   {{3, kCategoryPreview, {Nv12(640, 480, 30), Yuy2(640, 480, 30), Mjpg(640, 480, 30)}}},
                   {100},
                   {3},
                   {3}},
        LayoutCase{"OutputsNumberedPastCustomStreams",
                   {{4, kCategoryCustom, {Nv12(640, 480, 30)}},
                    {7, kCategoryPreview, {Mjpg(640, 480, 30)}},
                    {8, kCategoryCapture, {Nv12(320, 240, 30)}}},
                   {100},
                   {4, 7, 8},
                   {7, 8}},
        LayoutCase{"StreamWithoutTypes", {{6, kCategoryPreview, {}}}, {100}, {6}, {}},
        LayoutCase{"NoStreams", {}, {}, {}, {}}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// The first stream sets the optional attributes and the second leaves them out, so both the copied
// values and the behaviour for absent ones are covered.
TEST_F(TransformTest, OutputStreamsCarryTheSourceStreamAttributes) {
    ASSERT_NO_FATAL_FAILURE(Start({
        {2, kCategoryPreview, {Nv12(640, 480, 30)}, 7, 1, kPluginClsid},
        {3, kCategoryCapture, {Nv12(640, 480, 30)}},
    }));
    // An empty optional means the attribute must be missing on the output. The stream id has no
    // such case: a source stream without one still yields the attribute, with value 0.
    struct Expected {
        DWORD output;
        GUID category;
        UINT32 streamId;
        std::optional<UINT32> frameSourceTypes;
        std::optional<GUID> plugin;
    };
    ComPtr<IKsControl> transformControl = pipeline->Query<IKsControl>(IID_IKsControl);
    ComPtr<IUnknown> transformIdentity = pipeline->Query<IUnknown>(IID_IUnknown);
    for (const Expected& e : {Expected{0, kCategoryPreview, 7, 1, kPluginClsid},
                              Expected{1, kCategoryCapture, 0, std::nullopt, std::nullopt}}) {
        SCOPED_TRACE(e.output);
        ComPtr<IMFAttributes> attributes;
        ASSERT_HR(S_OK, T()->GetOutputStreamAttributes(e.output, attributes.GetAddressOf()));
        GUID category = GUID_NULL;
        EXPECT_HR(S_OK, attributes->GetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, &category));
        EXPECT_TRUE(IsEqualGUID(e.category, category));
        UINT32 value = 0xEEEE;
        EXPECT_HR(S_OK, attributes->GetUINT32(MF_DEVICESTREAM_STREAM_ID, &value));
        EXPECT_EQ(e.streamId, value);
        // Reset so that the stream id read just before cannot pass for this attribute's value.
        value = 0xEEEE;
        EXPECT_HR(e.frameSourceTypes ? S_OK : MF_E_ATTRIBUTENOTFOUND,
                  attributes->GetUINT32(MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES, &value));
        if (e.frameSourceTypes) {
            EXPECT_EQ(*e.frameSourceTypes, value);
        }
        EXPECT_EQ(std::wstring(L"NOrvale_CameraExtensionMftFilter"),
                  StringItem(attributes.Get(), MFT_ENUM_HARDWARE_URL_Attribute));
        for (const GUID* key : {&MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE, &MF_TRANSFORM_ASYNC}) {
            value = 0;
            EXPECT_HR(S_OK, attributes->GetUINT32(*key, &value));
            EXPECT_EQ(1u, value);
        }

        GUID plugin = GUID_NULL;
        ComPtr<IKsControl> connection;
        // Both results are kept and judged below, because whether success or
        // MF_E_ATTRIBUTENOTFOUND is right depends on whether the stream names a plug-in.
        const HRESULT pluginHr = attributes->GetGUID(MF_DEVICESTREAM_EXTENSION_PLUGIN_CLSID, &plugin);
        const HRESULT connectionHr = attributes->GetUnknown(MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT,
                                                            IID_IKsControl, connection.ReleaseAndGetVoidAddressOf());
        if (e.plugin) {
            EXPECT_HR(S_OK, pluginHr);
            EXPECT_TRUE(IsEqualGUID(*e.plugin, plugin));
            // The plug-in's connection point is the transform's own camera control.
            ASSERT_HR(S_OK, connectionHr);
            EXPECT_EQ(transformControl.Get(), connection.Get());
            ComPtr<IUnknown> identity;
            // COM requires an object to return the same pointer for each query of IUnknown, so
            // equal pointers prove that the connection point and the transform are one object, not
            // a wrapper and its target.
            connection->QueryInterface(IID_IUnknown, identity.ReleaseAndGetVoidAddressOf());
            EXPECT_EQ(transformIdentity.Get(), identity.Get());
        } else {
            EXPECT_HR(MF_E_ATTRIBUTENOTFOUND, pluginHr);
            EXPECT_HR(MF_E_ATTRIBUTENOTFOUND, connectionHr);
        }
    }

    // Shutdown takes the connection point away again (it would keep the transform alive).
    transformControl = nullptr;
    transformIdentity = nullptr;
    EXPECT_HR(S_OK, pipeline->Shutdown());
    ComPtr<IMFAttributes> attributes;
    ASSERT_HR(S_OK, T()->GetOutputStreamAttributes(0, attributes.GetAddressOf()));
    // GetItem asks for the entry itself, not for an interface on it, so the result depends only on
    // whether the key is still in the store.
    PROPVARIANT item;
    PropVariantInit(&item);
    EXPECT_HR(MF_E_ATTRIBUTENOTFOUND, attributes->GetItem(MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT, &item));
    PropVariantClear(&item);
}

TEST_F(TransformTest, InitializationAcceptsASymbolicLink) {
    ASSERT_NO_FATAL_FAILURE(
        Start(TwoStreamLayout(), nullptr, L"\\\\?\\usb#vid_1234&pid_5678&mi_00#7&1a2b3c4d&0&0000#{e5323777-f976-4f5b-9b55-b94699c46e44}\\global"));
    // The extra parentheses keep the preprocessor from splitting the braced list into macro
    // arguments at its comma.
    EXPECT_EQ((std::vector<DWORD>{5, 9}), StreamIds(true));
}

// The error injected into the source's calls. It differs from the codes the transform is expected
// to produce in the other cases, so seeing it come back shows that the source's own result was
// passed on.
constexpr HRESULT kSourceFailure = static_cast<HRESULT>(0x8007001F);  // HRESULT_FROM_WIN32(ERROR_GEN_FAILURE)

// One way for initialization to fail. A null configure leaves the source answering normally, so
// the failure then comes from the streams themselves or from the initialize call.
struct FailureCase {
    const char* name;
    std::vector<StreamSpec> streams;
    std::function<void(FakeDeviceSource&)> configure;
    std::function<HRESULT(Pipeline&, FakeDeviceSource*)> initialize;  // null: the pipeline's usual call
    HRESULT expected;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class TransformInitFailureTest : public TransformTest, public ::testing::WithParamInterface<FailureCase> {};

// The source and the pipeline are set up step by step here, because initialization is the call
// under test and its failure is the expected result.
TEST_P(TransformInitFailureTest, FailsAndLeavesNoStreamsAndNoSource) {
    const FailureCase& c = GetParam();
    source = FakeDeviceSource::Make(c.streams);
    ASSERT_TRUE(source);
    if (c.configure) c.configure(*source);
    pipeline = std::make_unique<Pipeline>();
    ASSERT_HR(S_OK, pipeline->Create());
    // A raw pointer that adds no reference, which matters for the count at the end of the test.
    IUnknown* device = static_cast<IMFDeviceTransform*>(source.Get());
    EXPECT_HR(c.expected, c.initialize ? c.initialize(*pipeline, source.Get()) : pipeline->Initialize(device));

    // Starting from nonzero values shows that the zeros below were written by the call.
    DWORD inputs = 0xEE, outputs = 0xEE;
    EXPECT_HR(S_OK, T()->GetStreamCount(&inputs, &outputs));
    EXPECT_EQ(0u, inputs);
    EXPECT_EQ(0u, outputs);
    ComPtr<IMFAttributes> attributes;
    EXPECT_HR(E_INVALIDARG, T()->GetOutputStreamAttributes(0, attributes.GetAddressOf()));
    // In StreamWithoutCategory and StreamAttributesFail stream 5 is sound and only stream 9 fails,
    // so an input 5 that still answered would be left over from a half-finished build.
    EXPECT_HR(E_INVALIDARG, T()->GetInputStreamAttributes(5, attributes.GetAddressOf()));
    // Neither the source nor its camera control is kept.
    KSPROPERTY property{};
    ULONG returned = 0;
    // E_NOTIMPL is also the answer of a transform that was never initialized. The check on the
    // recorded calls then shows that the request did not reach the source.
    EXPECT_HR(E_NOTIMPL, pipeline->Query<IKsControl>(IID_IKsControl)->KsProperty(&property, sizeof(property),
                                                                                  nullptr, 0, &returned));
    EXPECT_TRUE(source->KsCalls().empty());
    // The one reference left is the fixture's own in source. A higher count would mean the failed
    // attempt still holds the device.
    EXPECT_EQ(1u, RefCount(device));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, TransformInitFailureTest,
    ::testing::Values(
        FailureCase{"StreamWithoutCategory",
                    {{5, kCategoryPreview, {Nv12(640, 480, 30)}}, {9, std::nullopt, {Nv12(640, 480, 30)}}},
                    nullptr, nullptr, MF_E_ATTRIBUTENOTFOUND},
        FailureCase{"TypeWithoutSubtype",
                    {{5, kCategoryPreview, {Nv12(640, 480, 30), TypeSpec{MFVideoFormat_NV12, 320, 240, 30, false}}}},
                    nullptr, nullptr, MF_E_ATTRIBUTENOTFOUND},
        FailureCase{"StreamCountFails", TwoStreamLayout(), [](FakeDeviceSource& s) { s.FailGetStreamCount(kSourceFailure); },
                    nullptr, kSourceFailure},
        FailureCase{"StreamIdsFail", TwoStreamLayout(), [](FakeDeviceSource& s) { s.FailGetStreamIDs(kSourceFailure); },
                    nullptr, kSourceFailure},
        FailureCase{"StreamAttributesFail", TwoStreamLayout(),
                    [](FakeDeviceSource& s) { s.FailGetOutputStreamAttributes(9, kSourceFailure); }, nullptr,
                    kSourceFailure},
        FailureCase{"NullAttributes", TwoStreamLayout(), nullptr,
                    [](Pipeline& p, FakeDeviceSource*) { return p.Transform()->InitializeTransform(nullptr); },
                    E_INVALIDARG},
        FailureCase{"NoConnectedSource", TwoStreamLayout(), nullptr,
                    [](Pipeline& p, FakeDeviceSource*) {
                        ComPtr<IMFAttributes> attributes;
                        MFCreateAttributes(attributes.GetAddressOf(), 1);
                        return p.Transform()->InitializeTransform(attributes.Get());
                    },
                    MF_E_ATTRIBUTENOTFOUND},
        // What the source says is checked before it is trusted: one identifier for two streams,
        // or more streams than any camera has, is refused before anything is built for it.
        FailureCase{"DuplicateStreamIds",
                    {{5, kCategoryPreview, {Nv12(640, 480, 30)}}, {5, kCategoryCapture, {Nv12(1280, 720, 30)}}},
                    nullptr, nullptr, MF_E_INVALIDSTREAMNUMBER},
        FailureCase{"HugeOutputCount", TwoStreamLayout(),
                    [](FakeDeviceSource& s) { s.ReportStreamCounts(std::make_pair(DWORD{1}, DWORD{0x40000000})); },
                    nullptr, MF_E_INVALIDSTREAMNUMBER},
        FailureCase{"HugeInputCount", TwoStreamLayout(),
                    [](FakeDeviceSource& s) { s.ReportStreamCounts(std::make_pair(DWORD{0x40000000}, DWORD{2})); },
                    nullptr, MF_E_INVALIDSTREAMNUMBER},
        // A type list that ends in a failure is no shorter list: the stream would lose types.
        FailureCase{"TypeEnumerationFails", TwoStreamLayout(),
                    [](FakeDeviceSource& s) { s.FailGetOutputAvailableType(5, 1, E_FAIL); }, nullptr, E_FAIL},
        FailureCase{"SourceIsNoDeviceTransform", TwoStreamLayout(), nullptr,
                    [](Pipeline& p, FakeDeviceSource* s) {
                        // A stream's attribute store answers IKsControl but not IMFDeviceTransform.
                        return p.Initialize(s->StreamAttributes(5).Get());
                    },
                    E_NOINTERFACE}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Shutdown ends the transform's life whatever it was: an initialization after it builds nothing.
TEST_F(TransformTest, InitializationAfterShutdownIsRefused) {
    source = FakeDeviceSource::Make(TwoStreamLayout());
    ASSERT_TRUE(source);
    pipeline = std::make_unique<Pipeline>();
    ASSERT_HR(S_OK, pipeline->Create());
    ASSERT_HR(S_OK, pipeline->Shutdown());
    EXPECT_HR(MF_E_SHUTDOWN, pipeline->Initialize(static_cast<IMFDeviceTransform*>(source.Get())));
    EXPECT_TRUE(StreamIds(true).empty());
    EXPECT_TRUE(StreamIds(false).empty());
}

// A failed initialization puts the transform back where it was created: a retry on a source that
// now answers builds the same streams as a first attempt would, and they stream.
TEST_F(TransformTest, RetryAfterAFailedInitializationStartsAfresh) {
    struct Case {
        const char* name;
        // Takes the result to inject, so the same function switches the failure on with
        // kSourceFailure and off again with S_OK.
        std::function<void(FakeDeviceSource&, HRESULT)> fail;
    };
    const Case cases[] = {
        {"before any pin", [](FakeDeviceSource& s, HRESULT hr) { s.FailGetStreamIDs(hr); }},
        {"after two of three pins", [](FakeDeviceSource& s, HRESULT hr) { s.FailGetOutputStreamAttributes(9, hr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stream 7 is custom and gets no output, so a correct retry has inputs 5, 7 and 9 but only
        // outputs 0 and 1, with output 1 fed by input 9. Pins surviving the failed attempt would
        // show up as extra ids.
        source = FakeDeviceSource::Make({{5, kCategoryPreview, {Nv12(640, 480, 30)}},
                                         {7, kCategoryCustom, {Nv12(320, 240, 30)}},
                                         {9, kCategoryCapture, {Nv12(1920, 1080, 30)}}});
        ASSERT_TRUE(source);
        pipeline = std::make_unique<Pipeline>();
        ASSERT_HR(S_OK, pipeline->Create());
        IUnknown* device = static_cast<IMFDeviceTransform*>(source.Get());
        c.fail(*source, kSourceFailure);
        ASSERT_HR(kSourceFailure, pipeline->Initialize(device));
        c.fail(*source, S_OK);

        ASSERT_HR(S_OK, pipeline->Initialize(device));
        EXPECT_EQ((std::vector<DWORD>{5, 7, 9}), StreamIds(true));
        EXPECT_EQ((std::vector<DWORD>{0, 1}), StreamIds(false));
        ASSERT_HR(S_OK, StartOutput(1, 0));
        ASSERT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING));
        // The sample has to come out as the same object that went in, which shows that the rebuilt
        // input 9 and output 1 are really connected.
        ComPtr<IMFSample> in = MakeSample(0), out;
        ASSERT_HR(S_OK, Deliver(9, in.Get()));
        EXPECT_HR(S_OK, Collect(1, &out));
        EXPECT_EQ(in.Get(), out.Get());
        // Each case needs a transform that has never been initialized, so this one is shut down
        // and released, and its source after it, before the loop builds the next pair.
        ASSERT_HR(S_OK, pipeline->Shutdown());
        pipeline.reset();
        source = nullptr;
    }
}

TEST_F(TransformTest, SecondInitializationIsRefusedAndChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(Start(TwoStreamLayout()));
    // Its only stream has id 1, which the first layout does not use, so any mixing of the two
    // sources would be visible in the ids.
    ComPtr<FakeDeviceSource> second = FakeDeviceSource::Make({{1, kCategoryPreview, {Nv12(640, 480, 30)}}});
    ASSERT_TRUE(second);
    EXPECT_HR(MF_E_INVALIDREQUEST, pipeline->Initialize(static_cast<IMFDeviceTransform*>(second.Get())));
    EXPECT_EQ((std::vector<DWORD>{5, 9}), StreamIds(true));
    EXPECT_EQ((std::vector<DWORD>{0, 1}), StreamIds(false));
    // Only the test's own reference may remain, so the refused call must not have kept the second
    // source.
    EXPECT_EQ(1u, RefCount(static_cast<IMFDeviceTransform*>(second.Get())));
    // The first source's streams still work.
    EXPECT_HR(S_OK, StartOutput(1, 0));
}

}  // namespace
}  // namespace dmfttest
