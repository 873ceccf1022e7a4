// The hooks of the controlled mode (platform/explore.h) in the stand-in's primitives. Without
// DMFT_EXPLORE every hook compiles to nothing.
#pragma once

#if defined(DMFT_EXPLORE)
#include <functional>

#include "platform/explore.h"

namespace plat::sched {
using platform::explore::PointKind;

// Whether the calling thread belongs to a controlled run.
bool Controlled() noexcept;
// A scheduling point: another thread may run before this one goes on.
void At(PointKind kind, const void* object);
// A scheduling point, then a block until ready() holds. ready is evaluated only while no
// controlled thread runs, so it may read the object's state without its lock.
void WaitUntil(PointKind kind, const void* object, std::function<bool()> ready);
// The same, except that the scheduler may also choose to end the wait unready (a time-out);
// true when ready.
bool WaitUntilOrTimeOut(PointKind kind, const void* object, std::function<bool()> ready);
// Takes the work item onto the run's own work-queue threads when the caller is controlled
// (references taken as the platform's work queue takes them); false otherwise.
bool Post(IMFAsyncCallback* callback, IMFAsyncResult* result);
}  // namespace plat::sched

#define PLAT_SCHED_AT(kind, object)                                                           \
    do {                                                                                      \
        if (plat::sched::Controlled()) plat::sched::At(plat::sched::PointKind::kind, object); \
    } while (0)
#else
#define PLAT_SCHED_AT(kind, object) \
    do {                            \
    } while (0)
#endif
