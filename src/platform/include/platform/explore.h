// Controlled mode of the portable platform (built with DMFT_EXPLORE only): the threads of a
// scenario run one at a time, and at every synchronisation operation of the platform (critical
// section enter and leave, kernel event set, reset and wait, event queue operation, work-queue
// dispatch, interlocked operation) a strategy chooses which thread runs next. A thread blocked
// on a lock, an event or an empty event queue is never chosen until it can go on, so a state
// in which every thread is blocked is a deadlock, seen at the step it happens. The platform's
// work queue runs its callbacks on controlled threads of the run.
#pragma once

#include "platform/platform.h"

#if defined(_WIN32) || !defined(DMFT_EXPLORE)
#error "platform/explore.h is part of the portable platform's controlled build only"
#endif

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::explore {

enum class PointKind : int {
    CsEnter,      // before a critical section is taken (not on re-entry)
    CsLeave,      // after a critical section is freed (not on leaving a re-entry)
    EventSet,     // before SetEvent
    EventReset,   // before ResetEvent
    EventWait,    // before WaitForSingleObject
    QueueOp,      // before an event queue operation
    Dispatch,     // before a work-queue callback is invoked
    Interlocked,  // before an interlocked operation or an acquire load of an interlocked value
    Sleep,        // Sleep
    ThreadEnd,    // a thread has finished
    Count
};
PLATFORM_API const char* PointName(PointKind kind);
inline constexpr uint32_t PointBit(PointKind kind) { return 1u << static_cast<int>(kind); }
inline constexpr uint32_t kAllPoints = (1u << static_cast<int>(PointKind::Count)) - 1;
// Everything but the interlocked operations: these are nearly all reference counts.
inline constexpr uint32_t kSyncPoints = kAllPoints & ~PointBit(PointKind::Interlocked);

// A choice of the next thread. Threads are numbered in order of creation, from 0.
struct Decision {
    uint64_t step;             // the scheduling point's index in the run, from 0
    int current;               // the thread at the point (-1: the run's first choice)
    bool currentEnabled;       // whether that thread could go on
    std::vector<int> enabled;  // the threads that can run, ascending; never empty
    std::vector<int> timingOut;  // those of them that would end a timed wait unready
};

// The thread that runs when nobody chooses otherwise: the current one while it can go on, else
// the lowest-numbered thread that can run without timing out, else the lowest-numbered one. A
// schedule is its list of departures from this.
inline int DefaultChoice(const Decision& d) {
    if (d.currentEnabled) return d.current;
    for (int t : d.enabled) {
        bool timing = false;
        for (int w : d.timingOut) timing = timing || w == t;
        if (!timing) return t;
    }
    return d.enabled.front();
}

class Strategy {
public:
    virtual ~Strategy() = default;
    virtual void OnThreadCreated(int /*thread*/) {}
    // One of d.enabled.
    virtual int Choose(const Decision& d) = 0;
};

struct StepRecord {
    uint64_t step;
    int thread;
    PointKind kind;
    const void* object;
};

struct Limits {
    uint64_t maxSteps = 200000;  // more scheduling points than this in one run: a livelock
    unsigned stallSeconds = 60;  // a thread that reaches no scheduling point for this long
    uint32_t points = kAllPoints;
    size_t traceTail = 48;  // the last steps kept for the report
};

enum class Outcome {
    Completed,  // every thread finished
    Deadlock,   // every thread left is blocked
    StepLimit,
    Stalled,    // a thread blocked somewhere the scheduler does not see, or spins without a point
};
PLATFORM_API const char* OutcomeName(Outcome outcome);

struct Result {
    Outcome outcome = Outcome::Completed;
    std::string detail;  // for a deadlock: where each thread is blocked
    uint64_t steps = 0;
    std::vector<StepRecord> tail;
    std::vector<std::string> threadNames;  // by thread number
};

struct ThreadSpec {
    std::string name;
    std::function<void()> body;
};

// Runs the threads under the strategy until all have finished (work-queue threads end when
// nothing else is left). Called from a thread that is not itself controlled; one run at a time.
// After any outcome but Completed the threads stay where they stopped (they cannot be unwound
// safely), so the process has to end once it has reported.
PLATFORM_API Result Execute(const std::vector<ThreadSpec>& threads, Strategy& strategy, const Limits& limits);

// The calling thread's number in the current run, or -1 for a thread outside the run.
PLATFORM_API int CurrentThread();

}  // namespace platform::explore
