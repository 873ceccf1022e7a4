// The error kit's records and their standard text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

// Checks how a failure record is turned into text and how failing calls deliver records to a
// logging callback. The text tests start from one fixed record, change a few fields and compare
// the whole formatted string, with the system's message looked up at run time because its wording
// varies. The record tests use a fixture that installs the callback and collects a copy of each
// record in a vector owned by the running test. The callback reaches that vector through a global
// pointer, so both must be withdrawn before the fixture is destroyed.
errkit::FailureInfo Record() {
    errkit::FailureInfo f{};
    f.type = errkit::FailureType::Return;
    f.hr = E_INVALIDARG;
    f.failureCount = 3;
    f.threadId = 0x1a2b;
    f.file = "src\\pins\\basepin.cpp";
    f.line = 120;
    f.module = "dmft.dll";
    f.returnAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(0x7FF6A1B2C3D4ull));
    return f;
}

// The buffer has one element more than the formatter is told about and is filled with '#'. If the
// returned length were cch, buffer[n] would still be in bounds and would show '#' instead of the
// terminator, failing the check.
std::wstring Text(const errkit::FailureInfo& f, size_t cch = errkit::kMaxFailureText) {
    std::vector<wchar_t> buffer(cch + 1, L'#');
    const size_t n = errkit::GetFailureLogString(buffer.data(), cch, f);
    EXPECT_EQ(buffer[n], L'\0');
    return std::wstring(buffer.data(), n);
}

// The system's text for an HRESULT as one line (Windows and Wine word some texts differently).
std::wstring SystemText(HRESULT hr) {
    wchar_t text[256] = {};
    // Inserts are ignored because no arguments are passed for placeholders in the message. When
    // the system has no text, n is 0 and the result is an empty string.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(hr), 0, text, 256, nullptr);
    while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' ')) --n;
    return std::wstring(text, n);
}

TEST(FailureText, LayoutOfEachPart) {
    const std::wstring head = L"src\\pins\\basepin.cpp(120)\\dmft.dll!00007FF6A1B2C3D4: ";
    const std::wstring body = L"ReturnHr(3) tid(1a2b) 80070057 " + SystemText(E_INVALIDARG);
    // The fixed part of body is 31 characters long, so this needs at least two characters of
    // system text. Without it the layout cases would compare records that lack their message.
    ASSERT_GT(body.size(), 32u) << "no system text for E_INVALIDARG";
    struct Case {
        const char* what;
        void (*change)(errkit::FailureInfo&);
        std::wstring expected;
    } cases[] = {
        {"file, no extras", [](errkit::FailureInfo&) {}, head + body},
        {"without a file", [](errkit::FailureInfo& f) { f.file = nullptr; },
         L"dmft.dll!00007FF6A1B2C3D4: " + body},
        {"caller known",
         [](errkit::FailureInfo& f) { f.callerReturnAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(0x10)); },
         head + L"(caller: 0000000000000010) " + body},
        {"function only", [](errkit::FailureInfo& f) { f.function = "SetInputType"; },
         head + body + L"    [SetInputType]\n"},
        {"everything",
         [](errkit::FailureInfo& f) {
             // With all the extras set, they follow four spaces in the order message, context,
             // function, and the code goes in parentheses after the function name. The closing
             // newline appears only when there are extras.
             f.message = L"bad type";
             f.callContext = "ctx";
             f.function = "SetInputType";
             f.code = "pType";
         },
         head + body + L"    Msg:[bad type] CallContext:[ctx] [SetInputType(pType)]\n"},
        {"message only", [](errkit::FailureInfo& f) { f.message = L"m"; }, head + body + L"    Msg:[m] \n"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh record, so one case's changes can't reach the next.
        errkit::FailureInfo f = Record();
        c.change(f);
        EXPECT_EQ(Text(f), c.expected) << c.what;
    }
}

TEST(FailureText, KindTextsAndCodesWithoutSystemText) {
    EXPECT_STREQ(errkit::FailureTypeText(errkit::FailureType::Exception), "Exception");
    EXPECT_STREQ(errkit::FailureTypeText(errkit::FailureType::Return), "ReturnHr");
    EXPECT_STREQ(errkit::FailureTypeText(errkit::FailureType::Log), "LogHr");
    EXPECT_STREQ(errkit::FailureTypeText(errkit::FailureType::FailFast), "FailFast");
    errkit::FailureInfo f = Record();
    f.type = errkit::FailureType::Log;
    f.hr = static_cast<HRESULT>(0xC0DE0001L);  // no system text
    f.file = nullptr;
    EXPECT_EQ(Text(f), L"dmft.dll!00007FF6A1B2C3D4: LogHr(3) tid(1a2b) C0DE0001 ");
}

TEST(FailureText, IsCutToTheBufferAndToTheLimit) {
    errkit::FailureInfo f = Record();
    // A size of 11 leaves room for 10 characters and the terminator.
    EXPECT_EQ(Text(f, 11), L"src\\pins\\b");
    // The record holds only a pointer to this string, so the string has to stay alive until the
    // text is made.
    std::wstring longMessage(5000, L'x');
    f.message = longMessage.c_str();
    f.function = "F";
    const std::wstring full = Text(f, 4096);
    // The message alone is longer than the 4096 elements offered, yet the length is set by
    // kMaxFailureText: a larger buffer does not raise the limit.
    EXPECT_EQ(full.size(), errkit::kMaxFailureText - 1);
}

// The callback is a plain function without a context argument, so this global tells it where to
// store. It is null while no fixture is active.
std::vector<errkit::FailureInfo>* g_seen = nullptr;
void Capture(const errkit::FailureInfo& f) noexcept {
    if (g_seen) g_seen->push_back(f);
}

// RETURN_HR leaves the enclosing function, so it needs one of its own. This function's name is
// also what the test expects in the record.
HRESULT FailingCall() { RETURN_HR(E_POINTER); }
HRESULT SucceedingCall() { RETURN_HR(S_FALSE); }

class FailureRecords : public ::testing::Test {
protected:
    void SetUp() override {
        // The destination is set before the callback is installed, and TearDown undoes the two in
        // reverse order.
        g_seen = &seen_;
        errkit::SetResultLoggingCallback(&Capture);
    }
    void TearDown() override {
        errkit::SetResultLoggingCallback(nullptr);
        g_seen = nullptr;
    }
    std::vector<errkit::FailureInfo> seen_;
};

TEST_F(FailureRecords, ReturnHrRecordsFileLineAndCounts) {
    EXPECT_EQ(FailingCall(), E_POINTER);
    EXPECT_EQ(SucceedingCall(), S_FALSE);  // a success is not recorded
    EXPECT_EQ(FailingCall(), E_POINTER);
    ASSERT_EQ(seen_.size(), 2u);
    // These are copies, not references, because the LOG_HR below appends to seen_ and may move its
    // elements.
    const auto a = seen_[0];
    const auto b = seen_[1];
    EXPECT_EQ(a.type, errkit::FailureType::Return);
    EXPECT_EQ(a.hr, E_POINTER);
    EXPECT_NE(std::string(a.file).find("errkit_test.cpp"), std::string::npos);
    EXPECT_GT(a.line, 0u);
    EXPECT_STREQ(a.function, "FailingCall");
    EXPECT_NE(a.returnAddress, nullptr);
    EXPECT_EQ(a.threadId, GetCurrentThreadId());
    // Only differences are compared, so the test holds whatever the counters start at. The success
    // between the two failures uses up no number.
    EXPECT_EQ(b.failureId, a.failureId + 1);
    EXPECT_EQ(b.failureCount, a.failureCount + 1);

    // Each kind counts on its own; the sequence number is shared.
    EXPECT_EQ(LOG_HR(E_FAIL), E_FAIL);
    ASSERT_EQ(seen_.size(), 3u);
    EXPECT_EQ(seen_[2].type, errkit::FailureType::Log);
    EXPECT_EQ(seen_[2].failureId, b.failureId + 1);
    EXPECT_LT(seen_[2].failureCount, b.failureCount + 1000);
}

TEST_F(FailureRecords, InstallingTheSameCallbackAgainIsAllowed) {
    // SetUp has already installed Capture, so this is the second installation.
    errkit::SetResultLoggingCallback(&Capture);
    EXPECT_EQ(errkit::GetResultLoggingCallback(), &Capture);
}

TEST_F(FailureRecords, ExceptionBoundaryMapsExceptions) {
    struct Case {
        const char* what;
        HRESULT (*body)();
        HRESULT expected;
    } cases[] = {
        {"bad_alloc", [] () -> HRESULT { throw std::bad_alloc(); }, E_OUTOFMEMORY},
        {"out_of_range", [] () -> HRESULT { throw std::out_of_range("i"); }, MF_E_INVALIDINDEX},
        {"anything else", [] () -> HRESULT { throw 42; }, E_UNEXPECTED},
        {"no exception", [] () -> HRESULT { return S_FALSE; }, S_FALSE},
    };
    for (const Case& c : cases) EXPECT_EQ(errkit::ExceptionBoundary(c.body), c.expected) << c.what;
    // The three bodies that throw leave one record each. The S_FALSE result passes through
    // unchanged and leaves none.
    ASSERT_EQ(seen_.size(), 3u);
    EXPECT_EQ(seen_[0].type, errkit::FailureType::Exception);
}

}  // namespace
