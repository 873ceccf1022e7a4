// What the benchmarks share: the loaded modules and the sessions built on them, created once in
// main before any benchmark runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "session.h"

namespace bench {

struct Suite {
    std::unique_ptr<Module> traced;    // the module as shipped; tracing registered, no consumer
    std::unique_ptr<Module> untraced;  // the same sources with every trace statement compiled out
    std::unique_ptr<Session> pull1;    // 1 stream, event thread pulling output
    std::unique_ptr<Session> pull4;    // 4 streams, event thread pulling output
    std::unique_ptr<Session> pull16;   // 16 streams, event thread pulling output
    std::unique_ptr<Session> local;          // 1 stream, no event thread: same-thread round trips
    std::unique_ptr<Session> localUntraced;  // the same on the untraced module
    std::unique_ptr<Session> localTwin;      // a second one on the traced module: the noise floor
    std::unique_ptr<Session> handshake;      // 1 stream, event thread answering state changes
    bool brief = false;
};
extern Suite g_suite;

// Samples allowed in flight between the producer and the event thread in the cross-thread
// benchmarks: a few frames, as a camera's sample pool allows.
constexpr uint64_t kWindow = 8;
// The same with the producer free to run ahead of the event thread, as a pipeline that reads its
// events in bursts lets it, or a queue like GStreamer's (up to 200 buffers): the samples in
// flight are bounded only so that a run cannot grow without end.
constexpr uint64_t kRunAheadWindow = 256;

// Registers every benchmark of the suite with the settings of the run.
void RegisterAll(bool brief, int repetitions);
// The content check's benchmarks (bench/content.cpp), on frames of this size: 640x480 NV12.
constexpr DWORD kContentFrameBytes = 640 * 480 * 3 / 2;
void RegisterContent(bool brief, int repetitions);

// The process's whole work under callgrind: n same-thread round trips of one variant
// ("transform", "transform-trace-compiled-out" or "bare") inside dmft_bench_counted_loop.
// Returns the process's exit status.
int RunCountedLoop(const std::string& which, uint64_t n);

}  // namespace bench
