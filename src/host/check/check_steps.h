// What the rig's scenarios share: a fresh rig per body, calls judged against the one result
// expected, streams seen streaming, and the names of the calls in the reasons.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "host/check/check_rig.h"
#include "host/check/check_suite.h"
#include "host/os/os.h"
#include "host/text/mftext.h"

namespace host::checksuite {

inline std::chrono::milliseconds Scaled(std::chrono::milliseconds base) {
    return std::chrono::milliseconds(int64_t(double(base.count()) * os::SlownessFactor()));
}

inline bool Over(const Rig& r) { return r.Stalled() || r.Hung(); }

// A fresh rig on the config for the body; its own findings follow the scenario's. The rig reads
// the config only while it is built.
template <class Body>
void WithRigOn(const PipelineConfig& config, const Context& c, Step& s, Body body) {
    std::string error;
    auto rig = Rig::Create(config, c.stall, &error);
    if (!rig) {
        s.problems.push_back(error);
        return;
    }
    body(*rig);
    if (!rig->Close()) s.hung = true;
    for (auto& p : rig->Problems()) s.problems.push_back(p);
}

template <class Body>
void WithRig(const Context& c, Step& s, Body body) {
    WithRigOn(c.base, c, s, body);
}

inline std::string Text(std::optional<HRESULT> hr) { return hr ? HrText(*hr) : std::string("nothing (it never returned)"); }

inline std::string TypeName(IMFMediaType* type) { return type ? MediaTypeSummary(type) : std::string("no type"); }

inline std::string Request(const Rig::Output& o, IMFMediaType* type, DeviceStreamState state) {
    return "SetOutputStreamState(" + std::to_string(o.id) + ", " + TypeName(type) + ", " + StreamStateName(state) + ")";
}

// The call returned exactly `want`; otherwise a problem naming both and what to fix.
inline bool Expect(Step& s, const std::string& call, std::optional<HRESULT> got, HRESULT want, const std::string& fix) {
    if (got && *got == want) return true;
    if (got) s.problems.push_back(call + " returned " + HrText(*got) + ", expected " + HrText(want) + ": " + fix);
    return false;
}

// The output hands out `frames` more samples; otherwise a problem saying after what it did not.
inline bool Streams(const Context& c, Step& s, Rig& r, const Rig::Output& o, const std::string& after) {
    const uint64_t from = r.SamplesOut(o.id);
    if (r.WaitOut(o.id, from, c.options.frames)) return true;
    s.problems.push_back("after " + after + ", output " + std::to_string(o.id) + " handed out " +
                         std::to_string(r.SamplesOut(o.id) - from) + " of " + std::to_string(c.options.frames) +
                         " samples, then none for " + std::to_string(c.stall.count()) + " ms (" + r.Books() +
                         "): a call that reports success must leave its stream streaming, and each sample queued "
                         "must be announced");
    return false;
}

inline bool Begin(Step& s, Rig& r) {
    return Expect(s, "ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING)", r.Message(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING),
                  S_OK, "streaming must begin");
}

// Starts the output on a type and sees it stream.
inline bool Run(const Context& c, Step& s, Rig& r, const Rig::Output& o, IMFMediaType* type) {
    const std::string call = Request(o, type, DeviceStreamState_Run);
    return Expect(s, call, r.SetOutput(o.id, type, DeviceStreamState_Run), S_OK, "a type the stream offers must start") &&
           Streams(c, s, r, o, call);
}

// The rig's first output stream, or a reason to skip.
inline const Rig::Output* FirstOutput(Step& s, const Rig& r) {
    for (const auto& o : r.Outputs())
        if (!o.types.empty()) return &o;
    s.skipped = "the transform has no output stream with a type";
    return nullptr;
}

// A second type of the output, or none.
inline IMFMediaType* OtherType(const Rig::Output& o) { return o.types.size() > 1 ? o.types[1].Get() : nullptr; }


}  // namespace host::checksuite
