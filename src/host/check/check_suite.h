// The suite's inside, shared by its files: what a scenario is given, what it fills in, and the
// scenarios themselves, in four rooms: streaming through the driver (check_streaming.cpp), the
// release without Shutdown (check_release.cpp), the pipeline's side of the contract, misused
// the way real pipelines misuse it (check_contract.cpp), and the samples it holds back
// (check_samples.cpp).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "host/check/check.h"
#include "host/pipeline/pipeline.h"

namespace host::checksuite {

using Clock = std::chrono::steady_clock;

// Details of contract violations named in a reason; the rest are counted.
inline constexpr size_t kReasonDetails = 3;

struct Context {
    const CheckOptions& options;
    const PipelineConfig& base;
    std::chrono::milliseconds stall;  // the stall bound in force
    const char* scenario = "";        // the one under way
};

// The step a scenario has come to, for whoever shows progress.
inline void Tell(const Context& c, const std::string& step) {
    if (c.options.onProgress) c.options.onProgress(c.scenario, step);
}

// One scenario while it runs: its own findings, and the driver's report of the run.
struct Step {
    std::vector<std::string> problems;
    std::vector<std::string> notes;
    std::optional<std::string> skipped;
    Report report;
    bool hung = false;
};

std::string Count(uint64_t n, const char* one, const char* many = nullptr);

using ScenarioFn = void (*)(const Context&, Step&);

void EveryType(const Context& c, Step& s);
void SwitchFormats(const Context& c, Step& s);
void Concurrent(const Context& c, Step& s);
void StartStopCycles(const Context& c, Step& s);
void StreamingCycles(const Context& c, Step& s);
void FlushWhileStreaming(const Context& c, Step& s);
void ControlRoundTrips(const Context& c, Step& s);
void ShutdownWhileStreaming(const Context& c, Step& s);
void HandshakeTimes(const Context& c, Step& s);

void ReleaseWithoutShutdown(const Context& c, Step& s);

void Refusal(const Context& c, Step& s);
void SameStream(const Context& c, Step& s);
void StaleAnswer(const Context& c, Step& s);
void InvalidCalls(const Context& c, Step& s);
void DisableThenRun(const Context& c, Step& s);
void StaleSamples(const Context& c, Step& s);
void DeepQueue(const Context& c, Step& s);
void EndDuringBegin(const Context& c, Step& s);
void ShutdownInHandshake(const Context& c, Step& s);

}  // namespace host::checksuite
