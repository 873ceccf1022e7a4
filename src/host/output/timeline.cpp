/*
 * Events stay plain structs while the run goes on and become JSON text only when asked for. The
 * adding methods turn clock times into microseconds since construction and pass an Event through
 * Push, which fills a fixed first part and then a ring. ToJson lines the two parts up again in the
 * order they were added, with the track names ahead of them. It holds the one mutex to the end, so
 * threads that add events wait meanwhile.
 */
#include "host/output/timeline.h"

#include <nlohmann/json.hpp>

#include "host/output/output_file.h"

namespace host {

Timeline::Timeline(size_t maxEvents) : origin_(Clock::now()), maxEvents_(maxEvents) {}

// Reads only the constant origin_, so callers need no lock. Fractions are cut off: 12.9 us after
// the origin gives 12.
int64_t Timeline::Micro(Clock::time_point t) const {
    return std::chrono::duration_cast<std::chrono::microseconds>(t - origin_).count();
}

// With maxEvents_ 5, head is 2 and tail 3. Of events 0 to 6, 0 and 1 go to events_, 2 to 4 fill
// the ring, then 5 overwrites 2 and 6 overwrites 3: dropped_ is 2 and ringNext_ points at 4, the
// oldest left.
void Timeline::Push(Event e) {
    const size_t head = maxEvents_ / 2, tail = maxEvents_ - head;
    if (events_.size() < head) {
        events_.push_back(std::move(e));
    } else if (ring_.size() < tail) {
        ring_.push_back(std::move(e));
    } else if (tail) {
        ring_[ringNext_] = std::move(e);
        ringNext_ = (ringNext_ + 1) % tail;
        ++dropped_;
    } else {
        ++dropped_;
    }
}

void Timeline::Add(Event e) {
    MutexLock lock(mutex_);
    Push(std::move(e));
}

void Timeline::NameTrack(int64_t track, std::string name) {
    MutexLock lock(mutex_);
    // Naming a track again replaces its name, so the file gets one name per track.
    for (auto& t : tracks_)
        if (t.first == track) {
            t.second = std::move(name);
            return;
        }
    tracks_.emplace_back(track, std::move(name));
}

void Timeline::Span(std::string name, std::string category, int64_t track, Clock::time_point begin,
                    Clock::time_point end, Args args) {
    // The length is the difference of the two cut times, so ts + dur is exactly Micro(end): from
    // 10.6 to 12.4 us gives ts 10 and dur 2, where cutting the 1.8 itself would give 1.
    Add(Event{'X', std::move(name), std::move(category), track, Micro(begin), Micro(end) - Micro(begin), 0,
              std::move(args)});
}

void Timeline::Instant(std::string name, std::string category, int64_t track, Clock::time_point at, Args args) {
    Add(Event{'i', std::move(name), std::move(category), track, Micro(at), 0, 0, std::move(args)});
}

void Timeline::AsyncSpan(std::string name, std::string category, uint64_t id, int64_t track, Clock::time_point begin,
                         Clock::time_point end, Args args) {
    // One lock for both halves keeps them next to each other in the buffer. ToJson relies on that:
    // only the oldest event in the ring can be an end whose begin was overwritten.
    MutexLock lock(mutex_);
    Push(Event{'b', name, category, track, Micro(begin), 0, id, std::move(args)});
    Push(Event{'e', std::move(name), std::move(category), track, Micro(end), 0, id, {}});
}

void Timeline::FlowStart(std::string name, uint64_t id, int64_t track, Clock::time_point at) {
    Add(Event{'s', std::move(name), "flow", track, Micro(at), 0, id, {}});
}

void Timeline::FlowEnd(std::string name, uint64_t id, int64_t track, Clock::time_point at) {
    Add(Event{'f', std::move(name), "flow", track, Micro(at), 0, id, {}});
}

void Timeline::Counter(std::string name, Clock::time_point at, std::string series, int64_t value) {
    // The value travels in dur and the series name as the key of the one argument, whose text
    // stays empty; ToJson reads them back from there.
    Add(Event{'C', std::move(name), "counter", 0, Micro(at), value, 0, {{std::move(series), ""}}});
}

void Timeline::MarkInterrupted(Clock::time_point at) {
    MutexLock lock(mutex_);
    if (!interruptedAt_) interruptedAt_ = Micro(at);
}

std::string Timeline::ToJson() const {
    using nlohmann::json;
    MutexLock lock(mutex_);
    // Where a reader looks: a global marker on the control track where the events were dropped.
    auto DroppedMarker = [&](int64_t ts) REQUIRES(mutex_) {
        return json{{"name", "WARNING: " + std::to_string(dropped_) + " events dropped here (the timeline keeps the "
                                 "first and the last " + std::to_string(maxEvents_ / 2) + ")"},
                    {"cat", "warning"},
                    {"ph", "i"},
                    {"s", "g"},
                    {"ts", ts},
                    {"pid", 1},
                    {"tid", kControlTrack}};
    };
    json events = json::array();
    events.push_back({{"name", "process_name"}, {"ph", "M"}, {"pid", 1}, {"tid", 0}, {"args", {{"name", "dmft-host"}}}});
    for (const auto& [track, name] : tracks_)
        events.push_back({{"name", "thread_name"}, {"ph", "M"}, {"pid", 1}, {"tid", track}, {"args", {{"name", name}}}});
    // The first events, the marker of the gap, then the latest from the oldest kept.
    std::vector<const Event*> kept;
    kept.reserve(events_.size() + ring_.size());
    for (const auto& e : events_) kept.push_back(&e);
    const size_t gap = kept.size();
    for (size_t i = 0; i < ring_.size(); ++i) {
        // Until the ring is full ringNext_ is 0 and this is plain insertion order; afterwards it
        // starts at the oldest. The pointers stay valid because the lock keeps both vectors from
        // changing.
        const Event& e = ring_[(ringNext_ + i) % ring_.size()];
        // The end of a frame's span whose begin was overwritten would stand alone.
        if (i == 0 && dropped_ && e.phase == 'e') continue;
        kept.push_back(&e);
    }
    for (size_t i = 0; i < kept.size(); ++i) {
        const Event& e = *kept[i];
        // The marker takes the time of the first event kept after the gap.
        if (i == gap && dropped_) events.push_back(DroppedMarker(e.ts));
        json j = {{"name", e.name}, {"cat", e.category}, {"ph", std::string(1, e.phase)},
                  {"ts", e.ts},     {"pid", 1},          {"tid", e.track}};
        if (e.phase == 'X') j["dur"] = e.dur;
        if (e.phase == 'i') j["s"] = "t";
        if (e.phase == 'b' || e.phase == 'e' || e.phase == 's' || e.phase == 'f') j["id"] = e.id;
        if (e.phase == 'f') j["bp"] = "e";  // binds to the slice that encloses it
        if (e.phase == 'C') {
            j["args"] = {{e.args.empty() ? "value" : e.args[0].first, e.dur}};
            events.push_back(std::move(j));
            // The general step below would replace the number with the empty text stored beside
            // the series name.
            continue;
        }
        if (!e.args.empty()) {
            json args = json::object();
            for (const auto& [k, v] : e.args) args[k] = v;
            j["args"] = std::move(args);
        }
        events.push_back(std::move(j));
    }
    // The loop places no marker if nothing from the ring was kept: the capacity is 0, or the
    // ring's only event was an end left out above. The loss is still reported, at the last kept
    // event or at 0.
    if (dropped_ && kept.size() <= gap) events.push_back(DroppedMarker(kept.empty() ? 0 : kept.back()->ts));
    if (interruptedAt_)
        events.push_back({{"name", "INTERRUPTED: the run was stopped here (Ctrl-C or SIGTERM)"},
                          {"cat", "warning"},
                          {"ph", "i"},
                          {"s", "g"},
                          {"ts", *interruptedAt_},
                          {"pid", 1},
                          {"tid", kControlTrack}});
    json root = {{"traceEvents", std::move(events)}, {"displayTimeUnit", "ms"}};
    json other = json::object();
    if (dropped_) other["droppedEvents"] = dropped_, other["capacity"] = maxEvents_;
    if (interruptedAt_) other["interrupted"] = true;
    if (!other.empty()) root["otherData"] = std::move(other);
    return root.dump();
}

bool Timeline::Write(const std::string& path, std::string* error) const {
    return WriteOutputFile(path, ToJson() + "\n", error);
}

// Counts what is held, so an AsyncSpan is two events; track names and the interruption are not
// included.
size_t Timeline::EventCount() const {
    MutexLock lock(mutex_);
    return events_.size() + ring_.size();
}

size_t Timeline::Dropped() const {
    MutexLock lock(mutex_);
    return dropped_;
}

}  // namespace host
