// `dmft-host check`: a fixed suite of named scenarios that drive any Device MFT over the virtual
// camera the way the camera pipeline does. Each passes or fails with its reason; the driver's
// contract checks (order, zero copy, discontinuities, time stamps, events, leaks) apply in every
// one of them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "host/pipeline/pipeline.h"

namespace host {

struct CheckScenario {
    const char* name;
    const char* description;
};
// In the order they run.
const std::vector<CheckScenario>& CheckScenarios();

enum class CheckStatus { Passed, Failed, Skipped };
const char* CheckStatusName(CheckStatus status);

struct CheckResult {
    std::string name;
    std::string description;
    CheckStatus status = CheckStatus::Failed;
    std::string reason;              // why it failed or was skipped
    std::vector<std::string> notes;  // what was measured or covered
    double seconds = 0;
    uint64_t changes = 0;            // stream-state changes made
    int64_t maxHandshakeNs = 0;      // slowest SetOutputStreamState
    int64_t medianHandshakeNs = 0;
    std::array<uint64_t, kViolationKinds> violationCounts{};
    bool hung = false;               // the transform never returned: nothing may run after it
};

struct CheckOptions {
    std::vector<std::string> scenarios;  // names to run; empty: all
    uint64_t frames = 20;                // per stream and step
    uint64_t seed = 1;                   // draws the switched pairs of a stream with many types
    // The slowest state change or streaming message the handshake scenario accepts.
    std::chrono::milliseconds handshakeLimit{1000};
    // No progress for this long ends a scenario, failed. Empty: 2 s times the build's slowness.
    std::optional<std::chrono::milliseconds> stallTimeout;
    // Told each result as soon as its scenario ends, on the caller's thread.
    std::function<void(const CheckResult&)> onResult;
    // Told the scenario under way as it begins (step empty) and at each of its steps, for
    // example ("switch", "57 of 240 switches"), on the caller's thread.
    std::function<void(const std::string& scenario, const std::string& step)> onProgress;
    // Once set (by an interrupt), the scenario under way ends as it does and the rest are
    // reported as not run.
    const std::atomic<bool>* stop = nullptr;
};

struct CheckRun {
    std::string module;
    std::string profile;
    std::vector<CheckResult> results;
    double seconds = 0;
    bool interrupted = false;  // an interrupt ended the suite early

    bool Passed() const;  // no scenario failed (skipped ones do not count against it)
    bool Hung() const;
};

// False with *error set when a name is no scenario.
bool ValidateScenarioNames(const std::vector<std::string>& names, std::string* error);

// Runs the selected scenarios, each on a fresh transform from base.createTransform; a scenario
// ends at its first stall. After a scenario in which the transform hung, the rest are reported as
// not run; so are the remaining streaming scenarios once three in a row ended at the same stall
// (its numbers aside), with that stall as the reason. Caller's thread, which orchestrates as in
// Pipeline; the platform must be started.
CheckRun RunCheck(const CheckOptions& options, const PipelineConfig& base);

// One scenario's result on one line, as it ends.
void PrintCheckLine(std::ostream& out, const CheckResult& result);
void PrintCheckTable(std::ostream& out, const CheckRun& run);
std::string CheckJson(const CheckRun& run);
// JUnit XML: one test suite, one test case per scenario (failure or skipped with the reason).
std::string CheckJUnit(const CheckRun& run);

}  // namespace host
