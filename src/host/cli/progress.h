// The live status line on a terminal, as ffmpeg and cam show one: a single line drawn over itself
// and cleared before anything else is printed. Off a terminal nothing at all is written, so
// captured output stays exactly what it was.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "host/os/sync.h"
#include "host/pipeline/pipeline.h"

namespace host {

struct StreamRate {
    DWORD output = 0;
    uint64_t frames = 0;
    double fps = 0;
};

// "0: 300 frames 30.0 fps | 1: 298 frames 29.9 fps | 12.1 s" in at most `width` characters; the
// streams that do not fit are counted instead ("+3 more"), as a wrapped line cannot be redrawn.
std::string RunStatusText(const std::vector<StreamRate>& streams, double seconds, size_t width);
// "switch: 57 of 240 switches, 3.2 s", cut to `width`.
std::string CheckStatusText(const std::string& scenario, const std::string& step, double seconds, size_t width);

// Each stream's frames per second over about the last second (over the whole run until there is
// a second to look back on).
class RateMeter {
public:
    std::vector<StreamRate> Update(const Progress& p);

private:
    struct Sample {
        double seconds;
        std::vector<std::pair<DWORD, uint64_t>> outputs;
    };
    std::deque<Sample> history_;
};

class StatusLine {
public:
    // Not a terminal: every call does nothing.
    StatusLine(FILE* out, bool terminal, size_t width = 79);
    ~StatusLine() { Clear(); }
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

    bool Enabled() const { return terminal_; }
    size_t Width() const { return width_; }
    void Show(const std::string& text) EXCLUDES(mutex_);
    // Leaves the cursor at the start of an empty line, for the next output.
    void Clear() EXCLUDES(mutex_);

private:
    const bool terminal_;
    const size_t width_;
    Mutex mutex_;  // also keeps the terminal line whole
    FILE* const out_ GUARDED_BY(mutex_);
    size_t shown_ GUARDED_BY(mutex_) = 0;  // characters on the line now
};

// `run`'s line: from a second into the run on, redrawn a few times a second. One thread feeds it.
class RunProgress {
public:
    explicit RunProgress(StatusLine& line) : line_(line) {}
    void Update(const Progress& p);

private:
    StatusLine& line_;
    RateMeter meter_;
    double lastShown_ = -1;
};

// `check`'s line: the scenario under way, its step and the scenario's time, redrawn at each step.
// One thread feeds it.
class CheckProgress {
public:
    using Clock = std::chrono::steady_clock;
    explicit CheckProgress(StatusLine& line) : line_(line) {}
    void Update(const std::string& scenario, const std::string& step);

private:
    StatusLine& line_;
    std::string scenario_;
    Clock::time_point started_;
};

}  // namespace host
