// The schedule exploration's runner: runs scenarios under the bounded-exhaustive strategy, under
// PCT, or one seed, and reports the first failing run with its seed and its decisions.
//
//   explore_runner [--scenario NAME]... [--strategy exhaustive|pct|both] [--bound 2]
//                  [--schedules N] [--runs N] [--depth 3] [--base-seed N] [--points all|sync]
//                  [--seed SEED] [--tail N] [--print-runs] [--recheck] [--list]
//
// Without --points the exhaustive strategy leaves the interlocked operations out as scheduling
// points and PCT alternates between both sets. A run fails when an invariant does not hold, when
// it does not complete, and when it leaves the schedule it replays (the exhaustive strategy's
// prefix, a seed's departures). --print-runs prints every run's seed and the digest of its
// choices; --recheck replays every run from its seed in the same process and fails a run whose
// replay meets other choices. Exit status: 0 clean, 1 a run failed (the report says how to
// replay it), 2 bad arguments.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "explore/scenarios.h"
#include "explore/strategies.h"

namespace explore {
namespace {

namespace ex = platform::explore;

struct Options {
    std::vector<std::string> scenarios;
    bool exhaustive = true;
    bool pct = true;
    unsigned bound = 2;
    uint64_t schedules = 0;  // 0: every schedule within the bound
    unsigned runs = 200;
    unsigned depth = 3;
    uint64_t baseSeed = 1;
    uint32_t points = 0;  // 0: exhaustive without the interlocked points, PCT alternating
    std::string seed;
    size_t tail = 48;
    bool printRuns = false;
    bool recheck = false;
};

struct RunReport {
    bool failed = false;
    ex::Result result;
    std::vector<std::string> violations;
    std::vector<Departure> departures;
    unsigned preemptions = 0;
    uint64_t digest = 0;
    std::string divergence;  // where the run left the schedule it replays
    uint32_t points = ex::kAllPoints;
    std::string setupError;
};

// The SplitMix64 step: neighbouring inputs come out unrelated, and distinct inputs stay distinct
// because each operation can be undone. Unsigned overflow wraps and is intended.
uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

std::string WithDigest(const std::string& seed, uint64_t digest) { return seed + "@" + DigestText(digest); }

// One run of the scenario under the strategy. A run that did not complete leaves its threads
// parked on the world, so the world is kept then.
RunReport RunOnce(const Scenario& scenario, Strategy& strategy, const Following* following, uint32_t points,
                  const Options& options) {
    RunReport report;
    report.points = points;
    auto* world = new World;
    if (!world->Create(&report.setupError) || !scenario.setup(*world, &report.setupError)) {
        report.failed = true;
        return report;
    }
    Recorder recorder(strategy);
    ex::Limits limits;
    limits.points = points;
    limits.traceTail = options.tail;
    {
        std::vector<ex::ThreadSpec> threads = scenario.threads(*world);
        report.result = ex::Execute(threads, recorder, limits);
    }
    report.departures = recorder.Departures();
    report.preemptions = recorder.Preemptions();
    report.digest = recorder.Digest();
    if (following) report.divergence = following->Divergence();
    if (!report.divergence.empty()) report.failed = true;
    if (report.result.outcome != ex::Outcome::Completed) {
        report.failed = true;
        return report;
    }
    scenario.check(*world);
    world->Teardown();
    report.violations = world->violations;
    report.failed = report.failed || !report.violations.empty();
    delete world;
    return report;
}

void PrintReport(const Scenario& scenario, const RunReport& r, const std::string& how, const std::string& seed) {
    const char* what = !r.setupError.empty()                         ? r.setupError.c_str()
                       : r.result.outcome != ex::Outcome::Completed ? ex::OutcomeName(r.result.outcome)
                       : !r.divergence.empty()                      ? "the run departed from the schedule it replays"
                                                                    : "an invariant does not hold";
    std::printf("\nFAIL %s: %s\n", scenario.name.c_str(), what);
    std::printf("  scenario: %s\n", scenario.about.c_str());
    std::printf("  found by: %s\n", how.c_str());
    std::printf("  replay:   explore_runner --scenario %s --seed %s\n", scenario.name.c_str(),
                seed.find('@') == std::string::npos ? WithDigest(seed, r.digest).c_str() : seed.c_str());
    std::printf("  schedule: %s (%u preemption(s), %llu scheduling points)\n",
                EncodeSchedule(r.departures, r.points).c_str(), r.preemptions,
                static_cast<unsigned long long>(r.result.steps));
    if (!r.divergence.empty()) {
        std::printf("  departed: %s\n", r.divergence.c_str());
        std::printf("  (the scenario is not decided by its schedule alone: something outside the run's threads, or\n"
                    "   left over from an earlier run, changed what the run met; the seed will not replay it)\n");
    }
    std::printf("  threads: ");
    for (size_t i = 0; i < r.result.threadNames.size(); ++i) {
        std::printf("%s%zu %s", i ? ", " : "", i, r.result.threadNames[i].c_str());
    }
    std::printf("\n");
    if (!r.result.detail.empty()) std::printf("%s", r.result.detail.c_str());
    for (const std::string& v : r.violations) std::printf("  violated: %s\n", v.c_str());
    if (!r.result.tail.empty()) {
        std::printf("  last scheduling points (step thread point object):\n");
        for (const ex::StepRecord& s : r.result.tail) {
            const char* name = s.thread >= 0 && static_cast<size_t>(s.thread) < r.result.threadNames.size()
                                   ? r.result.threadNames[static_cast<size_t>(s.thread)].c_str()
                                   : "-";
            std::printf("    %6llu  %2d %-14s %-12s %p\n", static_cast<unsigned long long>(s.step), s.thread, name,
                        ex::PointName(s.kind), s.object);
        }
    }
    std::fflush(stdout);
}

// Ends the process after a failure: the threads of a run that did not complete cannot be
// joined, and nothing after the first failure is worth running.
[[noreturn]] void Failed() {
    // _Exit runs no destructors and need not flush stdio, so the report has to be pushed out here.
    std::fflush(stdout);
    std::_Exit(1);
}

double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One run from a seed: a PCT seed decides the run by itself; a schedule is replayed and the run
// fails where it leaves it.
// A seed with a digest fails the run that meets other choices than the seed's run did.
RunReport RunSeedOnce(const Scenario& scenario, const Seed& seed, const Options& options) {
    RunReport r;
    if (seed.pct) {
        Pct strategy(*seed.pct);
        r = RunOnce(scenario, strategy, nullptr, seed.points, options);
    } else {
        Replay strategy(seed.schedule);
        r = RunOnce(scenario, strategy, &strategy, seed.points, options);
    }
    if (seed.digest && *seed.digest != r.digest && r.divergence.empty()) {
        r.divergence = "the run met other choices than the seed's run (digest " + DigestText(r.digest) +
                       ", the seed's " + DigestText(*seed.digest) + ")";
        r.failed = true;
    }
    return r;
}


// With --recheck: the run's seed replayed at once in this process must meet the same choices.
void Recheck(const Scenario& scenario, RunReport& r, const std::string& seed, const Options& options) {
    if (!options.recheck) return;
    const RunReport again = RunSeedOnce(scenario, *ParseSeed(WithDigest(seed, r.digest)), options);
    if (!again.failed) return;
    r.failed = true;
    r.divergence = "its seed, replayed in the same process, " +
                   (again.divergence.empty() ? std::string("failed") : "departed: " + again.divergence);
}

void PrintRun(const Scenario& scenario, const char* kind, uint64_t index, const RunReport& r, const std::string& seed) {
    std::printf("  %s %s %llu: seed %s\n", scenario.name.c_str(), kind, static_cast<unsigned long long>(index),
                WithDigest(seed, r.digest).c_str());
}

// Iterative bounding: every schedule without a preemption first, then those with one, and so on
// up to the bound, so that a capped exploration has covered the smaller bounds completely.
void RunExhaustive(const Scenario& scenario, const Options& options) {
    const auto start = std::chrono::steady_clock::now();
    uint64_t count = 0;
    bool capped = false;
    int complete = -1;  // the largest bound explored completely
    for (unsigned bound = 0; bound <= options.bound && !capped; ++bound) {
        Exhaustive strategy(bound);
        bool more = true;
        while (more) {
            RunReport r =
                RunOnce(scenario, strategy, &strategy, options.points ? options.points : ex::kSyncPoints, options);
            ++count;
            const std::string seed = EncodeSchedule(r.departures, r.points);
            if (!r.failed) Recheck(scenario, r, seed, options);
            if (r.failed) {
                char how[128];
                std::snprintf(how, sizeof how, "bounded-exhaustive (bound %u), schedule %llu, after %.1f s", bound,
                              static_cast<unsigned long long>(count), Since(start));
                PrintReport(scenario, r, how, seed);
                Failed();
            }
            if (options.printRuns) PrintRun(scenario, "schedule", count, r, seed);
            capped = options.schedules != 0 && count >= options.schedules;
            more = !capped && strategy.Advance();
        }
        if (!capped) complete = static_cast<int>(bound);
    }
    if (complete < 0) {
        std::printf(
            "  %-24s exhaustive: %llu schedule(s), capped before all those without a preemption, %.1f s: clean\n",
            scenario.name.c_str(), static_cast<unsigned long long>(count), Since(start));
    } else {
        std::printf("  %-24s exhaustive: %llu schedule(s), all with at most %d preemption(s)%s, %.1f s: clean\n",
                    scenario.name.c_str(), static_cast<unsigned long long>(count), complete,
                    capped ? " and more (capped)" : "", Since(start));
    }
}

// The length of the default schedule, which places PCT's change points.
uint64_t DefaultLength(const Scenario& scenario, uint32_t points, const Options& options) {
    Replay byDefault({});
    RunReport r = RunOnce(scenario, byDefault, &byDefault, points, options);
    if (r.failed) {
        PrintReport(scenario, r, "the default schedule", EncodeSchedule({}, points));
        Failed();
    }
    return r.result.steps ? r.result.steps : 1;
}

// Without --points, runs alternate between every scheduling point and all but the interlocked
// ones: the first reaches races on a plain interlocked value, the second puts the change points
// on the locks and events far more often.
void RunPct(const Scenario& scenario, const Options& options) {
    const auto start = std::chrono::steady_clock::now();
    const uint64_t allSteps = options.points == ex::kSyncPoints ? 0 : DefaultLength(scenario, ex::kAllPoints, options);
    const uint64_t syncSteps = options.points == ex::kAllPoints ? 0 : DefaultLength(scenario, ex::kSyncPoints, options);
    for (unsigned run = 0; run < options.runs; ++run) {
        const uint32_t points = options.points ? options.points : (run % 2 ? ex::kAllPoints : ex::kSyncPoints);
        const PctSeed seed{options.depth, points == ex::kAllPoints ? allSteps : syncSteps,
                           Mix(options.baseSeed * 1000003ull + run)};
        Pct strategy(seed);
        RunReport r = RunOnce(scenario, strategy, nullptr, points, options);
        const std::string text = EncodePct(seed, points);
        if (!r.failed) Recheck(scenario, r, text, options);
        if (r.failed) {
            char how[128];
            std::snprintf(how, sizeof how, "PCT (depth %u), run %u, after %.1f s", options.depth, run + 1,
                          Since(start));
            PrintReport(scenario, r, how, text);
            Failed();
        }
        if (options.printRuns) PrintRun(scenario, "run", run + 1, r, text);
    }
    std::printf("  %-24s PCT, depth %u: %u run(s), %.1f s: clean\n", scenario.name.c_str(), options.depth, options.runs,
                Since(start));
}

int RunSeed(const Scenario& scenario, const Options& options) {
    const std::optional<Seed> seed = ParseSeed(options.seed);
    if (!seed) {
        std::fprintf(stderr, "not a seed: %s\n", options.seed.c_str());
        return 2;
    }
    RunReport r = RunSeedOnce(scenario, *seed, options);
    if (r.failed) {
        PrintReport(scenario, r, "the seed given", options.seed);
        Failed();
    }
    std::printf("  %-24s seed %s: clean (%llu scheduling points, schedule %s)\n", scenario.name.c_str(),
                options.seed.c_str(), static_cast<unsigned long long>(r.result.steps),
                WithDigest(EncodeSchedule(r.departures, r.points), r.digest).c_str());
    return 0;
}

bool Parse(int argc, char** argv, Options& o, bool& list) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--list") {
            list = true;
        } else if (a == "--scenario" && (v = value())) {
            o.scenarios.push_back(v);
        } else if (a == "--strategy" && (v = value())) {
            const std::string s = v;
            o.exhaustive = s == "exhaustive" || s == "both";
            o.pct = s == "pct" || s == "both";
            if (!o.exhaustive && !o.pct) return false;
        } else if (a == "--bound" && (v = value())) {
            o.bound = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        } else if (a == "--schedules" && (v = value())) {
            o.schedules = std::strtoull(v, nullptr, 10);
        } else if (a == "--runs" && (v = value())) {
            o.runs = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        } else if (a == "--depth" && (v = value())) {
            o.depth = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
            if (o.depth == 0) return false;
        } else if (a == "--base-seed" && (v = value())) {
            o.baseSeed = std::strtoull(v, nullptr, 10);
        } else if (a == "--points" && (v = value())) {
            const std::string s = v;
            if (s == "all")
                o.points = ex::kAllPoints;
            else if (s == "sync")
                o.points = ex::kSyncPoints;
            else
                return false;
        } else if (a == "--seed" && (v = value())) {
            o.seed = v;
        } else if (a == "--print-runs") {
            o.printRuns = true;
        } else if (a == "--recheck") {
            o.recheck = true;
        } else if (a == "--tail" && (v = value())) {
            o.tail = std::strtoul(v, nullptr, 10);
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace
}  // namespace explore

int main(int argc, char** argv) {
    using namespace explore;
    Options options;
    bool list = false;
    // --check-list NAME...: the names are exactly the scenarios (the build's list of CTest tests).
    if (argc >= 2 && std::strcmp(argv[1], "--check-list") == 0) {
        std::vector<std::string> given(argv + 2, argv + argc), known;
        for (const Scenario& s : AllScenarios()) known.push_back(s.name);
        // Both lists are sorted, so order does not matter, but a missing, extra or repeated name
        // makes them differ.
        std::sort(given.begin(), given.end());
        std::sort(known.begin(), known.end());
        if (given == known) return 0;
        std::printf("the build's scenario list differs from the runner's: runner has");
        for (const std::string& k : known) std::printf(" %s", k.c_str());
        std::printf("\n");
        return 1;
    }
    if (!Parse(argc, argv, options, list)) {
        std::fprintf(stderr, "usage: see the comment at the top of tests/explore/runner.cpp or the README\n");
        return 2;
    }
    if (list) {
        for (const Scenario& s : AllScenarios()) {
            std::printf("%-24s %s\n", s.name.c_str(), s.about.c_str());
        }
        return 0;
    }
    // Pointers into the static list of AllScenarios, which outlives them. The run order is that
    // list's order, not the command line's.
    std::vector<const Scenario*> chosen;
    for (const Scenario& s : AllScenarios()) {
        bool wanted = options.scenarios.empty();
        for (const std::string& name : options.scenarios) wanted = wanted || name == s.name;
        if (wanted) chosen.push_back(&s);
    }
    // Fewer matches than names means that some name matched nothing. Two names selecting the same
    // scenario, such as a repeated one, are turned away as well.
    if (chosen.size() < options.scenarios.size() || chosen.empty()) {
        std::fprintf(stderr, "unknown scenario (explore_runner --list names them)\n");
        return 2;
    }
    if (!options.seed.empty()) {
        if (chosen.size() != 1) {
            std::fprintf(stderr, "--seed replays one scenario: name it with --scenario\n");
            return 2;
        }
        return RunSeed(*chosen.front(), options);
    }
    for (const Scenario* s : chosen) {
        if (options.exhaustive) RunExhaustive(*s, options);
        if (options.pct) RunPct(*s, options);
    }
    // Reached only when no run failed, since Failed ends the process.
    return 0;
}
