/*
 * Translates the pipeline's callbacks into timeline entries. OnStarted names the tracks, and the
 * later callbacks compute the same track numbers from a stream's index or id, so the two must
 * agree. A frame is drawn where it is delivered and where it is collected, and the two slices are
 * joined by an arrow whose ends carry the same FrameId.
 */
#include "host/output/timeline_observer.h"

#include "host/pipeline/answer.h"
#include "host/text/mftext.h"
#include "host/output/timeline.h"

namespace host {

namespace {

// A frame's id on the timeline: its stream above the sequence number.
uint64_t FrameId(DWORD stream, uint64_t seq) { return (uint64_t(stream) << 40) | seq; }

// Delivery and collection must build the same name, so that both sides' depths land on one counter
// track.
std::string QueueDepth(DWORD output) { return "output " + std::to_string(output) + " queue depth"; }

}  // namespace

void TimelineObserver::OnStarted(const std::vector<ObservedStream>& inputs, const std::vector<ObservedStream>& outputs) {
    timeline_.NameTrack(Timeline::kControlTrack, "control thread");
    timeline_.NameTrack(Timeline::kEventTrack, "event reader");
    // Input tracks go by position, which OnSampleIn repeats with in.index; the id appears only in
    // the label.
    for (size_t i = 0; i < inputs.size(); ++i)
        timeline_.NameTrack(Timeline::InputTrack(uint32_t(i)),
                            "input " + std::to_string(inputs[i].id) + " (" + inputs[i].category + ") delivery");
    for (const auto& out : outputs)
        timeline_.NameTrack(Timeline::OutputTrack(out.id),
                            "output " + std::to_string(out.id) + " (" + out.category + ") out");
}

void TimelineObserver::OnCall(const ObservedCall& call) {
    timeline_.Span(call.name, call.category, Timeline::kControlTrack, call.begin, call.end, call.args);
}

void TimelineObserver::OnSampleIn(const ObservedSampleIn& in) {
    const int64_t track = Timeline::InputTrack(uint32_t(in.index));
    timeline_.Span("in #" + std::to_string(in.seq), "frame", track, in.begin, in.end);
    // Without an output there is no queue to chart and no arrow to start, so the slice stands
    // alone.
    if (!in.output) return;
    timeline_.FlowStart("frame", FrameId(in.input, in.seq), track, in.begin);
    timeline_.Counter(QueueDepth(*in.output), in.end, "samples", int64_t(in.depth));
}

void TimelineObserver::OnSampleOut(const ObservedSampleOut& out) {
    const int64_t track = Timeline::OutputTrack(out.output);
    const std::string latency = std::to_string(out.latencyNs / 1000);
    // The span's start is worked back from its end: a latency of 1234567 ns begins that long
    // before out.at and is labelled 1234 us.
    timeline_.AsyncSpan("output " + std::to_string(out.output) + " latency", "latency", FrameId(out.output, out.seq),
                        track, out.at - std::chrono::nanoseconds(out.latencyNs), out.at,
                        {{"seq", std::to_string(out.seq)}, {"latency_us", latency}});
    timeline_.Span("out #" + std::to_string(out.seq), "frame", track, out.asked, out.at, {{"latency_us", latency}});
    // The id uses the input stream, as in OnSampleIn, or the arrow's ends would not match. The
    // time is the slice's own start, so the slice encloses it.
    timeline_.FlowEnd("frame", FrameId(out.input, out.seq), track, out.asked);
    timeline_.Counter(QueueDepth(out.output), out.at, "samples", int64_t(out.depth));
}

void TimelineObserver::OnAnswer(const InputChangeAnswer& answer, std::chrono::steady_clock::time_point begin,
                                std::chrono::steady_clock::time_point end) {
    timeline_.Span("answer input " + std::to_string(answer.input), "handshake", Timeline::kEventTrack, begin, end,
                   {{"state", ShortStateName(answer.state)}, {"type", MediaTypeSummary(answer.type.Get())}});
}

}  // namespace host
