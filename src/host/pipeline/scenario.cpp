// The standard run over the driver: every selected stream on its types in turn, in cycles.
#include <algorithm>
#include <random>

#include "host/pipeline/driver.h"

namespace host {

Report RunScenario(const ScenarioOptions& options, PipelineConfig config) {
    Pipeline pipeline(std::move(config));
    auto finish = [&] {
        pipeline.Finish();
        return pipeline.TakeReport();
    };
    if (FAILED(pipeline.Start())) return finish();
    // The camera delivers only what a quota asks for: frames it would make while the first
    // change is under way would come on top of the count.
    pipeline.StopProducing();

    std::vector<const Pipeline::Output*> selected;
    if (options.outputs.empty()) {
        for (const auto& o : pipeline.Outputs()) selected.push_back(&o);
    } else {
        for (DWORD id : options.outputs) {
            const Pipeline::Output* o = pipeline.FindOutput(id);
            if (!o) {
                Report r = finish();
                r.setupError = "the transform has no output stream " + std::to_string(id);
                return r;
            }
            selected.push_back(o);
        }
    }
    // The order in which each stream runs its types.
    std::map<DWORD, int> chosen;
    for (const auto& choice : options.types) {
        const Pipeline::Output* o = pipeline.FindOutput(choice.output);
        std::string error = "the transform has no output stream " + std::to_string(choice.output);
        if (o && std::find(selected.begin(), selected.end(), o) == selected.end()) {
            error = "a type is chosen for output stream " + std::to_string(choice.output) + ", which is not started";
            o = nullptr;
        }
        const int index = o ? ResolveTypeChoice(choice, o->types, &error) : -1;
        if (index < 0) {
            Report r = finish();
            r.setupError = error;
            return r;
        }
        chosen[choice.output] = index;
    }
    std::vector<std::vector<int>> orders;
    size_t segments = 1;
    std::mt19937 rng(options.shuffleSeed);
    for (const auto* o : selected) {
        std::vector<int> order;
        const size_t n = options.switchFormats ? o->types.size() : std::min<size_t>(1, o->types.size());
        for (size_t i = 0; i < n; ++i) order.push_back(int(i));
        if (options.shuffleSeed) std::shuffle(order.begin(), order.end(), rng);
        if (auto it = chosen.find(o->id); it != chosen.end()) order = {it->second};
        segments = std::max(segments, order.size());
        orders.push_back(std::move(order));
    }
    const std::vector<DWORD> customs = pipeline.CustomInputs();
    const bool timed = options.durationSeconds.has_value();
    const uint64_t quota = timed ? UINT64_MAX : options.frames;
    const uint64_t firstHalf = options.flushMidStream && !timed ? std::max<uint64_t>(1, quota / 2) : quota;
    const std::chrono::milliseconds stall =
        options.stallTimeout ? *options.stallTimeout : Scaled(std::chrono::milliseconds(5000));

    // Checked wherever the run waits and wherever it would begin a next step; each time, as a
    // quota set after the first look would resume production.
    auto stopping = [&] {
        if (!options.stop || !options.stop->load()) return false;
        pipeline.StopProducing();
        return true;
    };
    // The caller sees the streams this run started, not the idle ones.
    const ProgressCallback progress = [&](const Progress& p) {
        stopping();
        if (!options.progress) return;
        Progress shown = p;
        std::erase_if(shown.outputs, [&](const auto& o) {
            return std::none_of(selected.begin(), selected.end(), [&](const Pipeline::Output* s) {
                return s->id == o.first;
            });
        });
        options.progress(shown);
    };

    uint64_t flushes = 0;
    for (unsigned cycle = 0; cycle < std::max(1u, options.cycles) && !pipeline.Broken() && !stopping(); ++cycle) {
        // Custom streams start with streaming; they deliver their quota once the outputs run.
        for (DWORD c : customs) pipeline.SetQuota(c, 0);
        pipeline.BeginStreaming();
        for (size_t seg = 0; seg < segments && !pipeline.Broken() && !stopping(); ++seg) {
            std::vector<bool> running(selected.size(), false);
            for (size_t i = 0; i < selected.size(); ++i) {
                if (orders[i].empty()) continue;
                // The quota starts after the change, so every counted frame is of the new type.
                running[i] = SUCCEEDED(
                    pipeline.SetOutputState(selected[i]->id, orders[i][seg % orders[i].size()], DeviceStreamState_Run));
                if (running[i]) pipeline.SetQuota(selected[i]->input, firstHalf);
            }
            for (DWORD c : customs) pipeline.SetQuota(c, firstHalf);
            if (timed) {
                const auto slice = std::chrono::duration<double>(*options.durationSeconds / double(segments));
                const auto end = std::chrono::steady_clock::now() + slice;
                while (std::chrono::steady_clock::now() < end && !pipeline.Broken() && !stopping()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    progress(pipeline.CurrentProgress());
                }
                pipeline.StopProducing();
            } else {
                pipeline.WaitForQuotas(stall, progress);
            }
            if (options.flushMidStream && !stopping()) {
                pipeline.WaitForDrain(stall);
                for (size_t i = 0; i < selected.size(); ++i) {
                    if (!running[i]) continue;
                    pipeline.FlushOutput(selected[i]->id);
                    ++flushes;
                    if (!timed) pipeline.SetQuota(selected[i]->input, quota - firstHalf);
                }
                if (!timed) {
                    for (DWORD c : customs) pipeline.SetQuota(c, quota - firstHalf);
                    pipeline.WaitForQuotas(stall, progress);
                }
            }
            pipeline.WaitForDrain(stall);
        }
        for (size_t i = 0; i < selected.size(); ++i)
            if (!orders[i].empty()) pipeline.SetOutputState(selected[i]->id, -1, DeviceStreamState_Stop);
        pipeline.EndStreaming();
    }
    Report report = finish();
    report.flushes = flushes;
    return report;
}

}  // namespace host
