// The error-reporting kit: failure records, their standard text, one module logging callback,
// fail-fast, and the exception boundary of interface methods. Ours on both platforms.
#pragma once

#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

namespace errkit {

enum class FailureType : int { Exception = 0, Return = 1, Log = 2, FailFast = 3 };

// Texts of the kinds as they appear in the failure text: "Exception", "ReturnHr", "LogHr", "FailFast".
const char* FailureTypeText(FailureType type) noexcept;

struct FailureInfo {
    FailureType type;
    HRESULT hr;
    long failureId;              // process-wide failure sequence number
    unsigned failureCount;       // failures of this kind so far
    const wchar_t* message;      // optional
    DWORD threadId;
    const char* code;            // optional: the failing expression
    const char* function;        // optional
    const char* file;            // optional
    unsigned line;
    const char* module;
    void* returnAddress;
    void* callerReturnAddress;   // optional
    const char* callContext;     // optional
};

using LoggingCallback = void (*)(const FailureInfo& failure) noexcept;

// Installs the module's logging callback. Installing the same one again is allowed; a different
// one while one is installed ends the process (fail-fast 7). Null clears the slot.
void SetResultLoggingCallback(LoggingCallback callback) noexcept;
LoggingCallback GetResultLoggingCallback() noexcept;

// The module name in failure texts (for example "dmft.dll"); set once at attach.
void SetModuleName(const char* name) noexcept;

// Builds the standard failure text (at most cch - 1 characters plus the terminator, cch <= 2048).
// Returns the length written.
size_t GetFailureLogString(wchar_t* buffer, size_t cch, const FailureInfo& failure) noexcept;

constexpr size_t kMaxFailureText = 2048;

// Records a failure: fills the record, calls the logging callback and writes the text to the
// debugger when one is attached. A success code ends the process (fail-fast 7).
void ReportFailure(FailureType type, HRESULT hr, const char* file, unsigned line, const char* function,
                   void* returnAddress, void* callerReturnAddress, const wchar_t* message = nullptr) noexcept;

[[noreturn]] void FailFast(unsigned code = FAST_FAIL_FATAL_APP_EXIT) noexcept;

// Turns exceptions into HRESULTs at an interface boundary.
HRESULT ResultFromCaughtException() noexcept;

template <class F>
HRESULT ExceptionBoundary(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return ResultFromCaughtException();
    }
}

// Container insertions at an interface boundary: an allocation failure becomes its HRESULT.
// Unlike a lambda handed to ExceptionBoundary, the container stays visible to the lock analysis.
template <class Container, class... Args>
HRESULT EmplaceBackNoThrow(Container& container, Args&&... args) noexcept {
    try {
        container.emplace_back(std::forward<Args>(args)...);
        return S_OK;
    } catch (...) {
        return ResultFromCaughtException();
    }
}

template <class Container, class... Args>
HRESULT EmplaceNoThrow(Container& container, Args&&... args) noexcept {
    try {
        container.emplace(std::forward<Args>(args)...);
        return S_OK;
    } catch (...) {
        return ResultFromCaughtException();
    }
}

}  // namespace errkit

#if defined(__GNUC__)
#define ERRKIT_RETURN_ADDRESS() __builtin_return_address(0)
#else
#include <intrin.h>  // _ReturnAddress
#define ERRKIT_RETURN_ADDRESS() _ReturnAddress()
#endif

// Records a failure of kind "ReturnHr" and returns it; a success code is returned silently.
#define RETURN_HR(hrExpr)                                                                            \
    do {                                                                                             \
        const HRESULT errkit_hr_ = (hrExpr);                                                         \
        if (FAILED(errkit_hr_))                                                                      \
            ::errkit::ReportFailure(::errkit::FailureType::Return, errkit_hr_, __FILE__, __LINE__, \
                                    __func__, ERRKIT_RETURN_ADDRESS(), nullptr);                     \
        return errkit_hr_;                                                                           \
    } while (0)

// Records a failure of kind "LogHr" and goes on; evaluates to the HRESULT.
#define LOG_HR(hrExpr)                                                                                \
    ([&](HRESULT errkit_hr_) {                                                                        \
        if (FAILED(errkit_hr_))                                                                       \
            ::errkit::ReportFailure(::errkit::FailureType::Log, errkit_hr_, __FILE__, __LINE__, __func__, \
                                    ERRKIT_RETURN_ADDRESS(), nullptr);                                \
        return errkit_hr_;                                                                            \
    }(hrExpr))
