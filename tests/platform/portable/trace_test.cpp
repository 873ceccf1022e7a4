// The trace consumer of the portable platform, and the module's trace statements written to it.
#include <gtest/gtest.h>

#include <vector>

#include "platform/testing.h"

// Follows a trace statement from the provider to the consumer. The fixture registers Control as
// the provider's callback, and enabling the provider calls it with a logger handle, level and
// flags, which it copies into the control block passed as its context. Records that get through
// are appended to records_ by the consumer that Enable installs. Since g_TraceControl and g_calls
// are shared by the tests, SetUp resets both and TearDown undoes the registration.
DMFT_TRACE_FILE(0x5e1f0a01, 0x2b3c, 0x4d5e, 0x8f, 0x90, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6);

namespace {
namespace pt = platform::testing;

const GUID kControl = {0x7c3a9d10, 0x1e2f, 0x4a5b, {0x9c, 0x8d, 0x7e, 0x6f, 0x50, 0x41, 0x32, 0x23}};

// One accepted call of Control. For a disable, logger, level and flags stay 0.
struct ControlCall {
    WMIDPREQUESTCODE code;
    TRACEHANDLE logger;
    UCHAR level;
    ULONG flags;
    PVOID context;
};
// Filled while enabling, disabling or registering is still in progress, so tests can read it right
// afterwards without waiting.
std::vector<ControlCall> g_calls;

// A provider's control callback, written as the module writes its own.
ULONG WINAPI Control(WMIDPREQUESTCODE code, PVOID context, ULONG* size, PVOID buffer) {
    *size = 0;
    // The context is whatever pointer was given at registration, so the same callback serves
    // g_TraceControl and the second block in the last test.
    auto* block = static_cast<TraceControlBlock*>(context);
    ControlCall call{code, 0, 0, 0, context};
    if (code == WMI_ENABLE_EVENTS) {
        // The handle has to come first, as level and flags are looked up through it.
        call.logger = GetTraceLoggerHandle(buffer);
        call.level = GetTraceEnableLevel(call.logger);
        call.flags = GetTraceEnableFlags(call.logger);
    } else if (code != WMI_DISABLE_EVENTS) {
        // Leaves before the block is changed or the call recorded.
        return ERROR_INVALID_PARAMETER;
    }
    // On a disable these are the zeros from the initializer, which clears the block.
    block->loggerHandle = call.logger;
    block->level = call.level;
    block->flags = call.flags;
    g_calls.push_back(call);
    return ERROR_SUCCESS;
}

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        g_TraceControl = {};
        TRACE_GUID_REGISTRATION reg = {&kControl, nullptr};
        ASSERT_EQ(RegisterTraceGuidsW(Control, &g_TraceControl, &kControl, 1, &reg, nullptr, nullptr,
                                      &g_TraceControl.registrationHandle),
                  static_cast<ULONG>(ERROR_SUCCESS));
        ASSERT_NE(g_TraceControl.registrationHandle, 0u);
    }
    void TearDown() override {
        // Unregistering does not end the enabled state. Without this step the next SetUp's
        // registration would be enabled at once, adding an unexpected entry to g_calls, and the
        // consumer would keep a pointer to a fixture that is gone.
        pt::DisableProvider(kControl);
        UnregisterTraceGuids(g_TraceControl.registrationHandle);
        g_TraceControl = {};
    }
    // A failed ASSERT here leaves only this helper; the calling test goes on.
    void Enable(UCHAR level, ULONG flags) {
        ASSERT_TRUE(pt::EnableProvider(kControl, level, flags, [this](const pt::TraceRecord& r) { records_.push_back(r); }));
    }
    std::vector<pt::TraceRecord> records_;
};

TEST_F(TraceTest, EnableAndDisableCallTheControlCallback) {
    Enable(TRACE_LEVEL_INFORMATION, 0x4);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].code, WMI_ENABLE_EVENTS);
    EXPECT_NE(g_calls[0].logger, 0u);
    EXPECT_EQ(g_calls[0].level, TRACE_LEVEL_INFORMATION);
    EXPECT_EQ(g_calls[0].flags, 0x4u);
    EXPECT_EQ(g_calls[0].context, &g_TraceControl);

    Enable(TRACE_LEVEL_ERROR, 0xFF);  // enabling again passes the new level and flags
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[1].level, TRACE_LEVEL_ERROR);
    EXPECT_EQ(g_calls[1].flags, 0xFFu);

    pt::DisableProvider(kControl);
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[2].code, WMI_DISABLE_EVENTS);
    EXPECT_EQ(g_TraceControl.loggerHandle, 0u);

    // No provider is registered under this GUID, so enabling it reports false.
    const GUID unknown = {1, 0, 0, {}};
    EXPECT_FALSE(pt::EnableProvider(unknown, 4, 4, nullptr));
}

TEST_F(TraceTest, StatementsCarryGuidNumberFlagsValuesThreadAndTime) {
    Enable(TRACE_LEVEL_INFORMATION, 0x4);
    // A lower bound for the record's timestamp, which is compared with it below.
    const uint64_t before = static_cast<uint64_t>(MFGetSystemTime());
    const char* nullNarrow = nullptr;
    const wchar_t* nullWide = nullptr;
    // A record's number is the source line of its statement, so the TRACE_INFO must stay on the
    // very next line; anything put between them breaks the check.
    const int line = __LINE__ + 1;
    TRACE_INFO(static_cast<UINT32>(7), static_cast<UINT64>(1) << 40, "pin", L"wide", nullNarrow, nullWide, E_FAIL);
    ASSERT_EQ(records_.size(), 1u);
    const pt::TraceRecord& r = records_[0];
    EXPECT_TRUE(IsEqualGUID(r.messageGuid, kTraceFileGuid));
    EXPECT_EQ(r.number, line);
    EXPECT_EQ(r.messageFlags, 0x2Bu);
    ASSERT_EQ(r.values.size(), 7u);
    EXPECT_EQ(r.U32(0), 7u);
    EXPECT_EQ(r.U64(1), 1ull << 40);
    EXPECT_EQ(r.Str(2), "pin");
    EXPECT_EQ(r.values[2].size(), 4u) << "narrow strings go with their terminator";
    EXPECT_EQ(r.WStr(3), L"wide");
    // A null string pointer is sent as the text NULL, in the width of its type.
    EXPECT_EQ(r.Str(4), "NULL");
    EXPECT_EQ(r.WStr(5), L"NULL");
    EXPECT_EQ(static_cast<HRESULT>(r.U32(6)), E_FAIL);
    EXPECT_EQ(r.threadId, GetCurrentThreadId());
    EXPECT_GE(r.timestamp, before);

    TRACE_ERROR();
    ASSERT_EQ(records_.size(), 2u);
    EXPECT_TRUE(records_[1].values.empty());
    EXPECT_GT(records_[1].sequence, records_[0].sequence);
}

TEST_F(TraceTest, LevelAndFlagDecideWhichStatementsGoOut) {
    // An info statement needs both a level of at least TRACE_LEVEL_INFORMATION and flag 0x4. The
    // warning row fails on the level alone, the 0x1 row on the flag alone.
    struct Case {
        UCHAR level;
        ULONG flags;
        bool info;
        bool error;
    } cases[] = {
        {TRACE_LEVEL_INFORMATION, 0x4, true, true},
        {TRACE_LEVEL_VERBOSE, 0x4, true, true},
        {TRACE_LEVEL_WARNING, 0x4, false, true},
        {TRACE_LEVEL_INFORMATION, 0x1, false, true},  // errors go out whatever the level and flags
        {TRACE_LEVEL_NONE, 0x0, false, true},
    };
    for (const Case& c : cases) {
        Enable(c.level, c.flags);
        records_.clear();
        int evaluated = 0;
        // The increment sits inside the argument to show whether the statement evaluated it.
        TRACE_INFO(static_cast<UINT32>(++evaluated));
        EXPECT_EQ(records_.size(), c.info ? 1u : 0u) << int(c.level) << "/" << c.flags;
        EXPECT_EQ(evaluated, c.info ? 1 : 0) << "a disabled statement evaluates nothing";
        TRACE_ERROR(static_cast<UINT32>(1));
        EXPECT_EQ(records_.size(), (c.info ? 1u : 0u) + (c.error ? 1u : 0u));
    }
    // Errors ignore level and flags, but they still need an enabled provider: after this nothing
    // goes out and the argument is not evaluated.
    pt::DisableProvider(kControl);
    records_.clear();
    int evaluated = 0;
    TRACE_ERROR(static_cast<UINT32>(++evaluated));
    EXPECT_TRUE(records_.empty());
    EXPECT_EQ(evaluated, 0);
}

TEST_F(TraceTest, ProviderRegisteredAfterEnableIsEnabledAtOnce) {
    Enable(TRACE_LEVEL_INFORMATION, 0x4);
    // Drops the fixture's registration while the provider stays enabled.
    UnregisterTraceGuids(g_TraceControl.registrationHandle);
    // Removes the call made by Enable, so the one counted below can come only from the new
    // registration.
    g_calls.clear();
    TraceControlBlock second{};
    ASSERT_EQ(RegisterTraceGuidsW(Control, &second, &kControl, 0, nullptr, nullptr, nullptr,
                                  &second.registrationHandle),
              static_cast<ULONG>(ERROR_SUCCESS));
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].code, WMI_ENABLE_EVENTS);
    EXPECT_EQ(second.level, TRACE_LEVEL_INFORMATION);
    // Writes directly through the handle the callback stored in second. The record reaches the
    // consumer installed before this registration existed. The null pointer with size 0 ends the
    // argument list.
    EXPECT_EQ(TraceMessage(second.loggerHandle, 0x2B, &kControl, 1, nullptr, size_t{0}),
              static_cast<ULONG>(ERROR_SUCCESS));
    EXPECT_EQ(records_.size(), 1u);
    UnregisterTraceGuids(second.registrationHandle);
    EXPECT_EQ(TraceMessage(0, 0x2B, &kControl, 1, nullptr, size_t{0}), static_cast<ULONG>(ERROR_INVALID_HANDLE));
}

}  // namespace
