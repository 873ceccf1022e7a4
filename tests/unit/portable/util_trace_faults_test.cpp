// Media type helpers seen through the portable platform's seams: the events they write, read
// back through the trace consumer, and their behaviour when allocations fail.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/testing.h"
#include "util/multipinmftutils.h"

namespace {

namespace pt = platform::testing;

// The message GUID of the helpers' source file.
constexpr GUID kUtilTraceFile = {0x62db6984, 0xd232, 0x475a, {0x91, 0xa9, 0xe0, 0x2d, 0xd6, 0x7a, 0x9c, 0xa4}};
// A control GUID of this test's own, so it never meets the module's registration.
constexpr GUID kTestControlGuid = {0x5b0f1d2e, 0x8c47, 0x4e0a, {0x9d, 0x31, 0x6a, 0x2b, 0x7c, 0x10, 0x44, 0xe9}};

// Control callback given to RegisterTraceGuidsW, with the control block as its context. Enabling
// copies the session's level, flags and logger handle into the block, and disabling zeroes them;
// other requests leave the block alone. The handle is written last and cleared first, so in this
// order of steps a nonzero handle stands beside level and flags that are already set.
ULONG WINAPI RecordEnable(WMIDPREQUESTCODE code, PVOID context, ULONG*, PVOID buffer) {
    auto* control = static_cast<TraceControlBlock*>(context);
    if (code == WMI_ENABLE_EVENTS) {
        const TRACEHANDLE logger = GetTraceLoggerHandle(buffer);
        control->level = GetTraceEnableLevel(logger);
        control->flags = GetTraceEnableFlags(logger);
        control->loggerHandle = logger;
    } else if (code == WMI_DISABLE_EVENTS) {
        control->loggerHandle = 0;
        control->level = 0;
        control->flags = 0;
    }
    return ERROR_SUCCESS;
}

class UtilPortableTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(S_OK, MFStartup(MF_VERSION, MFSTARTUP_FULL));
        // The context is the global g_TraceControl, so enabling this test's own control GUID is
        // what switches the helpers' events on.
        ASSERT_EQ(static_cast<ULONG>(ERROR_SUCCESS),
                  RegisterTraceGuidsW(RecordEnable, &g_TraceControl, &kTestControlGuid, 0, nullptr, nullptr, nullptr,
                                      &registration));
    }
    void TearDown() override {
        // Disarmed first, so that an injected failure cannot strike the cleanup calls that follow.
        pt::DisarmFault();
        // Disabled while still registered, so RecordEnable can reset the global block. The
        // listener also captures this fixture and must not remain enabled after it.
        pt::DisableProvider(kTestControlGuid);
        UnregisterTraceGuids(registration);
        MFShutdown();
    }

    // Collects this file's events from now on.
    void Listen(UCHAR level, ULONG flags) {
        records.clear();
        // May be called again without disabling first, as the message test does to go from
        // information level down to error level.
        ASSERT_TRUE(pt::EnableProvider(kTestControlGuid, level, flags, [this](const pt::TraceRecord& r) {
            if (IsEqualGUID(r.messageGuid, kUtilTraceFile)) records.push_back(r);
        }));
    }

    // Stores strings under keys that normally hold GUIDs or numbers, because the text follows the
    // stored type. Six values of 300 characters give at least 1800 characters, well over the 1024
    // that the growth test requires.
    static ComPtr<IMFMediaType> LongTextType() {
        ComPtr<IMFMediaType> type;
        EXPECT_EQ(S_OK, MFCreateMediaType(type.GetAddressOf()));
        const std::wstring value(300, L'x');
        for (REFGUID key : {MF_MT_SUBTYPE, MF_MT_FRAME_SIZE, MF_MT_SAMPLE_SIZE, MF_MT_FRAME_RATE, MF_MT_DEFAULT_STRIDE,
                            MF_XVP_DISABLE_FRC})
            EXPECT_EQ(S_OK, type->SetString(key, value.c_str()));
        return type;
    }

    TRACEHANDLE registration = 0;
    std::vector<pt::TraceRecord> records;
};

TEST_F(UtilPortableTest, EachListedMessageKindWritesItsOwnInformationEvent) {
    const MFT_MESSAGE_TYPE listed[] = {
        MFT_MESSAGE_COMMAND_FLUSH,          MFT_MESSAGE_COMMAND_DRAIN,         MFT_MESSAGE_SET_D3D_MANAGER,
        MFT_MESSAGE_DROP_SAMPLES,           MFT_MESSAGE_COMMAND_TICK,          MFT_MESSAGE_NOTIFY_BEGIN_STREAMING,
        MFT_MESSAGE_NOTIFY_END_OF_STREAM,   MFT_MESSAGE_NOTIFY_START_OF_STREAM, MFT_MESSAGE_COMMAND_MARKER,
    };
    const MFT_MESSAGE_TYPE unlisted[] = {
        MFT_MESSAGE_NOTIFY_END_STREAMING, MFT_MESSAGE_NOTIFY_RELEASE_RESOURCES, MFT_MESSAGE_NOTIFY_EVENT,
        static_cast<MFT_MESSAGE_TYPE>(0x10000009),
    };

    Listen(TRACE_LEVEL_INFORMATION, kTraceFlagDefault);
    std::set<USHORT> numbers;
    for (MFT_MESSAGE_TYPE message : listed) {
        // Cleared before each message, so the count below belongs to that message alone.
        records.clear();
        TraceMftMessage(message);
        ASSERT_EQ(1u, records.size()) << std::hex << message;
        EXPECT_TRUE(records[0].values.empty());
        EXPECT_EQ(kTraceMessageFlags, records[0].messageFlags);
        numbers.insert(records[0].number);
    }
    // A set drops duplicates: if two kinds shared an event number, it would hold fewer entries
    // than the list.
    EXPECT_EQ(std::size(listed), numbers.size()) << "every kind needs an event of its own";

    for (MFT_MESSAGE_TYPE message : unlisted) {
        records.clear();
        TraceMftMessage(message);
        EXPECT_TRUE(records.empty()) << std::hex << message;
    }

    // Information events need level 4.
    Listen(TRACE_LEVEL_ERROR, kTraceFlagDefault);
    TraceMftMessage(MFT_MESSAGE_COMMAND_FLUSH);
    EXPECT_TRUE(records.empty());
}

TEST_F(UtilPortableTest, MissingKeyEndsTheDumpWithAnErrorEvent) {
    ComPtr<IMFMediaType> type;
    ASSERT_EQ(S_OK, MFCreateMediaType(type.GetAddressOf()));
    ASSERT_EQ(S_OK, type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_MJPG));
    ASSERT_EQ(S_OK, MFSetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, 1280, 720));

    Listen(TRACE_LEVEL_ERROR, 0);
    CMediaTypePrinter printer(type.Get());
    ASSERT_NE(nullptr, printer.ToString());
    // The size is packed as width in the high 32 bits and height in the low ones: 1280 *
    // 4294967296 + 720 = 5497558139600. The text gathered before the missing key is kept.
    EXPECT_STREQ("MF_MT_SUBTYPE={47504A4D-0000-0010-8000-00AA00389B71} : "
                 "MF_MT_FRAME_SIZE=5497558139600  (high: 1280 low: 720)",
                 printer.ToString());
    // ToString has run twice by now, so a single record also shows that the second call did not
    // repeat the dump.
    ASSERT_EQ(1u, records.size());
    ASSERT_EQ(1u, records[0].values.size());
    EXPECT_EQ(static_cast<uint32_t>(MF_E_ATTRIBUTENOTFOUND), records[0].U32(0));
}

TEST_F(UtilPortableTest, AllocationFailuresGiveNullAndLeakNothing) {
    PROPVARIANT value;
    PropVariantInit(&value);
    value.vt = VT_UI4;
    value.ulVal = 7;
    pt::ArmFault(1, false);
    EXPECT_EQ(nullptr, FormatAttributeValue(MF_ATTRIBUTE_UINT32, value));
    // Proves that the null came from the injected failure. Arming again restarts the count, which
    // is why it is 1 after the next call too.
    EXPECT_EQ(1u, pt::InjectedFailureCount());
    pt::ArmFault(1, false);
    EXPECT_EQ(nullptr, GuidToString(MFVideoFormat_NV12));
    EXPECT_EQ(1u, pt::InjectedFailureCount());

    // The first buffer: an error event, then the next call builds the text.
    ComPtr<IMFMediaType> type;
    ASSERT_EQ(S_OK, MFCreateMediaType(type.GetAddressOf()));
    ASSERT_EQ(S_OK, type->SetUINT32(MF_MT_SUBTYPE, 5));
    Listen(TRACE_LEVEL_ERROR, 0);
    // Built before the fault is armed, so the allocation that fails is one made by ToString.
    CMediaTypePrinter printer(type.Get());
    pt::ArmFault(1, false);
    EXPECT_EQ(nullptr, printer.ToString());
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(static_cast<uint32_t>(E_OUTOFMEMORY), records[0].U32(0));
    pt::DisarmFault();
    EXPECT_STREQ("MF_MT_SUBTYPE=5", printer.ToString());
}

// Fails each allocation of a long description in turn: a failed growth gives null, and the
// printer still builds the whole text once memory is back.
TEST_F(UtilPortableTest, FailedGrowthGivesNullThenRebuilds) {
    ComPtr<IMFMediaType> type = LongTextType();
    // The temporary printer lives to the end of this statement, long enough for its text to be
    // copied into the string.
    const std::string full = CMediaTypePrinter(type.Get()).ToString();
    ASSERT_GT(full.size(), 1024u);

    bool growthFailed = false;
    // Each round uses a new printer and fails one allocation later than the round before. The loop
    // ends at the first nth that is never reached, when the text must be complete.
    for (uint64_t nth = 1;; ++nth) {
        CMediaTypePrinter printer(type.Get());
        pt::ArmFault(nth, false);
        const char* text = printer.ToString();
        const bool injected = pt::InjectedFailureCount() > 0;
        pt::DisarmFault();
        if (!injected) {
            ASSERT_NE(nullptr, text);
            EXPECT_EQ(full, text);
            break;
        }
        if (!text) {
            // Allocation 1 is the first buffer, so only a null from a later one counts as failed
            // growth.
            growthFailed = growthFailed || nth > 1;
            // The same printer is asked again: a failed build must not leave partial text behind.
            const char* rebuilt = printer.ToString();
            ASSERT_NE(nullptr, rebuilt) << nth;
            EXPECT_EQ(full, rebuilt) << nth;
        } else {
            // A value whose text could not be allocated is left out; the rest stays.
            EXPECT_LT(std::string(text).size(), full.size()) << nth;
            // Both sides are const char pointers, so this compares addresses: the second call must
            // return the very text already built, not a new one.
            EXPECT_EQ(text, printer.ToString()) << nth;
        }
        // Keeps the loop from running on if the injected failures never stop.
        ASSERT_LT(nth, 100u);
    }
    EXPECT_TRUE(growthFailed);
}

}  // namespace
