// The controlled mode's scheduler: controlled threads, the hand-over between them, blocking,
// deadlock detection and the run's own work-queue threads.
#include "internal.h"

#if defined(DMFT_EXPLORE)

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "sched.h"

namespace {
namespace ex = platform::explore;
using ex::PointKind;

struct ControlledThread {
    enum class Status { Runnable, Blocked, Finished };
    int id = 0;
    std::string name;
    bool worker = false;  // a work-queue thread: it ends when nothing else is left
    Status status = Status::Runnable;
    std::function<bool()> ready;  // while Blocked
    bool timed = false;           // while Blocked: the scheduler may end the wait unready
    PointKind blockedKind = PointKind::Count;
    const void* blockedObject = nullptr;
    std::condition_variable turn;
    std::thread thread;
};

struct WorkItem {
    IMFAsyncCallback* callback;
    IMFAsyncResult* result;
};

// One run. Every field is guarded by lock; the controlled threads hand the right to run to each
// other under it, so that exactly one of them runs at a time (the one whose number is current).
struct Run {
    std::mutex lock;
    std::condition_variable over;
    std::vector<std::unique_ptr<ControlledThread>> threads;
    int current = -1;
    ex::Strategy* strategy = nullptr;
    ex::Limits limits;
    uint64_t steps = 0;
    bool ending = false;  // only work-queue threads are left, all idle: they may finish
    bool finished = false;
    ex::Result result;
    std::deque<WorkItem> work;
    int idleWorkers = 0;
    int workers = 0;
};

Run* g_run = nullptr;  // the run in progress; set and cleared by Execute
__attribute__((tls_model("initial-exec"))) thread_local ControlledThread* t_self = nullptr;

constexpr int kMaxWorkers = 8;  // as many as the platform's work queue runs

void Record(Run& run, int thread, PointKind kind, const void* object) {
    auto& tail = run.result.tail;
    if (run.limits.traceTail == 0) return;
    if (tail.size() == run.limits.traceTail) tail.erase(tail.begin());
    tail.push_back({run.steps, thread, kind, object});
}

void Fail(Run& run, ex::Outcome outcome, std::string detail) {
    if (run.finished) return;
    run.result.outcome = outcome;
    run.result.detail = std::move(detail);
    run.finished = true;
    run.over.notify_all();
}

std::string DescribeBlocked(const Run& run) {
    std::string text;
    for (const auto& t : run.threads) {
        if (t->status == ControlledThread::Status::Finished) continue;
        char line[160];
        std::snprintf(line, sizeof line, "  thread %d (%s): blocked at %s of %p%s\n", t->id, t->name.c_str(),
                      ex::PointName(t->blockedKind), t->blockedObject, t->worker ? " [work queue, idle]" : "");
        text += line;
    }
    return text;
}

// Chooses the thread that runs next; lock held. -1 when the run is over, completed or failed.
int PickNext(Run& run, ControlledThread* self, PointKind kind, const void* object) {
    if (run.finished) return -1;
    Record(run, self ? self->id : -1, kind, object);
    const uint64_t step = run.steps++;
    if (run.steps > run.limits.maxSteps) {
        Fail(run, ex::Outcome::StepLimit, "more scheduling points than the limit: a livelock\n");
        return -1;
    }
    ex::Decision d{step, self ? self->id : -1, false, {}, {}};
    for (;;) {
        d.enabled.clear();
        d.timingOut.clear();
        bool othersLeft = false;
        for (const auto& t : run.threads) {
            using S = ControlledThread::Status;
            if (t->status == S::Finished) continue;
            if (!t->worker) othersLeft = true;
            if (t->status == S::Runnable || t->ready()) {
                d.enabled.push_back(t->id);
            } else if (t->timed) {
                d.enabled.push_back(t->id);
                d.timingOut.push_back(t->id);
            }
        }
        if (!d.enabled.empty()) break;
        if (othersLeft) {
            Fail(run, ex::Outcome::Deadlock, DescribeBlocked(run));
            return -1;
        }
        if (run.ending || run.workers == 0) {
            run.finished = true;
            run.over.notify_all();
            return -1;
        }
        run.ending = true;  // the idle work-queue threads see it and end
    }
    // A thread that has just blocked cannot go on, even where the scheduler could end its wait.
    d.currentEnabled = self && self->status == ControlledThread::Status::Runnable &&
                       std::find(d.enabled.begin(), d.enabled.end(), self->id) != d.enabled.end();
    const int next = run.strategy->Choose(d);
    if (std::find(d.enabled.begin(), d.enabled.end(), next) == d.enabled.end()) {
        Fail(run, ex::Outcome::Stalled, "the strategy chose a thread that cannot run\n");
        return -1;
    }
    return next;
}

// Hands the right to run to next and, unless self has finished, waits until it comes back.
// After a failed run nobody gets it back: the thread stays where it is.
void SwitchTo(Run& run, std::unique_lock<std::mutex>& guard, ControlledThread* self, int next) {
    if (next < 0) {
        if (self && self->status != ControlledThread::Status::Finished) {
            self->turn.wait(guard, [] { return false; });
        }
        return;
    }
    run.current = next;
    if (self && next == self->id) return;
    run.threads[static_cast<size_t>(next)]->turn.notify_one();
    if (!self || self->status == ControlledThread::Status::Finished) return;
    self->turn.wait(guard, [&] { return run.current == self->id; });
}

void Block(Run& run, std::unique_lock<std::mutex>& guard, ControlledThread* self, PointKind kind, const void* object,
           std::function<bool()> ready, bool timed) {
    self->status = ControlledThread::Status::Blocked;
    self->ready = std::move(ready);
    self->timed = timed;
    self->blockedKind = kind;
    self->blockedObject = object;
    SwitchTo(run, guard, self, PickNext(run, self, kind, object));
    self->status = ControlledThread::Status::Runnable;
    self->timed = false;
}

void Spawn(Run& run, std::string name, std::function<void()> body, bool worker);

void WorkerLoop() {
    Run& run = *g_run;
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(run.lock);
            if (run.work.empty()) {
                ++run.idleWorkers;
                auto ready = [&run] { return !run.work.empty() || run.ending; };
                Block(run, guard, t_self, PointKind::Dispatch, &run.work, ready, false);
                --run.idleWorkers;
                if (run.work.empty()) return;  // only idle work-queue threads were left
            }
        }
        WorkItem item{};
        {
            std::lock_guard<std::mutex> guard(run.lock);
            item = run.work.front();
            run.work.pop_front();
        }
        plat::sched::At(PointKind::Dispatch, item.callback);
        item.callback->Invoke(item.result);
        item.result->Release();
        item.callback->Release();
    }
}

void ThreadMain(Run& run, ControlledThread* self, std::function<void()> body) {
    {
        std::unique_lock<std::mutex> guard(run.lock);
        t_self = self;
        self->turn.wait(guard, [&] { return run.current == self->id; });
    }
    body();
    body = nullptr;  // what it holds goes while this thread still has the right to run
    std::unique_lock<std::mutex> guard(run.lock);
    self->status = ControlledThread::Status::Finished;
    SwitchTo(run, guard, self, PickNext(run, self, PointKind::ThreadEnd, nullptr));
    t_self = nullptr;
}

// Lock held.
void Spawn(Run& run, std::string name, std::function<void()> body, bool worker) {
    auto t = std::make_unique<ControlledThread>();
    t->id = static_cast<int>(run.threads.size());
    t->name = std::move(name);
    t->worker = worker;
    ControlledThread* self = t.get();
    run.result.threadNames.push_back(self->name);
    run.threads.push_back(std::move(t));
    if (worker) ++run.workers;
    run.strategy->OnThreadCreated(self->id);
    self->thread =
        std::thread([&run, self, body = std::move(body)]() mutable { ThreadMain(run, self, std::move(body)); });
}

}  // namespace

namespace plat::sched {

bool Controlled() noexcept { return t_self != nullptr; }

void At(PointKind kind, const void* object) {
    if (!t_self) return;
    Run& run = *g_run;
    if (!(run.limits.points & ex::PointBit(kind))) return;
    std::unique_lock<std::mutex> guard(run.lock);
    SwitchTo(run, guard, t_self, PickNext(run, t_self, kind, object));
}

void WaitUntil(PointKind kind, const void* object, std::function<bool()> ready) {
    At(kind, object);
    if (!t_self || ready()) return;
    Run& run = *g_run;
    std::unique_lock<std::mutex> guard(run.lock);
    Block(run, guard, t_self, kind, object, std::move(ready), false);
}

bool WaitUntilOrTimeOut(PointKind kind, const void* object, std::function<bool()> ready) {
    At(kind, object);
    if (!t_self || ready()) return true;
    Run& run = *g_run;
    std::unique_lock<std::mutex> guard(run.lock);
    Block(run, guard, t_self, kind, object, ready, true);
    return ready();
}

bool Post(IMFAsyncCallback* callback, IMFAsyncResult* result) {
    if (!t_self) return false;
    Run& run = *g_run;
    {
        std::lock_guard<std::mutex> guard(run.lock);
        run.work.push_back({callback, result});
        callback->AddRef();
        result->AddRef();
        // As the platform's queue: a new thread only while every thread is busy.
        if (run.idleWorkers == 0 && run.workers < kMaxWorkers) {
            Spawn(run, "work-queue-" + std::to_string(run.workers), WorkerLoop, true);
        }
    }
    return true;
}

}  // namespace plat::sched

namespace platform::explore {

const char* PointName(PointKind kind) {
    switch (kind) {
        case PointKind::CsEnter: return "enter";
        case PointKind::CsLeave: return "leave";
        case PointKind::EventSet: return "set-event";
        case PointKind::EventReset: return "reset-event";
        case PointKind::EventWait: return "wait-event";
        case PointKind::QueueOp: return "event-queue";
        case PointKind::Dispatch: return "dispatch";
        case PointKind::Interlocked: return "interlocked";
        case PointKind::Sleep: return "sleep";
        case PointKind::ThreadEnd: return "thread-end";
        case PointKind::Count: break;
    }
    return "start";
}

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::Completed: return "completed";
        case Outcome::Deadlock: return "deadlock";
        case Outcome::StepLimit: return "step limit";
        case Outcome::Stalled: return "stalled";
    }
    return "?";
}

int CurrentThread() { return t_self ? t_self->id : -1; }

Result Execute(const std::vector<ThreadSpec>& threads, Strategy& strategy, const Limits& limits) {
    // Leaked after a failed run: its threads stay parked on it.
    auto* run = new Run;
    run->strategy = &strategy;
    run->limits = limits;
    g_run = run;
    std::unique_lock<std::mutex> guard(run->lock);
    for (const ThreadSpec& spec : threads) Spawn(*run, spec.name, spec.body, false);
    SwitchTo(*run, guard, nullptr, PickNext(*run, nullptr, PointKind::Count, nullptr));
    uint64_t seen = run->steps;
    auto quiet = std::chrono::steady_clock::now();
    while (!run->finished) {
        run->over.wait_for(guard, std::chrono::milliseconds(200));
        if (run->steps != seen) {
            seen = run->steps;
            quiet = std::chrono::steady_clock::now();
        } else if (!run->finished &&
                   std::chrono::steady_clock::now() - quiet > std::chrono::seconds(limits.stallSeconds)) {
            char text[160];
            std::snprintf(text, sizeof text, "thread %d (%s) reached no scheduling point for %u s\n", run->current,
                          run->current >= 0 ? run->threads[static_cast<size_t>(run->current)]->name.c_str() : "-",
                          limits.stallSeconds);
            Fail(*run, Outcome::Stalled, text);
        }
    }
    run->result.steps = run->steps;
    Result result = run->result;
    if (result.outcome != Outcome::Completed) {
        for (auto& t : run->threads) t->thread.detach();
        return result;
    }
    guard.unlock();
    for (auto& t : run->threads) t->thread.join();
    g_run = nullptr;
    delete run;
    return result;
}

}  // namespace platform::explore

extern "C" PLATFORM_API void PlatformSchedInterlocked(const volatile void* value) {
    if (t_self) plat::sched::At(PointKind::Interlocked, const_cast<const void*>(value));
}

#endif  // DMFT_EXPLORE
