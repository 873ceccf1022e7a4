// The trace statement writer: one TraceMessage per statement, values as pointer/size pairs.
#include "platform/platform.h"

// Starts zeroed, so loggerHandle is 0 and Write returns early until a handle is stored here.
TraceControlBlock g_TraceControl = {};

namespace trace_detail {

namespace {
// The platform reads each value as a pointer and a size_t, and the list ends with a null pointer.
inline void* P(const Arg& a) { return const_cast<void*>(a.data); }
// Typed as a pointer because TraceMessage is variadic: a plain 0 would be passed as an int, which
// can be narrower than the pointer the platform reads.
constexpr void* kEnd = nullptr;
constexpr size_t kEndSize = 0;
}  // namespace

// Reads no more than count elements of a, so a may be null when count is 0.
void Write(const GUID& messageGuid, USHORT number, const Arg* a, size_t count) noexcept {
    // Read once, so the test and the call use the same handle even if the global changes in
    // between.
    const TRACEHANDLE logger = g_TraceControl.loggerHandle;
    if (logger == 0) return;
    const ULONG f = kTraceMessageFlags;
    const GUID* g = &messageGuid;
    // The number of variadic arguments is fixed at compile time, so each count needs a call of its
    // own. With count 2 the call passes a[0] and a[1] as pointer and size, then the end pair. A
    // case that named more elements than its count would read past the caller's array.
    switch (count) {
        case 0: TraceMessage(logger, f, g, number, kEnd, kEndSize); break;
        case 1: TraceMessage(logger, f, g, number, P(a[0]), a[0].size, kEnd, kEndSize); break;
        case 2: TraceMessage(logger, f, g, number, P(a[0]), a[0].size, P(a[1]), a[1].size, kEnd, kEndSize); break;
        case 3:
            TraceMessage(logger, f, g, number, P(a[0]), a[0].size, P(a[1]), a[1].size, P(a[2]), a[2].size, kEnd,
                         kEndSize);
            break;
        case 4:
            TraceMessage(logger, f, g, number, P(a[0]), a[0].size, P(a[1]), a[1].size, P(a[2]), a[2].size, P(a[3]),
                         a[3].size, kEnd, kEndSize);
            break;
        case 5:
            TraceMessage(logger, f, g, number, P(a[0]), a[0].size, P(a[1]), a[1].size, P(a[2]), a[2].size, P(a[3]),
                         a[3].size, P(a[4]), a[4].size, kEnd, kEndSize);
            break;
        case 6:
            TraceMessage(logger, f, g, number, P(a[0]), a[0].size, P(a[1]), a[1].size, P(a[2]), a[2].size, P(a[3]),
                         a[3].size, P(a[4]), a[4].size, P(a[5]), a[5].size, kEnd, kEndSize);
            break;
        case 7:
            TraceMessage(logger, f, g, number, P(a[0]), a[0].size, P(a[1]), a[1].size, P(a[2]), a[2].size, P(a[3]),
                         a[3].size, P(a[4]), a[4].size, P(a[5]), a[5].size, P(a[6]), a[6].size, kEnd, kEndSize);
            break;
        case 8:
            TraceMessage(logger, f, g, number, P(a[0]), a[0].size, P(a[1]), a[1].size, P(a[2]), a[2].size, P(a[3]),
                         a[3].size, P(a[4]), a[4].size, P(a[5]), a[5].size, P(a[6]), a[6].size, P(a[7]), a[7].size,
                         kEnd, kEndSize);
            break;
        default: break;  // Emit allows at most 8
    }
}

}  // namespace trace_detail
