// The strategies of the schedule exploration: bounded-exhaustive (every schedule with at most a
// given number of preemptions), PCT (random priorities with a few change points) and the replay
// of one schedule. A schedule is written as its departures from the default choice
// (platform::explore::DefaultChoice): "sched:" then step.thread pairs, for example
// "sched:17.1,40.0"; a PCT run is written "pct:depth:steps:seed". Steps count the scheduling
// points in use: every one, or with "-sync" after the prefix ("sched-sync:", "pct-sync:") all
// but the interlocked operations. Either form is a seed: it decides the run, and replays it
// exactly. A seed may end in "@" and the digest of its run's choices (Recorder::Digest), which
// its replay must meet.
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
    std::optional<uint64_t> digest;   // of the run it came from
};
std::optional<Seed> ParseSeed(const std::string& text);

// Wraps a strategy and writes down where its choices depart from the default, and a digest of
// every choice of the run (the step, who ran, who could, who was chosen): two runs with one
// digest met the same choices and took the same ones.
class Recorder final : public Strategy {
public:
    explicit Recorder(Strategy& inner) : inner_(inner) {}
    void OnThreadCreated(int thread) override { inner_.OnThreadCreated(thread); }
    int Choose(const Decision& d) override;
    const std::vector<Departure>& Departures() const { return departures_; }
    unsigned Preemptions() const { return preemptions_; }
    uint64_t Digest() const { return digest_; }

private:
    void Mix(uint64_t value);
    Strategy& inner_;
    std::vector<Departure> departures_;
    unsigned preemptions_ = 0;
    uint64_t digest_ = 0xcbf29ce484222325ull;
};
std::string DigestText(uint64_t digest);

// A strategy that follows a schedule made by an earlier run, and can tell when a run has left
// it: the choices it was made from are not the ones this run meets, so the run is not decided by
// its schedule and a seed taken from it would not replay.
class Following {
public:
    virtual ~Following() = default;
    // Empty while the last run followed its schedule; otherwise the first place it left it.
    virtual std::string Divergence() const = 0;
};

// Replays a schedule. The run leaves it when a departure's step finds the thread it names unable
// to run or already the default choice, or when the run ends before a departure's step.
class Replay final : public Strategy, public Following {
public:
    explicit Replay(std::vector<Departure> departures) : departures_(std::move(departures)) {}
    int Choose(const Decision& d) override;
    std::string Divergence() const override;

private:
    std::vector<Departure> departures_;
    size_t next_ = 0;
    uint64_t lastStep_ = 0;
    std::string divergence_;
};

// Depth-first over the schedules with at most bound preemptions. A switch where the current
// thread cannot go on is free, and every choice there is explored too.
// Each run replays the prefix of the tree it was given; a run that meets other choices in that
// prefix than the run the prefix came from has left its schedule.
class Exhaustive final : public Strategy, public Following {
public:
    explicit Exhaustive(unsigned bound) : bound_(bound) {}
    int Choose(const Decision& d) override;
    // After a run: prepares the next schedule; false when every one has been run.
    bool Advance();
    std::string Divergence() const override;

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
    uint64_t lastStep_ = 0;
    std::string divergence_;  // of the run in progress or the last one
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
