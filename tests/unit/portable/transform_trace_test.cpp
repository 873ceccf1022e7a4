// The transform's trace events as a trace consumer sees them: error events whenever the
// provider is enabled, information events only with flag 0x4 at level 4 or above, failure
// records with flag 0x4 at level 2 or above.

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/testing.h"
#include "support/portable/executable.h"
#include "unit/transform_fixture.h"

// Makes the transform write trace events and checks which of them reach a consumer with a given
// level and flags. The fixture keeps the module at one server lock and one transform, counts that
// the unload query's event must report. Each case enables the provider, performs one action,
// disables the provider and only then examines the collected records. A case that expects an event
// looks for one matching record, while a case that expects none requires that no record arrived at
// all.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

namespace dmfttest {
namespace {

namespace pt = platform::testing;

// Picks out the values that are exactly four bytes long, in their order in the record, and skips
// the others. Values of 4, 8 and 4 bytes give two numbers. Records carry no types here, so a
// four-byte value of another kind is returned as a number too.
std::vector<uint32_t> Numbers(const pt::TraceRecord& record) {
    std::vector<uint32_t> numbers;
    for (const std::vector<BYTE>& value : record.values) {
        if (value.size() != sizeof(uint32_t)) continue;
        uint32_t number = 0;
        std::memcpy(&number, value.data(), sizeof(number));
        numbers.push_back(number);
    }
    return numbers;
}

// Reads each value that is a whole number of WCHARs as text, numbers included, so the part
// searched for must be distinctive enough not to turn up by chance.
bool HasText(const pt::TraceRecord& record, const std::wstring& part) {
    for (const std::vector<BYTE>& value : record.values) {
        if (value.empty() || value.size() % sizeof(WCHAR) != 0) continue;
        std::wstring text(value.size() / sizeof(WCHAR), L'\0');
        std::memcpy(text.data(), value.data(), value.size());
        if (text.find(part) != text.npos) return true;
    }
    return false;
}

enum class Action { UnloadQuery, FailingQuery, FailureRecord };

struct TraceCase {
    const char* name;
    UCHAR level;
    ULONG flags;
    Action action;
    bool expectEvent;
    bool disableFirst = false;  // the consumer goes away before the action
};

// GoogleTest finds this by its name and signature and uses it to show the case's name in failure
// messages.
void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }

class TransformTraceTest : public ::testing::TestWithParam<TraceCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(DllMain(ExecutableHandle(), DLL_PROCESS_ATTACH, nullptr));
        ComPtr<IClassFactory> factory;
        ASSERT_HR(S_OK, DllGetClassObject(CLSID_MultipinMft, IID_IClassFactory, factory.ReleaseAndGetVoidAddressOf()));
        // The lock belongs to the module and outlasts this local factory; TearDown releases it
        // through a new one.
        ASSERT_HR(S_OK, factory->LockServer(TRUE));
        ASSERT_HR(S_OK, CreateTransform(IID_IMFDeviceTransform, transform.ReleaseAndGetVoidAddressOf()));
        ASSERT_HR(S_OK, transform->QueryInterface(IID_IMFSampleAllocatorControl, control.ReleaseAndGetVoidAddressOf()));
    }
    void TearDown() override {
        // Comes first because a test that ended early may have left its consumer enabled.
        pt::DisableProvider(DMFT_TRACE_CONTROL_GUID);
        control = nullptr;
        transform = nullptr;
        ComPtr<IClassFactory> factory;
        DllGetClassObject(CLSID_MultipinMft, IID_IClassFactory, factory.ReleaseAndGetVoidAddressOf());
        if (factory) factory->LockServer(FALSE);
        // Released by hand, since the ComPtr would otherwise hold the factory until after the
        // unload check.
        factory = nullptr;
        DllMain(ExecutableHandle(), DLL_PROCESS_DETACH, nullptr);
        EXPECT_HR(S_OK, DllCanUnloadNow());
    }

    ComPtr<IMFDeviceTransform> transform;
    ComPtr<IMFSampleAllocatorControl> control;
};

TEST_P(TransformTraceTest, EventsFollowTheConsumersLevelAndFlags) {
    const TraceCase& c = GetParam();
    struct Sink {
        std::mutex mutex;  // guards records
        std::vector<pt::TraceRecord> records;
    };
    // Shared with the callback, which may outlive this function's locals if an assertion ends the
    // test before the provider is disabled.
    auto sink = std::make_shared<Sink>();
    ASSERT_TRUE(pt::EnableProvider(DMFT_TRACE_CONTROL_GUID, c.level, c.flags, [sink](const pt::TraceRecord& record) {
        std::lock_guard<std::mutex> guard(sink->mutex);
        sink->records.push_back(record);
    }));
    if (c.disableFirst) pt::DisableProvider(DMFT_TRACE_CONTROL_GUID);

    std::function<bool(const pt::TraceRecord&)> expected;
    switch (c.action) {
        case Action::UnloadQuery:
            // One server lock and our transform: lock count 1, object count 1, S_FALSE.
            EXPECT_HR(S_FALSE, DllCanUnloadNow());
            // The comparison is exact: three four-byte values and no more. S_FALSE has the value
            // 1, like both counts.
            expected = [](const pt::TraceRecord& r) { return Numbers(r) == std::vector<uint32_t>{1, 1, 1}; };
            break;
        case Action::FailingQuery: {
            DWORD count = 0;
            EXPECT_HR(E_INVALIDARG, transform->GetStreamCount(nullptr, &count));
            expected = [](const pt::TraceRecord& r) {
                const std::vector<uint32_t> numbers = Numbers(r);
                // The result may stand at any position in the record; only its presence counts.
                return std::find(numbers.begin(), numbers.end(), static_cast<uint32_t>(E_INVALIDARG)) != numbers.end();
            };
            break;
        }
        case Action::FailureRecord: {
            DWORD input = 0;
            MFSampleAllocatorUsage usage{};
            EXPECT_HR(MF_E_INVALIDSTREAMNUMBER, control->GetAllocatorUsage(7, &input, &usage));
            // C00D36B3 is MF_E_INVALIDSTREAMNUMBER in hexadecimal. Both texts must be in the same
            // record, though they may be in different values.
            expected = [](const pt::TraceRecord& r) { return HasText(r, L"ReturnHr") && HasText(r, L"C00D36B3"); };
            break;
        }
    }
    pt::DisableProvider(DMFT_TRACE_CONTROL_GUID);

    std::lock_guard<std::mutex> guard(sink->mutex);
    if (c.expectEvent) {
        EXPECT_TRUE(std::any_of(sink->records.begin(), sink->records.end(), expected))
            << sink->records.size() << " events, none of them the expected one";
    } else {
        EXPECT_TRUE(sink->records.empty()) << sink->records.size() << " events";
    }
}

// The cases lie on both sides of each threshold: levels 3 and 4 for information, 1 and 2 for
// failure records. One case passes flag 0x8, so nonzero flags without 0x4 are seen not to be
// enough. The names become part of the test names and must stay unique, with letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(
    Consumers, TransformTraceTest,
    ::testing::Values(TraceCase{"InformationAtLevel4WithFlag4", 4, 0x4, Action::UnloadQuery, true},
                      TraceCase{"InformationAtLevel5WithFlag4", 5, 0x4, Action::UnloadQuery, true},
                      TraceCase{"NoInformationAtLevel3", 3, 0x4, Action::UnloadQuery, false},
                      TraceCase{"NoInformationWithoutFlag4", 4, 0x8, Action::UnloadQuery, false},
                      TraceCase{"ErrorAtLevel1WithoutFlags", 1, 0x0, Action::FailingQuery, true},
                      TraceCase{"ErrorAtLevel4WithFlag4", 4, 0x4, Action::FailingQuery, true},
                      TraceCase{"NoErrorOnceDisabled", 4, 0x4, Action::FailingQuery, false, true},
                      TraceCase{"FailureRecordAtLevel2WithFlag4", 2, 0x4, Action::FailureRecord, true},
                      TraceCase{"NoFailureRecordWithoutFlag4", 2, 0x0, Action::FailureRecord, false},
                      TraceCase{"NoFailureRecordAtLevel1", 1, 0x4, Action::FailureRecord, false}),
    [](const ::testing::TestParamInfo<TraceCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dmfttest
