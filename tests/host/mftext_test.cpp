// The host's media type text must read exactly as the transform's trace events write it, and
// trace values must decode back to what the statement passed.
#include <gtest/gtest.h>

#include <cstring>

#include "host/text/mftext.h"
#include "host/text/printable.h"
#include "host/text/trace_table.h"

namespace {

// The two flags leave out MF_MT_SAMPLE_SIZE or MF_MT_SUBTYPE, which lets a test make a type with a
// gap at a known place in the key order.
ComPtr<IMFMediaType> Nv12(bool sampleSize, bool subtype, INT32 stride) {
    ComPtr<IMFMediaType> t;
    EXPECT_EQ(MFCreateMediaType(t.ReleaseAndGetAddressOf()), S_OK);
    t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    if (subtype) t->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
    MFSetAttributeSize(t.Get(), MF_MT_FRAME_SIZE, 640, 480);
    // One NV12 frame: 640 * 480 luma bytes plus half as many for chroma.
    if (sampleSize) t->SetUINT32(MF_MT_SAMPLE_SIZE, 460800);
    MFSetAttributeRatio(t.Get(), MF_MT_FRAME_RATE, 30, 1);
    t->SetUINT32(MF_MT_DEFAULT_STRIDE, UINT32(stride));
    return t;
}

TEST(MediaTypeText, MatchesTheTransformsFormat) {
    // Size and rate are each one 64-bit attribute with the first number in the high half: 640 *
    // 2^32 + 480 = 2748779069920, and 30 * 2^32 + 1 = 128849018881.
    const std::string full =
        "MF_MT_SUBTYPE={3231564E-0000-0010-8000-00AA00389B71} : MF_MT_FRAME_SIZE=2748779069920  (high: 640 low: 480) "
        ": MF_MT_SAMPLE_SIZE=460800 : MF_MT_FRAME_RATE=128849018881  (high: 30 low: 1) : MF_MT_DEFAULT_STRIDE=640";
    EXPECT_EQ(host::MediaTypeText(Nv12(true, true, 640).Get()), full);
    // The text ends at the first key the type lacks.
    EXPECT_EQ(host::MediaTypeText(Nv12(false, true, 640).Get()),
              "MF_MT_SUBTYPE={3231564E-0000-0010-8000-00AA00389B71} : MF_MT_FRAME_SIZE=2748779069920  (high: 640 low: "
              "480)");
    // The subtype is the first key, so without it nothing is printed, though the other keys are
    // set.
    EXPECT_EQ(host::MediaTypeText(Nv12(true, false, 640).Get()), "");
    // A negative stride is stored as 32 bits and reads unsigned.
    EXPECT_NE(host::MediaTypeText(Nv12(true, true, -2560).Get()).find("MF_MT_DEFAULT_STRIDE=4294964736"),
              std::string::npos);
    EXPECT_EQ(host::MediaTypeSummary(Nv12(true, true, 640).Get()), "NV12 640x480 @ 30/1 fps");
}

TEST(MediaTypeText, GuidsRoundTrip) {
    const std::string text = "{FB6C4282-0353-11D1-905F-0000C0CC16BA}";
    auto g = host::ParseGuid(text);
    ASSERT_TRUE(g);
    EXPECT_TRUE(IsEqualGUID(*g, PINNAME_VIDEO_PREVIEW));
    EXPECT_EQ(host::GuidText(*g), text);
    // Braces are optional and case doesn't matter; the two refused texts below are one digit short
    // and have a plus in place of a dash.
    EXPECT_TRUE(host::ParseGuid("fb6c4282-0353-11d1-905f-0000c0cc16ba"));
    EXPECT_FALSE(host::ParseGuid("{FB6C4282-0353-11D1-905F-0000C0CC16B}"));
    EXPECT_FALSE(host::ParseGuid("{FB6C4282+0353-11D1-905F-0000C0CC16BA}"));
}

std::vector<BYTE> Bytes(const void* p, size_t n) {
    const BYTE* b = static_cast<const BYTE*>(p);
    return std::vector<BYTE>(b, b + n);
}

TEST(TraceValues, DecodeAsTheStatementPassedThem) {
    const uint32_t streamId = 3;
    const HRESULT hr = E_INVALIDARG;
    const uint64_t big = 2748779069920ull;
    const char* narrow = "MF_MT_SUBTYPE=x";
    const wchar_t* wide = L"NULL";
    const std::vector<std::vector<BYTE>> values = {
        Bytes(&streamId, 4), Bytes(&hr, 4), Bytes(&big, 8), Bytes(narrow, std::strlen(narrow) + 1),
        Bytes(wide, (std::wcslen(wide) + 1) * sizeof(wchar_t))};
    EXPECT_EQ(host::TraceValuesText(values), "[3, E_INVALIDARG (0x80070057), 2748779069920, \"MF_MT_SUBTYPE=x\", L\"NULL\"]");
}

}  // namespace

// Names from a profile or a path reach the terminal with their control characters shown, not
// obeyed: an escape sequence, DEL and a C1 control; other UTF-8 stays as it is.
TEST(Printable, ControlCharactersAreEscaped) {
    EXPECT_EQ(host::Printable("cam\x1B]0;owned\x07 \x7F\xC2\x9B" "2J caf\xC3\xA9\n"),
              "cam\\x1B]0;owned\\x07 \\x7F\\u009B2J caf\xC3\xA9\\x0A");
}

// HRESULTs read with their names where the platform has one, bare otherwise.
TEST(HrText, NamesTheCommonResults) {
    EXPECT_EQ(host::HrText(HRESULT(0xC00D36B2)), "MF_E_INVALIDREQUEST (0xC00D36B2)");
    EXPECT_EQ(host::HrText(HRESULT(0x80070492)), "HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND) (0x80070492)");
    EXPECT_EQ(host::HrText(S_OK), "S_OK (0x00000000)");
    EXPECT_EQ(host::HrText(HRESULT(0x8765ABCD)), "0x8765ABCD");
}
