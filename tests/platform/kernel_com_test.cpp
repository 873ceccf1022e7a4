// Kernel and COM basics the module relies on: GUID text, text conversion, bounded printing,
// re-entrant critical sections, events, last error and module names.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cwchar>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace {
using namespace std::chrono_literals;

const GUID kGuid = {0x3231564E, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

TEST(ComStrings, GuidInRegistryForm) {
    WCHAR text[39];
    EXPECT_EQ(StringFromGUID2(kGuid, text, 39), 39);
    EXPECT_STREQ(text, L"{3231564E-0000-0010-8000-00AA00389B71}");
    EXPECT_EQ(StringFromGUID2(kGuid, text, 38), 0) << "no room for the terminator";

    LPOLESTR allocated = nullptr;
    ASSERT_EQ(StringFromCLSID(MFVideoFormat_NV12, &allocated), S_OK);
    EXPECT_STREQ(allocated, L"{3231564E-0000-0010-8000-00AA00389B71}");
    CoTaskMemFree(allocated);
}

TEST(ComStrings, Utf8RoundTrip) {
    const wchar_t* wide = L"caf\u00e9 \u20ac";
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    ASSERT_EQ(bytes, 10);  // c a f (2) space (3) NUL
    char narrow[16] = {};
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, narrow, sizeof narrow, nullptr, nullptr), bytes);
    EXPECT_STREQ(narrow, "caf\xc3\xa9 \xe2\x82\xac");
    WCHAR back[16] = {};
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, narrow, -1, back, 16), 7);
    EXPECT_STREQ(back, wide);
    char tiny[4];
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, tiny, sizeof tiny, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(ComStrings, BoundedPrintingTruncatesAndSaysSo) {
    WCHAR buffer[8];
    EXPECT_EQ(StringCchPrintfW(buffer, 8, L"%u-%ls", 42u, L"ab"), S_OK);
    EXPECT_STREQ(buffer, L"42-ab");
    EXPECT_EQ(StringCchPrintfW(buffer, 8, L"%ls", L"0123456789"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_STREQ(buffer, L"0123456");
    // The platform's own forms: %s is wide and %hs narrow in the wide printf.
    EXPECT_EQ(StringCchPrintfW(buffer, 8, L"%s|%hs", L"w", "n"), S_OK);
    EXPECT_STREQ(buffer, L"w|n");
    char narrow[32];
    EXPECT_EQ(StringCchPrintfA(narrow, sizeof narrow, "%I64d %S", -5ll, L"wide"), S_OK);
    EXPECT_STREQ(narrow, "-5 wide");
}

TEST(CriticalSection, IsReentrantAndExcludesOtherThreads) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);  // the owner enters again
    std::atomic<bool> entered{false};
    std::thread other([&] {
        EnterCriticalSection(&cs);
        entered = true;
        LeaveCriticalSection(&cs);
    });
    LeaveCriticalSection(&cs);
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(entered) << "one leave of two must keep the section";
    LeaveCriticalSection(&cs);
    other.join();
    EXPECT_TRUE(entered);
    DeleteCriticalSection(&cs);
}

TEST(KernelEvent, AutoResetWakesOneWaitManualResetStaysSignalled) {
    HANDLE autoEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(autoEvent, nullptr);
    ASSERT_NE(manual, nullptr);
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(SetEvent(autoEvent));
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "auto reset";

    ASSERT_TRUE(SetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    ASSERT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        SetEvent(autoEvent);
    });
    EXPECT_EQ(WaitForSingleObject(autoEvent, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    setter.join();
    EXPECT_TRUE(CloseHandle(autoEvent));
    EXPECT_TRUE(CloseHandle(manual));
}

// Each SetEvent of an auto-reset event releases one waiter, or stays set for the next wait when
// nobody waits yet; either way two waiters and two sets release both, and nothing is left set.
TEST(KernelEvent, EachSetOfAnAutoResetEventReleasesOneWaiter) {
    constexpr DWORD kHang = 10000;  // only decides that a waiter hangs
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> released{0};
        auto waiter = [&] {
            if (WaitForSingleObject(event, kHang) == WAIT_OBJECT_0) ++released;
        };
        std::thread a(waiter), b(waiter);
        ASSERT_TRUE(SetEvent(event));
        // The first set is taken before the second: a set event cannot count twice.
        const auto hang = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHang);
        while (released.load() < 1 && std::chrono::steady_clock::now() < hang) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(SetEvent(event));
        a.join();
        b.join();
        EXPECT_EQ(2, released.load());
        EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "nothing left set";
    }
    EXPECT_TRUE(CloseHandle(event));
}

TEST(KernelEvent, WaitOnAClosedHandleFailsWithInvalidHandle) {
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(CloseHandle(event));
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_FAILED));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Kernel, LastErrorAndThreadIdAreThreadLocal) {
    // Thread creation and join touch the last error themselves, so both threads hold their values
    // while the other reads and writes its own.
    std::atomic<int> step{0};
    DWORD otherError = 0, otherId = 0;
    std::thread other([&] {
        while (step != 1) std::this_thread::yield();
        SetLastError(5);
        step = 2;
        while (step != 3) std::this_thread::yield();
        otherError = GetLastError();
        otherId = GetCurrentThreadId();
    });
    SetLastError(1234);
    step = 1;
    while (step != 2) std::this_thread::yield();
    const DWORD mine = GetLastError();
    step = 3;
    other.join();
    EXPECT_EQ(mine, 1234u);
    EXPECT_EQ(otherError, 5u);
    EXPECT_NE(otherId, GetCurrentThreadId());
    EXPECT_NE(GetCurrentThreadId(), 0u);
}

TEST(Kernel, ModuleFileNameOfTheProcess) {
    WCHAR path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(std::wcslen(path), n);
    EXPECT_NE(std::wstring(path).find(L"platform_tests"), std::wstring::npos);
    // A cut name reports the full buffer (Windows also terminates it within the buffer; Wine does not).
    WCHAR small[4];
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 4), 4u);
    EXPECT_EQ(small[0], path[0]);
}

TEST(Kernel, SystemTextOfCommonHresults) {
    WCHAR text[256];
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   static_cast<DWORD>(E_INVALIDARG), 0, text, 256, nullptr);
    ASSERT_GT(n, 0u);
    // Windows' text; Wine has its own wording for the same message.
    const std::wstring s(text);
    EXPECT_TRUE(s.rfind(L"The parameter is incorrect.", 0) == 0 || s.rfind(L"Invalid parameter.", 0) == 0) << s;
}

}  // namespace
