// The module's trace statements over classic event tracing (TraceMessage).
//
// Each source file names its own message GUID with DMFT_TRACE_FILE(...); each statement's
// message number is its line, so one statement per line. Values are passed as pointer/size
// pairs: 32-bit integers, 64-bit integers, narrow strings and wide strings ("NULL" for null).
// A disabled statement costs one predictable branch on the control block: its arguments are not
// evaluated and nothing is built.
#pragma once

#include <cstring>
#include <cwchar>
#include <type_traits>

// The module's trace control block (one provider per module).
struct TraceControlBlock {
    TRACEHANDLE registrationHandle;  // from RegisterTraceGuidsW; 0 when not registered
    TRACEHANDLE loggerHandle;        // 0 while no consumer has enabled the provider
    UCHAR level;
    ULONG flags;
    LONG registered;
};
extern TraceControlBlock g_TraceControl;

constexpr ULONG kTraceFlagDefault = 0x4;
constexpr ULONG kTraceMessageFlags = 0x2B;  // sequence | GUID | timestamp | system info

// Written and read without a lock: a stale value writes or skips one event.
inline bool TraceErrorEnabled() noexcept { return g_TraceControl.loggerHandle != 0; }
inline bool TraceLevelEnabled(UCHAR level) noexcept {
    return g_TraceControl.loggerHandle != 0 && (g_TraceControl.flags & kTraceFlagDefault) != 0 &&
           g_TraceControl.level >= level;
}
inline bool TraceInfoEnabled() noexcept { return TraceLevelEnabled(TRACE_LEVEL_INFORMATION); }

namespace trace_detail {
struct Arg {
    const void* data;
    size_t size;
};

template <class T>
Arg ToArg(const T& v) noexcept {
    static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "trace values: integers, enums, strings");
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "trace integers are 32 or 64 bits");
    return {&v, sizeof(T)};
}
inline Arg ToArg(const char* s) noexcept {
    if (!s) s = "NULL";
    return {s, std::strlen(s) + 1};
}
inline Arg ToArg(char* s) noexcept { return ToArg(static_cast<const char*>(s)); }
inline Arg ToArg(const wchar_t* s) noexcept {
    if (!s) s = L"NULL";
    return {s, (std::wcslen(s) + 1) * sizeof(wchar_t)};
}
inline Arg ToArg(wchar_t* s) noexcept { return ToArg(static_cast<const wchar_t*>(s)); }

// Writes one event; at most 8 values.
void Write(const GUID& messageGuid, USHORT number, const Arg* args, size_t count) noexcept;

template <class... A>
void Emit(const GUID& messageGuid, USHORT number, const A&... values) noexcept {
    static_assert(sizeof...(A) <= 8, "at most 8 trace values");
    if constexpr (sizeof...(A) == 0) {
        Write(messageGuid, number, nullptr, 0);
    } else {
        const Arg args[] = {ToArg(values)...};
        Write(messageGuid, number, args, sizeof...(A));
    }
}
}  // namespace trace_detail

#define DMFT_TRACE_FILE(l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    static const GUID kTraceFileGuid = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

#if defined(DMFT_TRACE_COMPILED_OUT)
namespace trace_detail {
template <class... A>
constexpr int Unused(const A&...) noexcept {
    return 0;
}
}  // namespace trace_detail
// Keeps the values "used" without evaluating them: no code is generated.
#define TRACE_ERROR(...) ((void)sizeof(::trace_detail::Unused(__VA_ARGS__)))
#define TRACE_INFO(...) ((void)sizeof(::trace_detail::Unused(__VA_ARGS__)))
#else
// Error events go out whenever a consumer has enabled the provider.
#define TRACE_ERROR(...)                                                                     \
    do {                                                                                     \
        if (TraceErrorEnabled())                                                             \
            trace_detail::Emit(kTraceFileGuid, static_cast<USHORT>(__LINE__) __VA_OPT__(,) __VA_ARGS__); \
    } while (0)
// Information events need flag 0x4 at level 4 or above.
#define TRACE_INFO(...)                                                                      \
    do {                                                                                     \
        if (TraceInfoEnabled())                                                              \
            trace_detail::Emit(kTraceFileGuid, static_cast<USHORT>(__LINE__) __VA_OPT__(,) __VA_ARGS__); \
    } while (0)
#endif

// Tests an HRESULT: a failure is traced as an error event with this statement's number and the
// values given, then returned. A success goes on. No jump, no hidden clean-up: whatever the
// function must undo on failure stays in its own RAII holders.
#define RETURN_IF_FAILED_TRACED(hrExpr, ...)                    \
    do {                                                        \
        const HRESULT trace_failed_hr_ = (hrExpr);              \
        if (FAILED(trace_failed_hr_)) {                         \
            TRACE_ERROR(trace_failed_hr_ __VA_OPT__(,) __VA_ARGS__); \
            return trace_failed_hr_;                            \
        }                                                       \
    } while (0)
