// The error kit: failure records, their standard text, the module logging callback, fail-fast.
#include <atomic>
#include <cstdio>
#include <cwchar>

#include "platform/platform.h"

namespace errkit {

namespace {
std::atomic<LoggingCallback> g_callback{nullptr};
// Holds the caller's pointer, not a copy, so the string given to SetModuleName must outlive its
// use in failure records.
std::atomic<const char*> g_moduleName{""};
std::atomic<long> g_failureId{0};
std::atomic<unsigned> g_failureCounts[4];

constexpr size_t kMaxSystemText = 256;

// Appends to a bounded wide buffer; stops silently at the end (the text is cut, never overrun).
class TextBuilder {
public:
    TextBuilder(wchar_t* buffer, size_t cch) : buffer_(buffer), cch_(cch) {
        if (cch_) buffer_[0] = 0;
    }
    // Narrow text is widened byte by byte, as the platform's %hs does for ASCII.
    void Narrow(const char* s) {
        // Going through unsigned char keeps a byte such as 0xE9 at 0x00E9 where char is signed,
        // instead of sign-extending it. A null string adds nothing.
        for (; s && *s; ++s) Put(static_cast<wchar_t>(static_cast<unsigned char>(*s)));
    }
    void Wide(const wchar_t* s) {
        for (; s && *s; ++s) Put(*s);
    }
    template <class... A>
    void Format(const char* format, A... args) {
        // snprintf cuts a piece at 63 characters, so only short numeric pieces come through here;
        // text of open length goes through Narrow or Wide directly.
        char text[64];
        std::snprintf(text, sizeof text, format, args...);
        Narrow(text);
    }
    // Pointers as the platform prints %p: 16 upper-case hexadecimal digits.
    void Pointer(const void* p) { Format("%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p))); }
    size_t Length() const { return length_; }

private:
    void Put(wchar_t c) {
        // Keeps the last element for the terminator: with cch_ 4, the fourth character finds
        // length_ 3, and since 3 + 1 >= 4 it is dropped.
        if (length_ + 1 >= cch_) return;
        buffer_[length_++] = c;
        buffer_[length_] = 0;
    }
    wchar_t* buffer_;
    size_t cch_;
    size_t length_ = 0;
};
}  // namespace

const char* FailureTypeText(FailureType type) noexcept {
    switch (type) {
        case FailureType::Exception: return "Exception";
        case FailureType::Return: return "ReturnHr";
        case FailureType::Log: return "LogHr";
        case FailureType::FailFast: return "FailFast";
    }
    return "Unknown";
}

void SetResultLoggingCallback(LoggingCallback callback) noexcept {
    if (!callback) {
        g_callback.store(nullptr);
        return;
    }
    LoggingCallback expected = nullptr;
    // A failed exchange loads the current callback into expected, so registering the same callback
    // twice passes, while a different one fails fast. To replace a callback, clear it with null
    // first.
    if (!g_callback.compare_exchange_strong(expected, callback) && expected != callback)
        FailFast(FAST_FAIL_FATAL_APP_EXIT);
}

LoggingCallback GetResultLoggingCallback() noexcept { return g_callback.load(); }

void SetModuleName(const char* name) noexcept { g_moduleName.store(name ? name : ""); }

size_t GetFailureLogString(wchar_t* buffer, size_t cch, const FailureInfo& f) noexcept {
    if (!buffer || cch == 0) return 0;
    if (cch > kMaxFailureText) cch = kMaxFailureText;
    TextBuilder out(buffer, cch);
    if (f.file) {
        out.Narrow(f.file);
        out.Format("(%u)\\", f.line);
    }
    out.Narrow(f.module);
    out.Narrow("!");
    out.Pointer(f.returnAddress);
    out.Narrow(": ");
    if (f.callerReturnAddress) {
        out.Narrow("(caller: ");
        out.Pointer(f.callerReturnAddress);
        out.Narrow(") ");
    }
    out.Narrow(FailureTypeText(f.type));
    out.Format("(%d) tid(%x) %08X ", static_cast<int>(f.failureCount), static_cast<unsigned>(f.threadId),
               static_cast<unsigned>(f.hr));
    // The system's text for the HRESULT, as one line.
    wchar_t system[kMaxSystemText] = {};
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(f.hr), 0, system, static_cast<DWORD>(kMaxSystemText), nullptr);
    // Bounds the index of the terminator written below. The loop then strips the line end: "Access
    // is denied." with CR LF has n 19 and is cut to 17. A failed lookup gives n 0 and an empty
    // text.
    if (n >= kMaxSystemText) n = kMaxSystemText - 1;
    while (n > 0 && (system[n - 1] == L'\r' || system[n - 1] == L'\n' || system[n - 1] == L' ')) --n;
    system[n] = 0;
    out.Wide(system);
    if (f.message || f.callContext || f.function) {
        out.Narrow("    ");
        if (f.message) {
            out.Narrow("Msg:[");
            out.Wide(f.message);
            out.Narrow("] ");
        }
        if (f.callContext) {
            out.Narrow("CallContext:[");
            out.Narrow(f.callContext);
            out.Narrow("] ");
        }
        if (f.function) {
            out.Narrow("[");
            out.Narrow(f.function);
            if (f.code) {
                out.Narrow("(");
                out.Narrow(f.code);
                out.Narrow(")");
            }
            out.Narrow("]");
        }
        out.Narrow("\n");
    }
    return out.Length();
}

void ReportFailure(FailureType type, HRESULT hr, const char* file, unsigned line, const char* function,
                   void* returnAddress, void* callerReturnAddress, const wchar_t* message) noexcept {
    if (SUCCEEDED(hr)) FailFast(FAST_FAIL_FATAL_APP_EXIT);  // a success is never a failure
    FailureInfo f{};
    f.type = type;
    f.hr = hr;
    // fetch_add returns the old value, so the first failure gets 1. The id runs across all types,
    // while the count below is kept by type.
    f.failureId = g_failureId.fetch_add(1) + 1;
    f.failureCount = g_failureCounts[static_cast<int>(type) & 3].fetch_add(1) + 1;
    f.message = message;
    f.threadId = GetCurrentThreadId();
    f.function = function;
    f.file = file;
    f.line = line;
    f.module = g_moduleName.load();
    f.returnAddress = returnAddress;
    f.callerReturnAddress = callerReturnAddress;
    // One load serves both the test and the call, so a concurrent clearing of the callback cannot
    // put a null between them. The callback runs on the failing thread, before this function goes
    // on.
    if (LoggingCallback callback = g_callback.load()) callback(f);
    if (IsDebuggerPresent()) {
        wchar_t text[kMaxFailureText];
        GetFailureLogString(text, kMaxFailureText, f);
        OutputDebugStringW(text);
    }
    // Comes last so that the callback and an attached debugger receive the record first.
    if (type == FailureType::FailFast) FailFast(FAST_FAIL_FATAL_APP_EXIT);
}

void FailFast(unsigned code) noexcept { PlatformFailFast(code); }

HRESULT ResultFromCaughtException() noexcept {
    HRESULT hr = E_UNEXPECTED;
    // A bare throw with no exception in flight would call std::terminate, so that case skips the
    // rethrow and keeps E_UNEXPECTED.
    if (std::current_exception()) {
        try {
            throw;
        } catch (const std::bad_alloc&) {
            hr = E_OUTOFMEMORY;
        } catch (const std::out_of_range&) {
            hr = MF_E_INVALIDINDEX;
        } catch (...) {
            hr = E_UNEXPECTED;
        }
    }
    ReportFailure(FailureType::Exception, hr, nullptr, 0, nullptr, ERRKIT_RETURN_ADDRESS(), nullptr);
    return hr;
}

}  // namespace errkit
