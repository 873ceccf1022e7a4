// Classic event tracing: providers register a control callback; a consumer session (tests, the
// host) enables them and receives each TraceMessage as a record on the writing thread.
//
// A logger handle encodes its session: flags in bits 0-31, level in bits 32-39, session number in
// bits 40-62. It is never 0.
#include "internal.h"

#include <cstdarg>
#include <memory>
#include <mutex>
#include <vector>

namespace {
using platform::testing::TraceRecord;
using platform::testing::TraceSink;

// One registration. It is a plain value so that callers can copy it out under Tracing::lock and
// pass the copy to Notify after releasing the lock.
struct Provider {
    TRACEHANDLE registration;
    GUID control;
    WMIDPREQUEST callback;
    PVOID context;
};

// Held through shared_ptr: TraceMessage keeps its own reference while it writes, so the sink stays
// alive even if the session is replaced or disabled meanwhile.
struct Session {
    GUID control;
    TRACEHANDLE logger;
    TraceSink sink;
};

// Shared by providers and the consumer side. EnableProvider keeps at most one session per control
// GUID, and a session stays listed when its provider unregisters.
struct Tracing {
    std::mutex lock;  // guards every field below
    std::vector<Provider> providers;
    std::vector<std::shared_ptr<Session>> sessions;
    TRACEHANDLE nextRegistration = 0;
    uint64_t nextSession = 0;
    // Atomic because TraceMessage increments it after releasing the lock.
    std::atomic<uint64_t> sequence{0};
};

// Allocated once and never destroyed, so tracing from destructors of other static objects still
// finds it.
Tracing& Etw() {
    static Tracing* tracing = new Tracing;
    return *tracing;
}

constexpr ULONG WNODE_FLAG_TRACED_GUID = 0x00020000;
constexpr uint64_t kSessionShift = 40;

// Bits 40-62 only; 0 means that the handle names no session.
uint64_t SessionOf(TRACEHANDLE h) { return (h >> kSessionShift) & 0x7FFFFF; }

// Calls a provider's control callback the way the platform does, outside every lock.
void Notify(const Provider& p, WMIDPREQUESTCODE code, TRACEHANDLE logger) {
    // The handle travels in HistoricalContext, where GetTraceLoggerHandle reads it back when the
    // callback passes in this buffer. The lock is not recursive, so a callback that registers or
    // traces would deadlock if it were held here.
    WNODE_HEADER header{};
    header.BufferSize = sizeof header;
    header.HistoricalContext = logger;
    header.Guid = p.control;
    header.Flags = WNODE_FLAG_TRACED_GUID;
    ULONG size = sizeof header;
    p.callback(code, p.context, &size, &header);
}

// Requires t.lock. Only the session number is compared; the level and flags in the handle play no
// part.
std::shared_ptr<Session> FindSession(Tracing& t, TRACEHANDLE logger) {
    const uint64_t id = SessionOf(logger);
    if (id == 0) return nullptr;
    for (auto& s : t.sessions)
        if (SessionOf(s->logger) == id) return s;
    return nullptr;
}
}  // namespace

extern "C" {

// Registration numbers start at 1. Every entry in guids receives the same number, and all handles
// are filled in before the callback can run, so it may already use them.
ULONG RegisterTraceGuidsW(WMIDPREQUEST callback, PVOID context, LPCGUID control, ULONG guidCount,
                          PTRACE_GUID_REGISTRATION guids, LPCWSTR, LPCWSTR, PTRACEHANDLE registration) {
    if (!callback || !control || !registration || (guidCount && !guids)) return ERROR_INVALID_PARAMETER;
    Tracing& t = Etw();
    Provider p{};
    TRACEHANDLE enabledBy = 0;
    {
        std::lock_guard<std::mutex> guard(t.lock);
        p = Provider{++t.nextRegistration, *control, callback, context};
        t.providers.push_back(p);
        // Finds a session left by an earlier registration of the same control GUID, since
        // unregistering does not end it.
        for (auto& s : t.sessions)
            if (s->control == *control) enabledBy = s->logger;
    }
    for (ULONG i = 0; i < guidCount; ++i) guids[i].RegHandle = reinterpret_cast<HANDLE>(p.registration);
    *registration = p.registration;
    // A session that was waiting for this provider enables it at once.
    if (enabledBy) Notify(p, WMI_ENABLE_EVENTS, enabledBy);
    return ERROR_SUCCESS;
}

// Removes the registration without calling its callback and leaves the session in place. An
// unknown or already removed registration is an error.
ULONG UnregisterTraceGuids(TRACEHANDLE registration) {
    Tracing& t = Etw();
    std::lock_guard<std::mutex> guard(t.lock);
    for (auto it = t.providers.begin(); it != t.providers.end(); ++it) {
        if (it->registration == registration) {
            t.providers.erase(it);
            return ERROR_SUCCESS;
        }
    }
    return ERROR_INVALID_PARAMETER;
}

// Meant for the buffer a control callback receives, which must start with a WNODE_HEADER.
TRACEHANDLE GetTraceLoggerHandle(PVOID buffer) {
    if (!buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return static_cast<TRACEHANDLE>(-1);
    }
    return static_cast<const WNODE_HEADER*>(buffer)->HistoricalContext;
}

// Decodes the handle alone and does not check that the session still exists. A level of 0 is also
// a valid answer, so the last error is set both ways to tell the two apart.
UCHAR GetTraceEnableLevel(TRACEHANDLE logger) {
    if (SessionOf(logger) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<UCHAR>((logger >> 32) & 0xFF);
}

ULONG GetTraceEnableFlags(TRACEHANDLE logger) {
    if (SessionOf(logger) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<ULONG>(logger & 0xFFFFFFFF);
}

// Delivers one record to the session named by the handle, on the calling thread. The level and
// enable flags are not checked here; filtering is left to the caller. A handle whose session was
// replaced or disabled gets ERROR_INVALID_HANDLE.
ULONG TraceMessage(TRACEHANDLE logger, ULONG flags, LPCGUID messageGuid, USHORT number, ...) {
    Tracing& t = Etw();
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> guard(t.lock);
        session = FindSession(t, logger);
    }
    if (!session) return ERROR_INVALID_HANDLE;
    TraceRecord record{};
    // Copying the values allocates, and an exception must not leave a function with a C interface.
    try {
        va_list ap;
        // The platform's signature ends its named parameters with a USHORT, which undergoes
        // promotion; the x86-64 and AArch64 ABIs do not use that parameter's address.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
        va_start(ap, number);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
        size_t total = 0;
        // The arguments are pairs of pointer and size_t, ended by a null pointer. The bytes are
        // copied, so the record does not depend on the caller's data.
        for (;;) {
            const void* data = va_arg(ap, const void*);
            const size_t size = va_arg(ap, size_t);
            if (!data) break;
            total += size;
            // Tested before the copy: the values may total at most 65536 - 72 = 65464 bytes. A
            // larger message is dropped whole and uses up no sequence number.
            if (total + 72 > 64 * 1024) {
                va_end(ap);
                return ERROR_MORE_DATA;
            }
            const BYTE* p = static_cast<const BYTE*>(data);
            record.values.emplace_back(p, p + size);
        }
        va_end(ap);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    record.messageGuid = messageGuid ? *messageGuid : GUID_NULL;
    record.number = number;
    record.messageFlags = flags & 0xFFFF;
    record.threadId = GetCurrentThreadId();
    record.timestamp = plat::Now100ns();
    // The first record gets 1, and the numbering runs across all sessions.
    record.sequence = t.sequence.fetch_add(1) + 1;
    // Called without the lock, so a sink may itself use the tracing functions. It can run on
    // several threads at once, and may still receive a record already under way when
    // DisableProvider returns.
    if (session->sink) session->sink(record);
    return ERROR_SUCCESS;
}

}  // extern "C"

namespace platform::testing {

// Returns false and creates no session when no provider with this control GUID is registered.
// Otherwise every matching provider is called back before it returns.
bool EnableProvider(const GUID& control, UCHAR level, ULONG flags, TraceSink sink) {
    Tracing& t = Etw();
    std::vector<Provider> enabled;
    TRACEHANDLE logger = 0;
    {
        std::lock_guard<std::mutex> guard(t.lock);
        for (const auto& p : t.providers)
            if (p.control == control) enabled.push_back(p);
        if (enabled.empty()) return false;
        // Enabling again replaces the session, with the new level and flags.
        std::erase_if(t.sessions, [&](const auto& s) { return s->control == control; });
        // The number is cut to the 23 bits the handle has room for. When the counter reaches
        // 0x800000 the result is 0, which means no session, so the next number, 1, is taken.
        uint64_t id = ++t.nextSession & 0x7FFFFF;
        if (id == 0) id = ++t.nextSession & 0x7FFFFF;
        // Session 1 with level 5 and flags 3 gives 0x0000010500000003.
        logger = (id << kSessionShift) | (static_cast<uint64_t>(level) << 32) | flags;
        t.sessions.push_back(std::make_shared<Session>(Session{control, logger, std::move(sink)}));
    }
    for (const auto& p : enabled) Notify(p, WMI_ENABLE_EVENTS, logger);
    return true;
}

// The session is removed before the callbacks run, so a provider that traces from its disable
// callback already gets ERROR_INVALID_HANDLE. Does nothing if no session exists for the GUID.
void DisableProvider(const GUID& control) {
    Tracing& t = Etw();
    std::vector<Provider> disabled;
    TRACEHANDLE logger = 0;
    {
        std::lock_guard<std::mutex> guard(t.lock);
        for (auto it = t.sessions.begin(); it != t.sessions.end(); ++it) {
            if ((*it)->control == control) {
                logger = (*it)->logger;
                t.sessions.erase(it);
                // One match is enough, as EnableProvider never leaves two sessions for a GUID.
                break;
            }
        }
        if (!logger) return;
        for (const auto& p : t.providers)
            if (p.control == control) disabled.push_back(p);
    }
    for (const auto& p : disabled) Notify(p, WMI_DISABLE_EVENTS, logger);
}

// Returns 0 for a missing index or a value that is not exactly four bytes, so 0 alone does not
// prove that the value was present.
uint32_t TraceRecord::U32(size_t i) const {
    uint32_t v = 0;
    if (i < values.size() && values[i].size() == sizeof v) std::memcpy(&v, values[i].data(), sizeof v);
    return v;
}

uint64_t TraceRecord::U64(size_t i) const {
    uint64_t v = 0;
    if (i < values.size() && values[i].size() == sizeof v) std::memcpy(&v, values[i].data(), sizeof v);
    return v;
}

// Strips every trailing NUL, since a logged string may include its terminator; NULs inside the
// text are kept.
std::string TraceRecord::Str(size_t i) const {
    if (i >= values.size()) return {};
    const auto& v = values[i];
    std::string s(v.begin(), v.end());
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

std::wstring TraceRecord::WStr(size_t i) const {
    if (i >= values.size()) return {};
    const auto& v = values[i];
    // Rounds down to whole characters: with a 4-byte wchar_t, 10 bytes give 2 characters and the
    // last 2 bytes are dropped. The bytes are copied because the byte vector does not promise
    // wchar_t access.
    std::wstring s(v.size() / sizeof(wchar_t), L'\0');
    std::memcpy(s.data(), v.data(), s.size() * sizeof(wchar_t));
    while (!s.empty() && s.back() == L'\0') s.pop_back();
    return s;
}

}  // namespace platform::testing
