// Media type helpers and media-type text: frame size/rate matching, GUID text and names,
// attribute value rendering and the printer's one-line description.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/multipinmftutils.h"

namespace {

// GuidToString and FormatAttributeValue hand the caller an array of char, so ownership ends with
// delete[]. A plain std::unique_ptr<char> would use delete, which is undefined for an array.
struct TextDeleter {
    void operator()(char* p) const noexcept { delete[] p; }
};
using OwnedText = std::unique_ptr<char, TextDeleter>;

// Constructing std::string from a null pointer is undefined, so null becomes a visible marker. An
// expected null and a returned null then compare equal, and a mismatch prints readable text.
std::string OrNull(const char* s) { return s ? std::string(s) : std::string("<null>"); }

class UtilTest : public ::testing::Test {
protected:
    // A fatal failure here makes the framework skip the test body, so no test runs against a
    // platform that did not start.
    void SetUp() override { ASSERT_EQ(S_OK, MFStartup(MF_VERSION, MFSTARTUP_FULL)); }
    void TearDown() override { MFShutdown(); }

    // EXPECT is used in these helpers because the ASSERT macros return without a value and so only
    // compile in functions returning void.
    static ComPtr<IMFMediaType> NewType() {
        ComPtr<IMFMediaType> type;
        EXPECT_EQ(S_OK, MFCreateMediaType(type.GetAddressOf()));
        return type;
    }

    // Carries the major type plus the five attributes that appear in kNv12Text, so changing a
    // value here means changing that text too. The numbers agree with each other: NV12 takes 12
    // bits per pixel, so 640 * 480 * 3 / 2 = 460800 bytes, and one luma row is 640 bytes.
    static ComPtr<IMFMediaType> Nv12Type() {
        ComPtr<IMFMediaType> type = NewType();
        EXPECT_EQ(S_OK, type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video));
        EXPECT_EQ(S_OK, type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12));
        EXPECT_EQ(S_OK, MFSetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, 640, 480));
        EXPECT_EQ(S_OK, type->SetUINT32(MF_MT_SAMPLE_SIZE, 460800));
        EXPECT_EQ(S_OK, MFSetAttributeRatio(type.Get(), MF_MT_FRAME_RATE, 30, 1));
        EXPECT_EQ(S_OK, type->SetUINT32(MF_MT_DEFAULT_STRIDE, 640));
        return type;
    }
};

// The 64-bit values are shown whole and then as halves: 640 * 2^32 + 480 = 2748779069920, and 30 *
// 2^32 + 1 = 128849018881. The major type is not part of the text. The stride must stay last with
// three digits, because the negative stride case below cuts exactly three characters off the end.
constexpr const char* kNv12Text =
    "MF_MT_SUBTYPE={3231564E-0000-0010-8000-00AA00389B71} : MF_MT_FRAME_SIZE=2748779069920  (high: 640 low: 480) : "
    "MF_MT_SAMPLE_SIZE=460800 : MF_MT_FRAME_RATE=128849018881  (high: 30 low: 1) : MF_MT_DEFAULT_STRIDE=640";

// ---- IsSameFrameSizeAndRate ---------------------------------------------------------------------

struct SizeRate {
    // An empty optional means the attribute is not set at all, which the table keeps apart from a
    // stored zero.
    std::optional<UINT64> size;
    std::optional<UINT64> rate;
};
// Same layout as MFSetAttributeSize and MFSetAttributeRatio: width or numerator in the high half,
// height or denominator in the low half. The cast has to come before the shift, since shifting a
// 32-bit value by 32 is undefined.
constexpr UINT64 Pack(UINT32 hi, UINT32 lo) { return (static_cast<UINT64>(hi) << 32) | lo; }

TEST_F(UtilTest, SameFrameSizeAndRateComparesStoredValues) {
    struct Case {
        const char* name;
        SizeRate a, b;
        BOOL expected;
    };
    // The rows pin three rules. Values are compared as raw 64-bit numbers, so 30/1 and 60/2 differ
    // although the ratio is equal. A missing attribute counts as zero, so it matches a stored 0/0
    // but not 30/1. When both sizes are zero or missing the answer is TRUE before rates matter, as
    // with 30/1 against 15/1.
    const Case cases[] = {
        {"same size and rate", {Pack(640, 480), Pack(30, 1)}, {Pack(640, 480), Pack(30, 1)}, TRUE},
        {"equal ratio, different terms", {Pack(640, 480), Pack(30, 1)}, {Pack(640, 480), Pack(60, 2)}, FALSE},
        {"different size", {Pack(640, 480), Pack(30, 1)}, {Pack(1280, 720), Pack(30, 1)}, FALSE},
        {"width and height swapped", {Pack(640, 480), Pack(30, 1)}, {Pack(480, 640), Pack(30, 1)}, FALSE},
        {"neither has a size: rates ignored", {std::nullopt, Pack(30, 1)}, {std::nullopt, Pack(15, 1)}, TRUE},
        {"a stores 0x0, b has no size", {Pack(0, 0), Pack(30, 1)}, {std::nullopt, std::nullopt}, TRUE},
        {"a has a size, b has none", {Pack(640, 480), Pack(30, 1)}, {std::nullopt, Pack(30, 1)}, FALSE},
        {"a has no size, b has one", {std::nullopt, std::nullopt}, {Pack(640, 480), std::nullopt}, FALSE},
        {"a has no rate, b has one", {Pack(640, 480), std::nullopt}, {Pack(640, 480), Pack(30, 1)}, FALSE},
        {"neither has a rate", {Pack(640, 480), std::nullopt}, {Pack(640, 480), std::nullopt}, TRUE},
        {"b has no rate, a stores 0/0", {Pack(640, 480), Pack(0, 0)}, {Pack(640, 480), std::nullopt}, TRUE},
    };
    auto make = [](const SizeRate& v) {
        ComPtr<IMFMediaType> type = NewType();
        if (v.size) {
            EXPECT_EQ(S_OK, type->SetUINT64(MF_MT_FRAME_SIZE, *v.size));
        }
        if (v.rate) {
            EXPECT_EQ(S_OK, type->SetUINT64(MF_MT_FRAME_RATE, *v.rate));
        }
        return type;
    };
    for (const Case& c : cases) {
        ComPtr<IMFMediaType> a = make(c.a);
        ComPtr<IMFMediaType> b = make(c.b);
        EXPECT_EQ(c.expected, IsSameFrameSizeAndRate(a.Get(), b.Get())) << c.name;
    }

    ComPtr<IMFMediaType> type = Nv12Type();
    // Null on either side gives FALSE, and so do two nulls, unlike two real types that both lack a
    // size, which count as the same.
    EXPECT_EQ(FALSE, IsSameFrameSizeAndRate(nullptr, type.Get()));
    EXPECT_EQ(FALSE, IsSameFrameSizeAndRate(type.Get(), nullptr));
    EXPECT_EQ(FALSE, IsSameFrameSizeAndRate(nullptr, nullptr));
}

// ---- GuidToString and GetGuidName ---------------------------------------------------------------

TEST_F(UtilTest, GuidTextAndNameUseThePlatformValues) {
    // Written in lower case while the expected text is upper case, so the row fixes the letter
    // case. Its distinct bytes also expose a wrong order: the first two bytes of the last field,
    // BC and DE, form their own group ahead of the remaining six.
    static const GUID kMixedCase = {0xabcdef12, 0x3456, 0x789a, {0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78, 0x9a}};
    struct Case {
        const GUID* guid;
        const char* text;
        const char* name;  // null: no row in the table
    };
    const Case cases[] = {
        {&GUID_NULL, "{00000000-0000-0000-0000-000000000000}", nullptr},
        {&kMixedCase, "{ABCDEF12-3456-789A-BCDE-F0123456789A}", nullptr},
        {&CUSTOM_STREAM_CATEGORY, "{888C4105-B328-4ED6-A3CA-2FF4C03A9F33}", nullptr},
        {&MF_XVP_DISABLE_FRC, "{2C0AFA19-7A97-4D5A-9EE8-16D4FC518D8C}", nullptr},
        {&MF_MT_MAJOR_TYPE, "{48EBA18E-F8C9-4687-BF11-0A74C9F96A8F}", "MF_MT_MAJOR_TYPE"},
        {&MF_MT_SUBTYPE, "{F7E34C9A-42E8-4714-B74B-CB29D72C35E5}", "MF_MT_SUBTYPE"},
        {&MF_MT_FRAME_SIZE, "{1652C33D-D6B2-4012-B834-72030849A37D}", "MF_MT_FRAME_SIZE"},
        {&MF_MT_FRAME_RATE, "{C459A2E8-3D2C-4E44-B132-FEE5156C7BB0}", "MF_MT_FRAME_RATE"},
        {&MF_MT_SAMPLE_SIZE, "{DAD3AB78-1990-408B-BCE2-EBA673DACC10}", "MF_MT_SAMPLE_SIZE"},
        {&MF_MT_DEFAULT_STRIDE, "{644B4E48-1E02-4516-B0EB-C01CA9D49AC6}", "MF_MT_DEFAULT_STRIDE"},
        {&MFMediaType_Video, "{73646976-0000-0010-8000-00AA00389B71}", "MFMediaType_Video"},
        {&MFVideoFormat_NV12, "{3231564E-0000-0010-8000-00AA00389B71}", "MFVideoFormat_NV12"},
        {&MFVideoFormat_MJPG, "{47504A4D-0000-0010-8000-00AA00389B71}", "MFVideoFormat_MJPG"},
        {&MFAudioFormat_ADTS, "{00001600-0000-0010-8000-00AA00389B71}", "MFAudioFormat_ADTS"},
    };
    for (const Case& c : cases) {
        OwnedText text(GuidToString(*c.guid));
        // Stops the test on null, because strlen below would dereference it.
        ASSERT_NE(nullptr, text) << c.text;
        EXPECT_STREQ(c.text, text.get());
        // 32 hex digits, 4 hyphens and 2 braces make 38 characters, terminator not counted.
        EXPECT_EQ(38u, std::strlen(text.get()));
        EXPECT_EQ(OrNull(c.name), OrNull(GetGuidName(*c.guid))) << c.text;
    }
}

// Names are distinct rows: a platform value duplicated under two names would name the wrong one.
TEST_F(UtilTest, GuidNamesOfNeighbouringFormatsDiffer) {
    // Close pairs such as RGB32 and ARGB32 would reveal a swapped row, and v210 shows that names
    // keep their lower case.
    const std::pair<const GUID*, const char*> rows[] = {
        {&MFVideoFormat_I420, "MFVideoFormat_I420"},     {&MFVideoFormat_IYUV, "MFVideoFormat_IYUV"},
        {&MFVideoFormat_YUY2, "MFVideoFormat_YUY2"},     {&MFVideoFormat_YVYU, "MFVideoFormat_YVYU"},
        {&MFVideoFormat_RGB32, "MFVideoFormat_RGB32"},   {&MFVideoFormat_ARGB32, "MFVideoFormat_ARGB32"},
        {&MFAudioFormat_PCM, "MFAudioFormat_PCM"},       {&MFAudioFormat_Float, "MFAudioFormat_Float"},
        {&MFMediaType_Audio, "MFMediaType_Audio"},       {&MF_MT_ORIGINAL_WAVE_FORMAT_TAG, "MF_MT_ORIGINAL_WAVE_FORMAT_TAG"},
        {&MF_MT_AUDIO_NUM_CHANNELS, "MF_MT_AUDIO_NUM_CHANNELS"}, {&MFVideoFormat_v210, "MFVideoFormat_v210"},
    };
    for (const auto& [guid, name] : rows) EXPECT_EQ(std::string(name), OrNull(GetGuidName(*guid)));
}

// ---- FormatAttributeValue -----------------------------------------------------------------------

TEST_F(UtilTest, FormatAttributeValueRendersByType) {
    // These are static because the PROPVARIANTs store only pointers to them and the captureless
    // lambdas can name them only with static storage. The values are never cleared with
    // PropVariantClear, which would try to free memory that was not allocated for it.
    static GUID guidValue = MFVideoFormat_NV12;
    static wchar_t shortText[] = L"Camera 1";
    static std::wstring longText(300, L'x');
    constexpr MF_ATTRIBUTE_TYPE kBlob = static_cast<MF_ATTRIBUTE_TYPE>(4113);
    constexpr const char* kUnknownBlob = "(Unknown Attribute Type = 4113) ";

    struct Case {
        const char* name;
        MF_ATTRIBUTE_TYPE type;
        // Sets the variant's own tag separately from the type argument, which lets a row make the
        // two disagree.
        std::function<void(PROPVARIANT&)> fill;
        std::string text;
        std::string out;  // expected on standard output
    };
    // 32-bit values print unsigned, so 0xFFFFF600 is 4294964736, while 64-bit values and their
    // halves print signed, so all ones gives -1 three times. When type and tag disagree the result
    // is an empty string, not null, and nothing is printed. Only the blob row expects a message on
    // standard output.
    const Case cases[] = {
        {"uint32", MF_ATTRIBUTE_UINT32, [](PROPVARIANT& v) { v.vt = VT_UI4; v.ulVal = 460800; }, "460800", ""},
        {"uint32 above INT32_MAX", MF_ATTRIBUTE_UINT32, [](PROPVARIANT& v) { v.vt = VT_UI4; v.ulVal = 0xFFFFF600u; },
         "4294964736", ""},
        {"uint64 size", MF_ATTRIBUTE_UINT64, [](PROPVARIANT& v) { v.vt = VT_UI8; v.uhVal.QuadPart = Pack(640, 480); },
         "2748779069920  (high: 640 low: 480)", ""},
        {"uint64 all ones", MF_ATTRIBUTE_UINT64, [](PROPVARIANT& v) { v.vt = VT_UI8; v.uhVal.QuadPart = ~0ull; },
         "-1  (high: -1 low: -1)", ""},
        {"uint64 sign bits", MF_ATTRIBUTE_UINT64,
         [](PROPVARIANT& v) { v.vt = VT_UI8; v.uhVal.QuadPart = Pack(0x80000000u, 0x80000001u); },
         "-9223372034707292159  (high: -2147483648 low: -2147483647)", ""},
        {"double", MF_ATTRIBUTE_DOUBLE, [](PROPVARIANT& v) { v.vt = VT_R8; v.dblVal = -2.5; }, "-2.5000", ""},
        {"string", MF_ATTRIBUTE_STRING, [](PROPVARIANT& v) { v.vt = VT_LPWSTR; v.pwszVal = shortText; }, "Camera 1", ""},
        {"long string cut at 255", MF_ATTRIBUTE_STRING,
         [](PROPVARIANT& v) { v.vt = VT_LPWSTR; v.pwszVal = longText.data(); }, std::string(255, 'x'), ""},
        {"guid", MF_ATTRIBUTE_GUID, [](PROPVARIANT& v) { v.vt = VT_CLSID; v.puuid = &guidValue; },
         "{3231564E-0000-0010-8000-00AA00389B71}", ""},
        {"unknown", MF_ATTRIBUTE_IUNKNOWN, [](PROPVARIANT& v) { v.vt = VT_UNKNOWN; v.punkVal = nullptr; }, "", ""},
        {"uint32 type, uint64 value", MF_ATTRIBUTE_UINT32, [](PROPVARIANT& v) { v.vt = VT_UI8; v.uhVal.QuadPart = 7; },
         "", ""},
        {"guid type, uint32 value", MF_ATTRIBUTE_GUID, [](PROPVARIANT& v) { v.vt = VT_UI4; v.ulVal = 7; }, "", ""},
        {"string type, double value", MF_ATTRIBUTE_STRING, [](PROPVARIANT& v) { v.vt = VT_R8; v.dblVal = 1; }, "", ""},
        {"blob", kBlob, [](PROPVARIANT& v) { v.vt = static_cast<VARTYPE>(kBlob); }, "", kUnknownBlob},
    };
    for (const Case& c : cases) {
        PROPVARIANT value;
        PropVariantInit(&value);
        c.fill(value);
        ::testing::internal::CaptureStdout();
        OwnedText text(FormatAttributeValue(c.type, value));
        // Capture ends before any assertion, so an early return on failure cannot leave standard
        // output redirected.
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_NE(nullptr, text) << c.name;
        EXPECT_EQ(c.text, text.get()) << c.name;
        EXPECT_EQ(c.out, out) << c.name;
    }

    // A value too large for 255 characters is cut, never written past the text.
    PROPVARIANT huge;
    PropVariantInit(&huge);
    huge.vt = VT_R8;
    // With four decimals this needs 301 digits, a point and 4 more digits, 306 characters in all.
    // Only the leading ten digits are compared, because the nearest double is not exactly 1e300.
    huge.dblVal = 1e300;
    OwnedText text(FormatAttributeValue(MF_ATTRIBUTE_DOUBLE, huge));
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(255u, std::strlen(text.get()));
    EXPECT_EQ(0, std::strncmp(text.get(), "1000000000", 10));
}

// ---- CMediaTypePrinter --------------------------------------------------------------------------

TEST_F(UtilTest, PrinterDescribesUpToTheFirstMissingKey) {
    const std::string xs(255, 'x');
    const std::wstring longText(300, L'x');
    struct Case {
        const char* name;
        std::function<void(IMFMediaType*)> edit;  // applied to the NV12 type
        std::string expected;
    };
    // Keys are looked up in a fixed order and the text ends at the first one missing: without a
    // sample size, the rate and stride vanish too although they are still set. Without a subtype
    // the text is empty but not null. A key with no name still prints its value, giving " : =1". A
    // stride of -2560 appears as 2^32 - 2560 = 4294964736.
    const Case cases[] = {
        {"nv12", [](IMFMediaType*) {}, kNv12Text},
        {"no sample size",
         [](IMFMediaType* t) { EXPECT_EQ(S_OK, t->DeleteItem(MF_MT_SAMPLE_SIZE)); },
         "MF_MT_SUBTYPE={3231564E-0000-0010-8000-00AA00389B71} : MF_MT_FRAME_SIZE=2748779069920  (high: 640 low: 480)"},
        {"no subtype", [](IMFMediaType* t) { EXPECT_EQ(S_OK, t->DeleteItem(MF_MT_SUBTYPE)); }, ""},
        {"negative stride",
         [](IMFMediaType* t) { EXPECT_EQ(S_OK, t->SetUINT32(MF_MT_DEFAULT_STRIDE, static_cast<UINT32>(-2560))); },
         std::string(kNv12Text, std::strlen(kNv12Text) - 3) + "4294964736"},
        {"sixth key has no name",
         [](IMFMediaType* t) { EXPECT_EQ(S_OK, t->SetUINT32(MF_XVP_DISABLE_FRC, 1)); },
         std::string(kNv12Text) + " : =1"},
        {"long values grow the text",
         [&](IMFMediaType* t) {
             // SetString replaces the numeric values, so rendering must follow the stored type and
             // not the key. Each value is cut to 255 characters, and the six together with names
             // and separators reach 1633.
             for (REFGUID key : {MF_MT_SUBTYPE, MF_MT_FRAME_SIZE, MF_MT_SAMPLE_SIZE, MF_MT_FRAME_RATE,
                                 MF_MT_DEFAULT_STRIDE, MF_XVP_DISABLE_FRC})
                 EXPECT_EQ(S_OK, t->SetString(key, longText.c_str()));
         },
         "MF_MT_SUBTYPE=" + xs + " : MF_MT_FRAME_SIZE=" + xs + " : MF_MT_SAMPLE_SIZE=" + xs +
             " : MF_MT_FRAME_RATE=" + xs + " : MF_MT_DEFAULT_STRIDE=" + xs + " : =" + xs},
    };
    for (const Case& c : cases) {
        ComPtr<IMFMediaType> type = Nv12Type();
        c.edit(type.Get());
        // Built after the edit, since the text is fixed at the first ToString call. The printer
        // keeps ownership of that text, so it is not wrapped in OwnedText.
        CMediaTypePrinter printer(type.Get());
        const char* text = printer.ToString();
        ASSERT_NE(nullptr, text) << c.name;
        EXPECT_EQ(c.expected, text) << c.name;
    }
}

TEST_F(UtilTest, PrinterBuildsItsTextOnce) {
    // No type gives null, which differs from the empty string for a type that lacks a subtype.
    EXPECT_EQ(nullptr, CMediaTypePrinter(nullptr).ToString());

    ComPtr<IMFMediaType> type = Nv12Type();
    CMediaTypePrinter printer(type.Get());
    const char* first = printer.ToString();
    ASSERT_NE(nullptr, first);
    // Changes an attribute that the text includes, so a rebuilt description would end in 1280.
    ASSERT_EQ(S_OK, type->SetUINT32(MF_MT_DEFAULT_STRIDE, 1280));
    // Compares addresses, not characters: a pointer from an earlier call stays valid after later
    // ones. The next check adds that the buffer was not rewritten in place.
    EXPECT_EQ(first, printer.ToString());
    EXPECT_STREQ(kNv12Text, printer.ToString());
}

}  // namespace
