// The strategies of the schedule exploration: bounded-exhaustive (every schedule with at most a
// given number of preemptions), PCT (random priorities with a few change points) and the replay
// of one schedule. A schedule is written as its departures from the default choice
// (platform::explore::DefaultChoice): "sched:" then step.thread pairs, for example
// "sched:17.1,40.0"; a PCT run is written "pct:depth:steps:seed". Steps count the scheduling
// points in use: every one, or with "-sync" after the prefix ("sched-sync:", "pct-sync:") all
// but the interlocked operations. Either form is a seed: it decides the run, and replays it
// exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/explore.h"

namespace explore {

using platform::explore::Decision;
using platform::explore::Strategy;

struct Departure {
    uint64_t step;
    int thread;
};
std::string EncodeSchedule(const std::vector<Departure>& departures, uint32_t points);

struct PctSeed {
    unsigned depth;
    uint64_t steps;
    uint64_t seed;
};
std::string EncodePct(const PctSeed& seed, uint32_t points);

struct Seed {
    uint32_t points;                  // the scheduling points in use
    std::optional<PctSeed> pct;       // a PCT run
    std::vector<Departure> schedule;  // otherwise this schedule
};
std::optional<Seed> ParseSeed(const std::string& text);

// Wraps a strategy and writes down where its choices depart from the default.
class Recorder final : public Strategy {
public:
    explicit Recorder(Strategy& inner) : inner_(inner) {}
    void OnThreadCreated(int thread) override { inner_.OnThreadCreated(thread); }
    int Choose(const Decision& d) override;
    const std::vector<Departure>& Departures() const { return departures_; }
    unsigned Preemptions() const { return preemptions_; }

private:
    Strategy& inner_;
    std::vector<Departure> departures_;
    unsigned preemptions_ = 0;
};

class Replay final : public Strategy {
public:
    explicit Replay(std::vector<Departure> departures) : departures_(std::move(departures)) {}
    int Choose(const Decision& d) override;

private:
    std::vector<Departure> departures_;
    size_t next_ = 0;
};

// Depth-first over the schedules with at most bound preemptions. A switch where the current
// thread cannot go on is free, and every choice there is explored too.
class Exhaustive final : public Strategy {
public:
    explicit Exhaustive(unsigned bound) : bound_(bound) {}
    int Choose(const Decision& d) override;
    // After a run: prepares the next schedule; false when every one has been run.
    bool Advance();
    // The last run did not meet the choices the schedule was built from: the scenario is not
    // decided by its schedule alone.
    bool Diverged() const { return diverged_; }

private:
    struct Node {
        Decision decision;
        int chosen;
        std::vector<int> tried;
        unsigned preemptionsBefore;
    };
    static bool IsPreemption(const Decision& d, int thread) { return d.currentEnabled && thread != d.current; }

    unsigned bound_;
    std::vector<Node> stack_;
    size_t position_ = 0;
    bool diverged_ = false;
};

// Probabilistic concurrency testing: every thread gets a random priority (all above depth), the
// highest-priority thread that can run runs, and at depth - 1 random steps the running thread's
// priority drops below every initial one.
class Pct final : public Strategy {
public:
    explicit Pct(const PctSeed& seed);
    void OnThreadCreated(int thread) override;
    int Choose(const Decision& d) override;

private:
    std::mt19937_64 rng_;
    unsigned depth_;
    std::vector<uint64_t> priority_;
    std::vector<uint64_t> changeSteps_;
};

}  // namespace explore
