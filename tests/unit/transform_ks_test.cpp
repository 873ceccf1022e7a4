// Camera control requests: the transform passes them to the device source unchanged; stream
// requests reach the source stream; the plug-in connection point is the same control.
#include "unit/transform_fixture.h"

#include <cstring>

namespace dmfttest {
namespace {

// {4E1B9C2A-6D3F-4A8B-9E5C-7F0A1B2C3D4E}
constexpr GUID kSomeSet = {0x4e1b9c2a, 0x6d3f, 0x4a8b, {0x9e, 0x5c, 0x7f, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e}};
// {9A8B7C6D-5E4F-4A3B-8C2D-1E0F9A8B7C6D}
constexpr GUID kPluginClsid = {0x9a8b7c6d, 0x5e4f, 0x4a3b, {0x8c, 0x2d, 0x1e, 0x0f, 0x9a, 0x8b, 0x7c, 0x6d}};

// Sends the same raw buffers through whichever of the three entry points kind names, so that one
// table of cases can cover them all. The casts are harmless to the layout, because KSPROPERTY,
// KSMETHOD and KSEVENT are all names for the same identifier structure.
HRESULT Send(IKsControl* control, KsKind kind, void* request, ULONG requestLength, void* data, ULONG dataLength,
             ULONG* returned) {
    switch (kind) {
        case KsKind::Property:
            return control->KsProperty(static_cast<PKSPROPERTY>(request), requestLength, data, dataLength, returned);
        case KsKind::Method:
            return control->KsMethod(static_cast<PKSMETHOD>(request), requestLength, data, dataLength, returned);
        case KsKind::Event:
            return control->KsEvent(static_cast<PKSEVENT>(request), requestLength, data, dataLength, returned);
    }
    // Reached only with a KsKind value that none of the cases names.
    return E_UNEXPECTED;
}

class KsTest : public TransformTest {
protected:
    // Stream 5 feeds output 0 and names a plug-in, which gives that output its connection point.
    // Stream 9 feeds output 1 and is the target of the stream requests.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Start({
            {5, kCategoryPreview, {Nv12(640, 480, 30)}, std::nullopt, std::nullopt, kPluginClsid},
            {9, kCategoryCapture, {Nv12(640, 480, 30)}},
        }));
        control = pipeline->Query<IKsControl>(IID_IKsControl);
        ASSERT_TRUE(control);
    }
    // The control is an interface of the transform and keeps it alive, so it has to go before the
    // base class tears the rest down.
    void TearDown() override {
        control = nullptr;
        TransformTest::TearDown();
    }

    // The control of a stream is reached through its attribute store, which answers IKsControl as
    // well. The result is empty if either step fails, so callers check it before use.
    ComPtr<IKsControl> StreamControl(bool output, DWORD streamId) {
        ComPtr<IMFAttributes> attributes;
        if (output) {
            EXPECT_HR(S_OK, T()->GetOutputStreamAttributes(streamId, attributes.GetAddressOf()));
        } else {
            EXPECT_HR(S_OK, T()->GetInputStreamAttributes(streamId, attributes.GetAddressOf()));
        }
        ComPtr<IKsControl> stream;
        if (attributes) attributes->QueryInterface(IID_IKsControl, stream.ReleaseAndGetVoidAddressOf());
        return stream;
    }

    ComPtr<IKsControl> control;
};

// The answer serves twice: the source is told to give it, and the test expects to get exactly that
// back from the transform.
struct PassCase {
    const char* name;
    KsKind kind;
    KsAnswer answer;
};

void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }

class KsPassThroughTest : public KsTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(KsPassThroughTest, RequestReachesTheSourceUnchangedAndItsAnswerComesBack) {
    const PassCase& c = GetParam();
    source->SetKsAnswer(c.answer);
    KSPROPERTY request{};
    request.Set = KSPROPERTYSETID_ExtendedCameraControl;
    request.Id = 8;
    request.Flags = KSPROPERTY_TYPE_GET;
    BYTE data[16] = {};
    // A value none of the answers uses, so the count must have been written even when the request
    // fails.
    ULONG returned = 0xEEEE;
    EXPECT_HR(c.answer.result, Send(control.Get(), c.kind, &request, sizeof(request), data, sizeof(data), &returned));
    EXPECT_EQ(c.answer.bytesReturned, returned);
    // Only as many bytes as the answer holds are compared. An answer without data compares two
    // empty vectors, which leaves the result and the byte count as its checks.
    EXPECT_EQ(c.answer.data, std::vector<BYTE>(data, data + c.answer.data.size()));

    const std::vector<KsCall> calls = source->KsCalls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(c.kind, calls[0].kind);
    EXPECT_EQ(kSourceLevel, calls[0].target);
    // Comparing addresses, not just contents, shows that the source gets the caller's own buffers.
    // A transform that copied the request and forwarded the copy would fail here.
    EXPECT_EQ(static_cast<const void*>(&request), calls[0].request);
    EXPECT_EQ(sizeof(request), calls[0].requestLength);
    EXPECT_EQ(0, std::memcmp(&request, calls[0].requestBytes.data(), sizeof(request)));
    EXPECT_EQ(static_cast<void*>(data), calls[0].data);
    EXPECT_EQ(sizeof(data), calls[0].dataLength);
    EXPECT_EQ(&returned, calls[0].bytesReturned);
}

const KsAnswer kFilled{S_OK, {1, 2, 3, 4, 5, 6, 7, 8}, 8};
// Fails but reports 64 bytes, more than the 16-byte buffer of the test. The count must survive the
// failure, since that is how a caller learns what size to ask for next time.
const KsAnswer kMoreData{static_cast<HRESULT>(0x800700EA), {}, 64};  // HRESULT_FROM_WIN32(ERROR_MORE_DATA)
const KsAnswer kNotFound{static_cast<HRESULT>(0x80070490), {}, 0};   // HRESULT_FROM_WIN32(ERROR_NOT_FOUND)

INSTANTIATE_TEST_SUITE_P(
    Requests, KsPassThroughTest,
    ::testing::Values(PassCase{"PropertyData", KsKind::Property, kFilled},
                      PassCase{"PropertyMoreData", KsKind::Property, kMoreData},
                      PassCase{"PropertyNotFound", KsKind::Property, kNotFound},
                      PassCase{"MethodData", KsKind::Method, kFilled},
                      PassCase{"MethodNotFound", KsKind::Method, kNotFound},
                      PassCase{"EventData", KsKind::Event, kFilled},
                      PassCase{"EventNotFound", KsKind::Event, kNotFound}),
    [](const ::testing::TestParamInfo<PassCase>& info) { return std::string(info.param.name); });

// The property call refuses a null request or a null byte count itself, before the source sees
// anything. Methods and events have no such check, so the source's own answer comes back and the
// nulls arrive as they were.
TEST_F(KsTest, PropertyNeedsRequestAndBytesReturnedButMethodAndEventPassNullsOn) {
    KSPROPERTY request{};
    ULONG returned = 0;
    EXPECT_HR(E_INVALIDARG, control->KsProperty(nullptr, sizeof(request), nullptr, 0, &returned));
    EXPECT_HR(E_INVALIDARG, control->KsProperty(&request, sizeof(request), nullptr, 0, nullptr));
    EXPECT_TRUE(source->KsCalls().empty());

    source->SetKsAnswer({kNotFound.result, {}, 0});
    EXPECT_HR(kNotFound.result, control->KsMethod(nullptr, 0, nullptr, 0, nullptr));
    EXPECT_HR(kNotFound.result, control->KsEvent(nullptr, 0, nullptr, 0, nullptr));
    const std::vector<KsCall> calls = source->KsCalls();
    ASSERT_EQ(2u, calls.size());
    for (const KsCall& call : calls) {
        EXPECT_EQ(nullptr, call.request);
        EXPECT_EQ(nullptr, call.data);
        EXPECT_EQ(nullptr, call.bytesReturned);
    }
}

TEST_F(KsTest, ShortPropertyIsStillPassedOnUnchanged) {
    // Shorter than a property identifier: nothing may read past its end.
    std::vector<BYTE> shortRequest = {0xA1, 0xB2, 0xC3, 0xD4};
    ULONG returned = 0;
    EXPECT_HR(S_OK, control->KsProperty(reinterpret_cast<PKSPROPERTY>(shortRequest.data()),
                                        static_cast<ULONG>(shortRequest.size()), nullptr, 0, &returned));
    const std::vector<KsCall> calls = source->KsCalls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(4u, calls[0].requestLength);
    EXPECT_EQ(shortRequest, calls[0].requestBytes);
}

// Output 1 and input 9 belong to the same source stream, so a property sent through either must
// arrive with target 9, not with the output's number and not at source level.
TEST_F(KsTest, StreamPropertiesReachTheSourceStream) {
    source->SetKsAnswer(kFilled);
    for (bool output : {true, false}) {
        SCOPED_TRACE(output ? "output stream 1" : "input stream 9");
        // Drops the calls recorded in the previous round, so that exactly one is expected in each.
        source->ClearKsCalls();
        ComPtr<IKsControl> stream = StreamControl(output, output ? 1 : 9);
        ASSERT_TRUE(stream);
        KSPROPERTY request{};
        request.Set = kSomeSet;
        request.Id = 3;
        BYTE data[8] = {};
        ULONG returned = 0;
        EXPECT_HR(S_OK, stream->KsProperty(&request, sizeof(request), data, sizeof(data), &returned));
        EXPECT_EQ(8u, returned);
        EXPECT_EQ(0, std::memcmp(kFilled.data.data(), data, sizeof(data)));
        const std::vector<KsCall> calls = source->KsCalls();
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ(9u, calls[0].target);
        EXPECT_EQ(static_cast<const void*>(&request), calls[0].request);

        // Streams answer methods and events themselves, without the device.
        source->ClearKsCalls();
        EXPECT_HR(S_OK, stream->KsMethod(&request, sizeof(request), data, sizeof(data), &returned));
        EXPECT_HR(S_OK, stream->KsEvent(&request, sizeof(request), data, sizeof(data), &returned));
        EXPECT_TRUE(source->KsCalls().empty());
    }
}

// The control is read from the attributes of output 0, yet its requests must arrive at source
// level and not at stream 5, because it is the control of the whole device.
TEST_F(KsTest, PluginConnectionPointReachesTheDeviceControl) {
    ComPtr<IMFAttributes> attributes;
    ASSERT_HR(S_OK, T()->GetOutputStreamAttributes(0, attributes.GetAddressOf()));
    ComPtr<IKsControl> plugin;
    ASSERT_HR(S_OK, attributes->GetUnknown(MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT, IID_IKsControl,
                                           plugin.ReleaseAndGetVoidAddressOf()));
    source->SetKsAnswer(kFilled);
    KSPROPERTY request{};
    request.Set = kSomeSet;
    BYTE data[8] = {};
    ULONG returned = 0;
    EXPECT_HR(S_OK, plugin->KsProperty(&request, sizeof(request), data, sizeof(data), &returned));
    const std::vector<KsCall> calls = source->KsCalls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(kSourceLevel, calls[0].target);
    EXPECT_EQ(8u, returned);
}

// Nothing is initialized here, so there is no source to pass a request to, and all three kinds
// have to be turned down by the transform itself.
TEST(TransformKsBeforeInitialization, EveryRequestIsNotImplemented) {
    {
        ComPtr<IKsControl> control;
        ASSERT_HR(S_OK, CreateTransform(IID_IKsControl, control.ReleaseAndGetVoidAddressOf()));
        KSPROPERTY request{};
        ULONG returned = 0;
        for (KsKind kind : {KsKind::Property, KsKind::Method, KsKind::Event}) {
            EXPECT_HR(E_NOTIMPL, Send(control.Get(), kind, &request, sizeof(request), nullptr, 0, &returned));
        }
    }
    // The inner block has released the last reference by now, so the module must no longer count a
    // live object.
    EXPECT_HR(S_OK, DllCanUnloadNow());
}

}  // namespace
}  // namespace dmfttest
