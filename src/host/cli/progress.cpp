/*
 * Builds the text of a one-line status display and redraws it in place. RunProgress limits how
 * often it draws, has RateMeter turn frame totals into recent rates, and passes the text to
 * StatusLine; CheckProgress draws each update. StatusLine remembers how many characters are
 * showing, so that a shorter line or Clear can blank the rest.
 */
#include "host/cli/progress.h"

#include <algorithm>

namespace host {

namespace {

constexpr double kFirstAfterSeconds = 1.0;  // a short run stays quiet
constexpr double kRedrawSeconds = 0.25;
constexpr double kRateWindowSeconds = 1.0;

std::string Fixed1(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

std::string Cut(std::string text, size_t width) {
    if (text.size() > width) text.resize(width);
    return text;
}

}  // namespace

std::string RunStatusText(const std::vector<StreamRate>& streams, double seconds, size_t width) {
    const std::string tail = Fixed1(seconds) + " s";
    std::vector<std::string> parts;
    for (const auto& s : streams)
        parts.push_back(std::to_string(s.output) + ": " + std::to_string(s.frames) + " frames " + Fixed1(s.fps) +
                        " fps");
    // Joins the first kept streams and counts the others: with three streams and kept at 1, "0:
    // 300 frames 30.0 fps | +2 more | 12.1 s". The loop below drops streams from the end until the
    // line fits.
    auto join = [&](size_t kept) {
        std::string line;
        for (size_t i = 0; i < kept; ++i) line += parts[i] + " | ";
        if (kept < parts.size()) {
            line += '+';
            line += std::to_string(parts.size() - kept);
            line += " more | ";
        }
        return line + tail;
    };
    size_t kept = parts.size();
    std::string line = join(kept);
    while (line.size() > width && kept > 0) line = join(--kept);
    return Cut(std::move(line), width);
}

std::string CheckStatusText(const std::string& scenario, const std::string& step, double seconds, size_t width) {
    return Cut(scenario + ": " + (step.empty() ? std::string() : step + ", ") + Fixed1(seconds) + " s", width);
}

std::vector<StreamRate> RateMeter::Update(const Progress& p) {
    history_.push_back({p.seconds, p.outputs});
    // The oldest sample kept is the last one at least a window old.
    while (history_.size() > 2 && history_[1].seconds <= p.seconds - kRateWindowSeconds) history_.pop_front();
    // With samples at 1.0, 1.25 and 1.5 s and a new one at 2.3 s, the cutoff is 1.3 s: 1.0 is
    // dropped and 1.25 is the base, a span of 1.05 s. On the first call the base is the sample
    // just added and the span is 0.
    const Sample& base = history_.front();
    const double span = p.seconds - base.seconds;
    std::vector<StreamRate> rates;
    for (const auto& [id, frames] : p.outputs) {
        StreamRate r{id, frames, 0};
        if (span >= kRateWindowSeconds / 4) {
            uint64_t before = 0;
            for (const auto& [bid, bframes] : base.outputs)
                if (bid == id) before = bframes;
            // The min keeps the unsigned difference from wrapping if a count fell; a stream
            // missing from the base counts from 0.
            r.fps = double(frames - std::min(frames, before)) / span;
        } else if (p.seconds > 0) {
            r.fps = double(frames) / p.seconds;
        }
        rates.push_back(r);
    }
    return rates;
}

StatusLine::StatusLine(FILE* out, bool terminal, size_t width) : terminal_(terminal), width_(width), out_(out) {}

void StatusLine::Show(const std::string& text) {
    if (!terminal_) return;
    MutexLock lock(mutex_);
    // A carriage return goes back only to the start of the current row, so the text must not wrap.
    // Going from 40 characters to 35 adds 5 spaces.
    const std::string line = Cut(text, width_);
    // Over the line shown: what the new text does not cover is blanked.
    std::fprintf(out_, "\r%s%*s", line.c_str(), int(shown_ > line.size() ? shown_ - line.size() : 0), "");
    // No newline is written, so a buffered stream could hold the text back without this.
    std::fflush(out_);
    shown_ = line.size();
}

void StatusLine::Clear() {
    if (!terminal_) return;
    MutexLock lock(mutex_);
    if (shown_ == 0) return;
    std::fprintf(out_, "\r%*s\r", int(shown_), "");
    std::fflush(out_);
    shown_ = 0;
}

void RunProgress::Update(const Progress& p) {
    if (!line_.Enabled() || p.seconds < kFirstAfterSeconds) return;
    // The initial -1 means nothing is drawn yet, so the first update past the quiet period is
    // shown at once.
    if (lastShown_ >= 0 && p.seconds - lastShown_ < kRedrawSeconds) return;
    lastShown_ = p.seconds;
    // The meter is fed only on redraws, so its samples are at least kRedrawSeconds apart.
    line_.Show(RunStatusText(meter_.Update(p), p.seconds, line_.Width()));
}

void CheckProgress::Update(const std::string& scenario, const std::string& step) {
    if (!line_.Enabled()) return;
    const auto now = Clock::now();
    // Steps come at most every few frames: each one is drawn, so the line never lags behind.
    if (scenario != scenario_) {
        scenario_ = scenario;
        started_ = now;
    }
    line_.Show(CheckStatusText(scenario, step, std::chrono::duration<double>(now - started_).count(), line_.Width()));
}

}  // namespace host
