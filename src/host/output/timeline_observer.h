// Draws a run on a timeline as the driver reports it.
#pragma once

#include "host/pipeline/observer.h"

namespace host {

class Timeline;

// Keeps no state between callbacks beyond the reference, so it needs no lock of its own: the
// timeline locks each time an event is added.
class TimelineObserver final : public PipelineObserver {
public:
    explicit TimelineObserver(Timeline& timeline) : timeline_(timeline) {}

    void OnStarted(const std::vector<ObservedStream>& inputs, const std::vector<ObservedStream>& outputs) override;
    void OnCall(const ObservedCall& call) override;
    void OnSampleIn(const ObservedSampleIn& in) override;
    void OnSampleOut(const ObservedSampleOut& out) override;
    void OnAnswer(const InputChangeAnswer& answer, std::chrono::steady_clock::time_point begin,
                  std::chrono::steady_clock::time_point end) override;

private:
    // Not owned: the timeline must outlive this observer, and writing it to a file is left to
    // others.
    Timeline& timeline_;
};

}  // namespace host
