/*
 * Turns schedules and seeds into text and back, and picks the thread to run at each decision the
 * scheduler presents. Recorder wraps another strategy and keeps its departures from DefaultChoice;
 * written out and parsed again, they drive a Replay through the same choices. Replay, Recorder and
 * Pct carry state that is not reset, so each run needs a new one. Exhaustive instead lives across
 * runs: Choose follows and extends its stack during a run, and Advance must be called between runs
 * to pick the next branch.
 */
#include "explore/strategies.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace explore {

using platform::explore::DefaultChoice;

namespace {
using platform::explore::kAllPoints;
using platform::explore::kSyncPoints;

const char* Suffix(uint32_t points) { return points == kSyncPoints ? "-sync" : ""; }

// The prefix's point set, and where the rest begins; nullopt for another prefix.
std::optional<uint32_t> Prefix(const std::string& text, const std::string& kind, size_t* rest) {
    // The colon is part of the match, so "sched:" does not match "sched-sync:5.1" and the order of
    // the two tries is irrelevant.
    for (uint32_t points : {kAllPoints, kSyncPoints}) {
        const std::string prefix = kind + Suffix(points) + ":";
        if (text.rfind(prefix, 0) == 0) {
            *rest = prefix.size();
            return points;
        }
    }
    return std::nullopt;
}
}  // namespace

// Departures {3, 1} and {9, 0} with kSyncPoints give "sched-sync:3.1,9.0". No departures leave the
// bare prefix, which ParseSeed reads back as an empty schedule, a run of default choices.
std::string EncodeSchedule(const std::vector<Departure>& departures, uint32_t points) {
    std::string text = std::string("sched") + Suffix(points) + ":";
    for (size_t i = 0; i < departures.size(); ++i) {
        if (i) text += ',';
        text += std::to_string(departures[i].step) + '.' + std::to_string(departures[i].thread);
    }
    return text;
}

std::string EncodePct(const PctSeed& seed, uint32_t points) {
    char text[96];
    std::snprintf(text, sizeof text, "pct%s:%u:%llu:%llu", Suffix(points), seed.depth,
                  static_cast<unsigned long long>(seed.steps), static_cast<unsigned long long>(seed.seed));
    return text;
}

std::optional<Seed> ParseSeed(const std::string& whole) {
    Seed seed{};
    const size_t at = whole.find('@');
    // Without an '@', at is npos and substr takes the whole text.
    const std::string text = whole.substr(0, at);
    if (at != std::string::npos) {
        const std::string digest = whole.substr(at + 1);
        char* end = nullptr;
        // Sixteen hex digits are exactly 64 bits, so strtoull cannot overflow; the character check
        // keeps out the signs, spaces and "0x" it would otherwise accept.
        if (digest.empty() || digest.size() > 16 || digest.find_first_not_of("0123456789abcdef") != std::string::npos)
            return std::nullopt;
        seed.digest = std::strtoull(digest.c_str(), &end, 16);
        if (*end) return std::nullopt;
    }
    size_t rest = 0;
    if (std::optional<uint32_t> points = Prefix(text, "pct", &rest)) {
        unsigned depth = 0;
        unsigned long long steps = 0, value = 0;
        char tail = 0;
        // The trailing %c converts only if something follows the third number, so a result of 3
        // means the text ended there. Zero steps must be refused because Pct takes a remainder by
        // it.
        if (std::sscanf(text.c_str() + rest, "%u:%llu:%llu%c", &depth, &steps, &value, &tail) != 3 || depth == 0 ||
            steps == 0)
            return std::nullopt;
        seed.points = *points;
        seed.pct = PctSeed{depth, steps, value};
        return seed;
    }
    std::optional<uint32_t> points = Prefix(text, "sched", &rest);
    if (!points) return std::nullopt;
    seed.points = *points;
    const char* p = text.c_str() + rest;
    while (*p) {
        char* end = nullptr;
        const unsigned long long step = std::strtoull(p, &end, 10);
        if (end == p || *end != '.') return std::nullopt;
        p = end + 1;
        const long thread = std::strtol(p, &end, 10);
        if (end == p || thread < 0) return std::nullopt;
        // Steps must strictly increase, since Replay walks the departures once, front to back.
        if (!seed.schedule.empty() && seed.schedule.back().step >= step) return std::nullopt;
        seed.schedule.push_back({step, static_cast<int>(thread)});
        p = end;
        if (*p == ',')
            ++p;
        else if (*p)
            return std::nullopt;
    }
    return seed;
}

namespace {
std::string Threads(const std::vector<int>& threads) {
    std::string text = "{";
    for (size_t i = 0; i < threads.size(); ++i) text += (i ? "," : "") + std::to_string(threads[i]);
    return text + "}";
}

std::string Choices(const Decision& d) {
    return "thread " + std::to_string(d.current) + (d.currentEnabled ? " able to go on" : " unable to go on") +
           ", threads " + Threads(d.enabled) + " able to run" +
           (d.timingOut.empty() ? "" : ", " + Threads(d.timingOut) + " by timing out");
}
}  // namespace

std::string DigestText(uint64_t digest) {
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(digest));
    return text;
}

// FNV-1a over the eight bytes, lowest first, so the digest does not depend on the machine's byte
// order.
void Recorder::Mix(uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        digest_ ^= (value >> (8 * i)) & 0xff;
        digest_ *= 0x100000001b3ull;
    }
}

int Recorder::Choose(const Decision& d) {
    const int chosen = inner_.Choose(d);
    if (chosen != DefaultChoice(d)) departures_.push_back({d.step, chosen});
    if (d.currentEnabled && chosen != d.current) ++preemptions_;
    Mix(d.step);
    // current may be negative and then has bit 63 set already; the xor flips that bit, so both
    // states of currentEnabled still give different values.
    Mix(static_cast<uint64_t>(static_cast<int64_t>(d.current)) ^ (d.currentEnabled ? 1ull << 63 : 0));
    for (int t : d.enabled) Mix(static_cast<uint64_t>(t));
    // The high bits mark which list a thread belongs to. Unmarked, enabled {0} with timingOut {1}
    // would mix the same values as enabled {0, 1} with none.
    for (int t : d.timingOut) Mix(static_cast<uint64_t>(t) | 1ull << 62);
    Mix(static_cast<uint64_t>(chosen) | 1ull << 61);
    return chosen;
}

int Replay::Choose(const Decision& d) {
    lastStep_ = d.step;
    // Departures whose step has passed without a decision are dropped, or they would block the
    // later ones. Just the first divergence is kept.
    while (next_ < departures_.size() && departures_[next_].step < d.step) {
        if (divergence_.empty())
            divergence_ = "the schedule's step " + std::to_string(departures_[next_].step) + " was no choice";
        ++next_;
    }
    const int byDefault = DefaultChoice(d);
    if (next_ < departures_.size() && departures_[next_].step == d.step) {
        // The departure is used up even if it does not fit; the run then goes on with the default
        // choice.
        const int wanted = departures_[next_++].thread;
        const bool able = std::find(d.enabled.begin(), d.enabled.end(), wanted) != d.enabled.end();
        if (able && wanted != byDefault) return wanted;
        if (divergence_.empty()) {
            divergence_ = "at step " + std::to_string(d.step) + " the schedule runs thread " + std::to_string(wanted) +
                          (able ? ", the default choice already" : ", which cannot run") + " (" + Choices(d) + ")";
        }
    }
    return byDefault;
}

// Departures left over count as a divergence, so the answer is meaningful once the run has ended.
std::string Replay::Divergence() const {
    if (!divergence_.empty() || next_ >= departures_.size()) return divergence_;
    return "the run ended at step " + std::to_string(lastStep_) + ", before the schedule's step " +
           std::to_string(departures_[next_].step);
}

int Exhaustive::Choose(const Decision& d) {
    lastStep_ = d.step;
    if (position_ < stack_.size()) {
        Node& node = stack_[position_++];
        // A replayed node must show the same choices as when it was made, or its chosen thread and
        // preemption count mean nothing here.
        if (node.decision.enabled != d.enabled || node.decision.current != d.current ||
            node.decision.currentEnabled != d.currentEnabled || node.decision.timingOut != d.timingOut) {
            if (divergence_.empty()) {
                divergence_ = "at step " + std::to_string(d.step) + " the schedule was made with " +
                              Choices(node.decision) + "; this run has " + Choices(d);
            }
            // Go on with the default; the run no longer follows the tree.
            stack_.resize(position_ - 1);
        } else {
            return node.chosen;
        }
    }
    unsigned before = 0;
    if (!stack_.empty()) {
        const Node& last = stack_.back();
        // Preemptions on the path above this node. If the parent had 1 and its choice switches
        // away from a thread able to go on, this node starts at 2.
        before = last.preemptionsBefore + (IsPreemption(last.decision, last.chosen) ? 1 : 0);
    }
    const int chosen = DefaultChoice(d);
    stack_.push_back({d, chosen, {chosen}, before});
    position_ = stack_.size();
    return chosen;
}

// Ask before Advance, which clears the message and rewinds position_.
std::string Exhaustive::Divergence() const {
    if (!divergence_.empty() || position_ >= stack_.size()) return divergence_;
    return "the run ended at step " + std::to_string(lastStep_) + ", before the schedule's step " +
           std::to_string(stack_[position_].decision.step);
}

// Backtracks to the deepest node with an untried thread within the bound. Nodes below it are
// popped, and the next run grows new ones from default choices.
bool Exhaustive::Advance() {
    position_ = 0;
    divergence_.clear();
    while (!stack_.empty()) {
        Node& node = stack_.back();
        for (int candidate : node.decision.enabled) {
            if (std::find(node.tried.begin(), node.tried.end(), candidate) != node.tried.end()) continue;
            // With bound 1 and preemptionsBefore 1, leaving a thread able to go on would make 2
            // and is skipped, while a switch from a blocked thread costs nothing.
            if (node.preemptionsBefore + (IsPreemption(node.decision, candidate) ? 1 : 0) > bound_) continue;
            node.tried.push_back(candidate);
            node.chosen = candidate;
            return true;
        }
        stack_.pop_back();
    }
    return false;
}

Pct::Pct(const PctSeed& seed) : rng_(seed.seed), depth_(seed.depth) {
    // Depth 3 draws two steps, each below seed.steps. They come from the generator before any
    // priority does, an order that a replay of the seed relies on.
    for (unsigned i = 1; i < depth_; ++i) changeSteps_.push_back(rng_() % seed.steps);
}

void Pct::OnThreadCreated(int thread) {
    if (priority_.size() <= static_cast<size_t>(thread)) priority_.resize(static_cast<size_t>(thread) + 1, 0);
    // The shift leaves 56 bits, so adding depth_ cannot overflow, and every initial priority is at
    // least depth_.
    priority_[static_cast<size_t>(thread)] = depth_ + (rng_() >> 8);
}

int Pct::Choose(const Decision& d) {
    for (size_t i = 0; i < changeSteps_.size(); ++i) {
        // i is at most depth_ - 2, hence below every initial priority. If two change steps
        // coincide, the later index stands.
        if (changeSteps_[i] == d.step && d.current >= 0) priority_[static_cast<size_t>(d.current)] = i;
    }
    // enabled must not be empty, and its threads must have been announced through OnThreadCreated.
    // On a tie the earlier one in the list wins.
    int best = d.enabled.front();
    for (int t : d.enabled) {
        if (priority_[static_cast<size_t>(t)] > priority_[static_cast<size_t>(best)]) best = t;
    }
    return best;
}

}  // namespace explore
