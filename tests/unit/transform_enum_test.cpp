// Stream enumeration and type queries: identifiers, available and current types, stream
// attribute stores, and the answers to bad arguments.
#include "unit/transform_fixture.h"

namespace dmfttest {
namespace {

// Calls the transform's query methods with good and bad arguments and checks the return code as
// well as what was left in the caller's output memory. That memory is filled with marks
// beforehand, so a slot the call never wrote can be told from one it set to null or to an id.
// Start has to succeed before T() is used, because it creates the pipeline that T() reads. The
// expected ids and type counts all follow from TwoStreamLayout, so a change there means changing
// the tables here.
int g_sentinel;
// Not null and not an object the transform could return, so an out pointer still equal to it was
// not written.
void* const kSentinel = &g_sentinel;
// Differs from the layout's ids 0, 1, 5 and 9, so it cannot be mistaken for a written id.
constexpr DWORD kUnwritten = 0xEEEEEEEE;

// The sizes are what the call is told, not the real array length, which stays four. A write beyond
// the needed two entries therefore lands in memory the test owns and shows up in the comparison.
struct IdsCase {
    const char* name;
    DWORD inputSize;
    // Passes a null array whatever the size says, so size and pointer can contradict each other,
    // as in NullInputs with size 2.
    bool nullInputs;
    DWORD outputSize;
    bool nullOutputs;
    HRESULT expected;
    // The arrays afterwards (four entries each); nullopt: not checked.
    std::optional<std::vector<DWORD>> inputs;
    std::optional<std::vector<DWORD>> outputs;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const IdsCase& c, std::ostream* os) { *os << c.name; }

// The expected content after a call that must not write at all.
const std::vector<DWORD> kNothing(4, kUnwritten);

class StreamIdsTest : public TransformTest, public ::testing::WithParamInterface<IdsCase> {};

TEST_P(StreamIdsTest, FillsBothArraysOrNeither) {
    const IdsCase& c = GetParam();
    // An ASSERT inside Start only leaves Start itself; this wrapper also ends the test, so T() is
    // not reached without a transform.
    ASSERT_NO_FATAL_FAILURE(Start(TwoStreamLayout()));
    std::vector<DWORD> inputs(4, kUnwritten), outputs(4, kUnwritten);
    EXPECT_HR(c.expected, T()->GetStreamIDs(c.inputSize, c.nullInputs ? nullptr : inputs.data(), c.outputSize,
                                            c.nullOutputs ? nullptr : outputs.data()));
    // Without an expected array the content is left open and only the return code counts.
    if (c.inputs) {
        EXPECT_EQ(*c.inputs, inputs);
    }
    if (c.outputs) {
        EXPECT_EQ(*c.outputs, outputs);
    }
}

// Two ids per side are needed. With sizes 4 and 4 the arrays become 5, 9 and 0, 1 while the last
// two slots keep their mark. With sizes 1 and 4 the outputs would fit, yet they too must stay
// unwritten, because one short array fails the whole call. The lambda turns the case names into
// test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Sizes, StreamIdsTest,
    ::testing::Values(
        IdsCase{"Exact", 2, false, 2, false, S_OK, std::vector<DWORD>{5, 9, kUnwritten, kUnwritten},
                std::vector<DWORD>{0, 1, kUnwritten, kUnwritten}},
        IdsCase{"Larger", 4, false, 4, false, S_OK, std::vector<DWORD>{5, 9, kUnwritten, kUnwritten},
                std::vector<DWORD>{0, 1, kUnwritten, kUnwritten}},
        IdsCase{"BothEmpty", 0, true, 0, true, MF_E_BUFFERTOOSMALL, kNothing, kNothing},
        IdsCase{"InputsTooSmall", 1, false, 4, false, MF_E_BUFFERTOOSMALL, kNothing, kNothing},
        IdsCase{"OutputsTooSmall", 4, false, 1, false, MF_E_BUFFERTOOSMALL, kNothing, kNothing},
        IdsCase{"NullInputs", 2, true, 2, false, E_POINTER, std::nullopt, std::nullopt},
        IdsCase{"NullOutputs", 2, false, 2, true, E_POINTER, std::nullopt, std::nullopt}),
    [](const ::testing::TestParamInfo<IdsCase>& info) { return std::string(info.param.name); });

// Unchecked is also the choice for the cases that pass null themselves, since the local pointer
// then says nothing about the call.
enum class Out { Unchecked, Null, Untouched };

struct QueryCase {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; the transform comes
    // in as an argument.
    HRESULT (*call)(IMFDeviceTransform* transform, void** out);
    HRESULT expected;
    Out out;
};

// Lets one void* variable stand in for the out parameter of the media type and attribute getters
// alike.
template <class T>
T** As(void** out) {
    return reinterpret_cast<T**>(out);
}

TEST_F(TransformTest, QueriesRejectBadArguments) {
    ASSERT_NO_FATAL_FAILURE(Start(TwoStreamLayout()));
    // Stream 5 and output 0 offer two types, so index 2 is the first past the end. Ids are not
    // interchangeable: 0 is an output but no input. When both the stream and the pointer are bad,
    // GetOutputAvailableType reports the stream, while GetInputAvailableType reports the pointer.
    // GetInputCurrentType succeeds without writing, so its caller gets no type to release.
    const QueryCase cases[] = {
        {"OutputTypePastEnd", [](IMFDeviceTransform* t, void** o) { return t->GetOutputAvailableType(0, 2, As<IMFMediaType>(o)); },
         MF_E_NO_MORE_TYPES, Out::Null},
        {"OutputTypeUnknownStream", [](IMFDeviceTransform* t, void** o) { return t->GetOutputAvailableType(2, 0, As<IMFMediaType>(o)); },
         MF_E_INVALIDSTREAMNUMBER, Out::Unchecked},
        {"OutputTypeUnknownStreamNullOut", [](IMFDeviceTransform* t, void**) { return t->GetOutputAvailableType(2, 0, nullptr); },
         MF_E_INVALIDSTREAMNUMBER, Out::Unchecked},
        {"OutputTypeNullOut", [](IMFDeviceTransform* t, void**) { return t->GetOutputAvailableType(0, 0, nullptr); },
         E_INVALIDARG, Out::Unchecked},
        {"InputTypePastEnd", [](IMFDeviceTransform* t, void** o) { return t->GetInputAvailableType(5, 2, As<IMFMediaType>(o)); },
         MF_E_NO_MORE_TYPES, Out::Null},
        {"InputTypeUnknownStream", [](IMFDeviceTransform* t, void** o) { return t->GetInputAvailableType(0, 0, As<IMFMediaType>(o)); },
         MF_E_INVALIDSTREAMNUMBER, Out::Unchecked},
        {"InputTypeUnknownStreamNullOut", [](IMFDeviceTransform* t, void**) { return t->GetInputAvailableType(0, 0, nullptr); },
         E_INVALIDARG, Out::Unchecked},
        {"InputCurrentType", [](IMFDeviceTransform* t, void** o) { return t->GetInputCurrentType(5, As<IMFMediaType>(o)); },
         S_OK, Out::Untouched},
        {"OutputCurrentTypeNotSet", [](IMFDeviceTransform* t, void** o) { return t->GetOutputCurrentType(0, As<IMFMediaType>(o)); },
         MF_E_TRANSFORM_TYPE_NOT_SET, Out::Null},
        {"OutputCurrentTypeUnknownStream", [](IMFDeviceTransform* t, void** o) { return t->GetOutputCurrentType(2, As<IMFMediaType>(o)); },
         MF_E_INVALIDSTREAMNUMBER, Out::Null},
        {"OutputCurrentTypeNullOut", [](IMFDeviceTransform* t, void**) { return t->GetOutputCurrentType(0, nullptr); },
         E_INVALIDARG, Out::Unchecked},
        {"InputAttributesUnknownStream", [](IMFDeviceTransform* t, void** o) { return t->GetInputStreamAttributes(0, As<IMFAttributes>(o)); },
         E_INVALIDARG, Out::Null},
        {"InputAttributesNullOut", [](IMFDeviceTransform* t, void**) { return t->GetInputStreamAttributes(5, nullptr); },
         E_INVALIDARG, Out::Unchecked},
        {"OutputAttributesUnknownStream", [](IMFDeviceTransform* t, void** o) { return t->GetOutputStreamAttributes(2, As<IMFAttributes>(o)); },
         E_INVALIDARG, Out::Null},
        {"OutputAttributesNullOut", [](IMFDeviceTransform* t, void**) { return t->GetOutputStreamAttributes(0, nullptr); },
         E_INVALIDARG, Out::Unchecked},
        {"StreamCountNullInputs", [](IMFDeviceTransform* t, void**) { DWORD n = 0; return t->GetStreamCount(nullptr, &n); },
         E_INVALIDARG, Out::Unchecked},
        {"StreamCountNullOutputs", [](IMFDeviceTransform* t, void**) { DWORD n = 0; return t->GetStreamCount(&n, nullptr); },
         E_INVALIDARG, Out::Unchecked},
    };
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for every case, or a null left by one case would satisfy the next.
        void* out = kSentinel;
        EXPECT_HR(c.expected, c.call(T(), &out));
        if (c.out == Out::Null) {
            EXPECT_EQ(nullptr, out);
        } else if (c.out == Out::Untouched) {
            EXPECT_EQ(kSentinel, out);
        }
    }
}

TEST_F(TransformTest, AvailableTypesAreFreshCopiesOfTheSourceTypes) {
    ASSERT_NO_FATAL_FAILURE(Start(TwoStreamLayout()));
    // Output 0's second type is the source's third (its YUY2 type is not offered).
    ComPtr<IMFMediaType> sourceType = source->StreamType(5, 2);
    // Two requests for the same index, to show that the type is copied per call and not once per
    // stream.
    ComPtr<IMFMediaType> first = OutputType(0, 1), second = OutputType(0, 1);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.Get(), second.Get());
    EXPECT_NE(sourceType.Get(), first.Get());
    EXPECT_TRUE(SameItems(sourceType.Get(), first.Get()));
    ComPtr<IMFMediaType> input;
    // Inputs skip the YUY2 type as well: index 1 here is the source's index 2, the same type as
    // output 0's index 1.
    ASSERT_HR(S_OK, T()->GetInputAvailableType(5, 1, input.GetAddressOf()));
    EXPECT_NE(sourceType.Get(), input.Get());
    EXPECT_TRUE(SameItems(sourceType.Get(), input.Get()));

    // Changing a copy changes neither the stream's list nor the source's type.
    ASSERT_HR(S_OK, first->SetUINT32(MF_MT_SAMPLE_SIZE, 1));
    ASSERT_HR(S_OK, input->SetUINT32(MF_MT_SAMPLE_SIZE, 1));
    // Asks for the type once more, since only a new copy reveals whether the list behind it was
    // changed.
    EXPECT_TRUE(SameItems(sourceType.Get(), OutputType(0, 1).Get()));
    ComPtr<IMFMediaType> inputAgain;
    ASSERT_HR(S_OK, T()->GetInputAvailableType(5, 1, inputAgain.GetAddressOf()));
    EXPECT_TRUE(SameItems(sourceType.Get(), inputAgain.Get()));
    // The copy taken before the change must not share its items with the changed one.
    EXPECT_TRUE(SameItems(sourceType.Get(), second.Get()));
}

TEST_F(TransformTest, InputStreamAttributesAreTheSourceStreamStore) {
    ASSERT_NO_FATAL_FAILURE(Start(TwoStreamLayout()));
    ComPtr<IMFAttributes> attributes;
    ASSERT_HR(S_OK, T()->GetInputStreamAttributes(9, attributes.GetAddressOf()));
    GUID category = GUID_NULL;
    EXPECT_HR(S_OK, attributes->GetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, &category));
    EXPECT_TRUE(IsEqualGUID(kCategoryCapture, category));
    // Written through the transform's handle and read back through the source's, which works only
    // if both refer to one store.
    ASSERT_HR(S_OK, attributes->SetUINT32(kProbeKey, 77));
    UINT32 probe = 0;
    EXPECT_HR(S_OK, source->StreamAttributes(9)->GetUINT32(kProbeKey, &probe));
    EXPECT_EQ(77u, probe);
    // The output stream's store is its own.
    ComPtr<IMFAttributes> output;
    // Output 1 is the one fed by input 9, so it is the output that would show the probe if the
    // stores were shared.
    ASSERT_HR(S_OK, T()->GetOutputStreamAttributes(1, output.GetAddressOf()));
    EXPECT_HR(MF_E_ATTRIBUTENOTFOUND, output->GetUINT32(kProbeKey, &probe));
}

}  // namespace
}  // namespace dmfttest
