// dmft-host: runs the transform on a virtual camera the way the camera pipeline does, without a
// camera and without the system's pipeline, and reports what it saw.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>

#include <CLI/CLI.hpp>

#include "host/check/check.h"
#include "host/cli/controls.h"
#include "host/cli/describe.h"
#include "host/cli/module_load.h"
#include "host/cli/arguments.h"
#include "host/cli/progress.h"
#include "host/cli/type_choice.h"
#include "host/text/ks_names.h"
#include "host/text/mftext.h"
#include "host/os/interrupt.h"
#include "host/text/printable.h"
#include "host/os/os.h"
#include "host/os/sync.h"
#include "host/pipeline/pipeline.h"
#include "host/camera/profile.h"
#include "host/output/output_file.h"
#include "host/output/report.h"
#include "host/output/save.h"
#include "host/output/timeline.h"
#include "host/text/trace_table.h"

using host::cli::NonEmpty;
using host::cli::Number;
using host::cli::ParseTraceLevel;
using host::cli::WholeNumber;

namespace {

constexpr const char* kVersion = DMFT_VERSION;

// Exit codes; the same text is in --help and the README.
constexpr int kExitViolations = 1;  // the run finished and a contract check failed
// Also returned after parsing, when a scenario or control name turns out to be unknown.
constexpr int kExitUsage = 2;       // the command line is wrong
constexpr int kExitSetup = 3;       // the run or request could not be carried out: profile, module, platform, files
constexpr int kExitHung = 4;        // a call into the transform never returned
constexpr const char* kExitCodesText =
    "Exit codes: 0 no contract violation; 1 a contract check failed; 2 wrong command line; "
    "3 could not start or carry out the request (profile, module, platform, output file, a stream the transform "
    "lacks, a control value the camera refuses); 4 the transform hung (a call never returned); "
    "130 interrupted (Ctrl-C, SIGTERM): the run stopped early, its report and files written.";

// The module's trace lines, from any of its threads, each written whole, on a line of its own
// (the status line, if shown, is redrawn after).
class TraceLines {
public:
    // The status line is only borrowed, so it must be declared before this object and outlive it.
    explicit TraceLines(host::StatusLine& status) : status_(status) {}
    void Print(unsigned long threadId, const std::string& line) EXCLUDES(mutex_) {
        host::MutexLock lock(mutex_);
        // Clearing and printing share one lock; otherwise another trace line could come between
        // the two.
        status_.Clear();
        std::fprintf(out_, "trace [%lu] %s\n", threadId, line.c_str());
    }

private:
    host::StatusLine& status_;
    host::Mutex mutex_;
    FILE* const out_ GUARDED_BY(mutex_) = stderr;
};

// One set of values for all subcommands: main binds the options to it and the Drive functions read
// it. Since a command line names exactly one subcommand, members such as jsonPath and
// noContentCheck can serve more than one of them. An empty string or optional stands for an option
// that was not given.
struct Options {
    std::string profilePath;
    std::string modulePath;
    std::string trace;
    std::string timelinePath;
    std::string clsidText;
    CLSID clsid = CLSID_MultipinMft;
    std::string jsonPath;
    std::optional<unsigned> handshakeTimeoutMs;
    bool noContentCheck = false;  // run and check
    // run
    uint64_t frames = 100;
    // 0 stands for "not given", which cannot be confused with a real value because the option
    // accepts only more than 0.
    double duration = 0;
    // Optional because 0 is a real choice here, as fast as possible, while empty leaves each type
    // its own rate.
    std::optional<double> fps;
    std::vector<unsigned> streams;
    bool switchFormats = false;
    unsigned cycles = 1;
    bool flush = false;
    uint32_t seed = 0;
    std::vector<std::string> types;
    std::string saveDir;
    bool snapshot = false;
    bool overwrite = false;
    // check
    bool list = false;
    std::vector<std::string> scenarios;
    std::string junitPath;
    // Kept apart from frames and seed because the defaults differ: check takes 20 frames and seed
    // 1, run takes 100 and 0.
    uint64_t checkFrames = 20;
    uint64_t checkSeed = 1;
    unsigned handshakeLimitMs = 1000;
    // controls
    std::string get;
    std::string set;
    std::optional<DWORD> stream;
};

// Returns the code instead of exiting, so "return Fail(...)" still runs the caller's destructors,
// the module's among them.
int Fail(const std::string& message, int code = kExitSetup) {
    std::cerr << "dmft-host: " << message << "\n";
    return code;
}

[[noreturn]] void LeaveHung(const std::string& what);

// The module as the options choose it, guarded; its line is the first of every command's output.
std::unique_ptr<host::GuardedModule> OpenModule(const Options& o, std::string* error) {
    // This config is used only to work out the time limit, so that loading the module is bounded
    // by the same rule as the pipeline's calls.
    host::PipelineConfig bound;
    if (o.handshakeTimeoutMs) bound.handshakeTimeout = std::chrono::milliseconds(*o.handshakeTimeoutMs);
    bool hung = false;
    // clsid holds a class even without --clsid, so the third value tells whether the user chose
    // it.
    auto module = host::OpenModule({o.modulePath, o.clsid, !o.clsidText.empty(), bound.EffectiveHandshakeTimeout()},
                                   error, &hung);
    // Tested before the result is used: a hang also comes with an error text, but has to end with
    // exit code 4 and not as an ordinary failure with 3.
    if (hung) LeaveHung(*error);
    if (module) std::cout << "module: " << host::Printable(module->Description()) << std::endl;
    return module;
}

// What hung: the module's own call, or the driver's call that did not return.
std::string HungText(const host::Report& report, const host::GuardedModule& module) {
    // The module's own failure is the most exact text, then the first handshake timeout in the
    // report; the general sentence is for a hang that neither describes.
    if (module.Hung()) return module.Failure();
    for (const auto& v : report.violations)
        if (v.kind == host::ViolationKind::HandshakeTimeout) return v.detail;
    return "a call into the transform never returned";
}

// Threads are still inside the transform: leave without unloading it.
[[noreturn]] void LeaveHung(const std::string& what) {
    // Reports go through cout and trace lines through stdio, so both are flushed here rather than
    // relying on ExitNow to do it.
    std::cout.flush();
    std::cerr << "dmft-host: the transform hung: " << what << "; leaving without unloading the module\n";
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    host::os::ExitNow(kExitHung);
}

// The report as printed after the module line, which came first.
void PrintRunReport(std::ostream& out, host::Report report) {
    // The report is taken by value, so clearing the module and cleaning the profile name change
    // only what is printed. The JSON is made from the caller's untouched report.
    report.module.clear();
    report.profile = host::Printable(report.profile);
    host::PrintReport(out, report);
}

// Everything between loading the module and unloading it.
int Drive(const Options& o, bool inspect) {
    // Serves both run and inspect. The order is profile, module, tracing, output paths, the run
    // itself, the files, then unloading. A bad profile is therefore refused before any module code
    // is loaded.
    host::CameraProfile profile = host::DefaultProfile();
    if (!o.profilePath.empty()) {
        std::string error;
        auto loaded = host::LoadProfileFile(o.profilePath, &error);
        if (!loaded) return Fail("invalid profile: " + error);
        profile = std::move(*loaded);
    }

    std::string error;
    auto module = OpenModule(o, &error);
    if (!module) return Fail(error);

    // Atomic because the trace callback may add to it on a different thread from the one that
    // reads it for the report.
    std::atomic<uint64_t> traceCount{0};
    host::StatusLine statusLine(stderr, host::os::StderrIsTerminal());
    TraceLines traceLines(statusLine);
    bool tracing = false;
    if (!o.trace.empty()) {
        // Dereferenced without a test because the check on --trace has already run the same parser
        // on this text.
        auto level = ParseTraceLevel(o.trace);
        tracing = host::os::EnableTrace(
            *level, 0x4,
            [&](const host::os::TraceEvent& e) {
                traceCount.fetch_add(1);
                const std::string line = host::TraceLine(e.messageGuid, e.number, e.values);
                traceLines.Print((unsigned long)e.threadId, line);
            },
            &error);
        // Only a warning: the run goes on without trace lines and its event count stays 0.
        if (!tracing) std::cerr << "dmft-host: --trace: " << error << "\n";
    }

    // Output paths are tried before streaming, so a bad path does not cost a whole run; the
    // files themselves appear only once complete.
    std::unique_ptr<host::Timeline> timeline;
    if (!o.timelinePath.empty()) {
        if (!host::CheckOutputPath("--timeline", o.timelinePath, &error)) return Fail(error);
        timeline = std::make_unique<host::Timeline>();
    }
    if (!o.jsonPath.empty() && !host::CheckOutputPath("--json", o.jsonPath, &error)) return Fail(error);

    host::PipelineConfig config;
    config.profile = profile;
    // These two callbacks reach the module through the local variable, so nothing may call them
    // once module.reset() has run at the end.
    config.createTransform = [&](IMFDeviceTransform** t) { return module->CreateTransform(t); };
    config.canUnloadNow = [&] { return module->CanUnloadNow(); };
    config.moduleDescription = module->Description();
    if (o.handshakeTimeoutMs) config.handshakeTimeout = std::chrono::milliseconds(*o.handshakeTimeoutMs);
    config.fps = o.fps;
    config.contentCheck = !o.noContentCheck;
    // The config only borrows the timeline, and the saver further down. Both stay owned here
    // because they are written out or reported after the run.
    config.timeline = timeline.get();
    std::unique_ptr<host::FrameSaver> saver;
    if (!o.saveDir.empty()) {
        if (!host::FrameSaver::PrepareDirectory(o.saveDir, o.overwrite, &error)) return Fail(error);
        saver = std::make_unique<host::FrameSaver>(o.saveDir, o.snapshot);
        config.observer = saver.get();
    }

    host::Report report;
    if (inspect) {
        host::Pipeline pipeline(config);
        // There is no else branch: after a failed start the report is still taken, and its
        // setupError is handled below in the same way as for run.
        if (SUCCEEDED(pipeline.Start())) {
            std::cout << "profile: " << host::Printable(profile.name) << "\n\n";
            host::PrintInspection(std::cout, pipeline);
            std::cout << "\n";
            host::PrintControls(std::cout, profile, pipeline.Camera());
        }
        // Finish comes before TakeReport whether or not the start succeeded, so the report also
        // covers stopping.
        pipeline.Finish();
        report = pipeline.TakeReport();
    } else {
        host::RunProgress progress(statusLine);
        host::ScenarioOptions scenario;
        scenario.frames = o.frames;
        // Left unset for 0, so the frame count decides. The frame count is passed on in either
        // case.
        if (o.duration > 0) scenario.durationSeconds = o.duration;
        scenario.outputs.assign(o.streams.begin(), o.streams.end());
        scenario.switchFormats = o.switchFormats;
        scenario.shuffleSeed = o.seed;
        scenario.cycles = o.cycles;
        scenario.flushMidStream = o.flush;
        for (const auto& text : o.types) {
            host::TypeChoice choice;
            host::ParseTypeChoice(text, &choice, &error);  // checked with the command line
            scenario.types.push_back(choice);
        }
        const std::atomic<bool>& interrupt = host::os::InterruptRequested();
        scenario.stop = &interrupt;
        scenario.progress = [&](const host::Progress& p) {
            // Marks the interruption while the run is still winding down. The second call after
            // the run covers a signal that came after the last progress update.
            if (timeline && interrupt.load()) timeline->MarkInterrupted(std::chrono::steady_clock::now());
            progress.Update(p);
        };
        report = host::RunScenario(scenario, config);
        statusLine.Clear();
    }
    if (tracing) host::os::DisableTrace();
    // Read only after tracing has been stopped, so that the report gets the count for the whole
    // run.
    report.traceEvents = traceCount.load();
    report.interrupted = host::os::InterruptRequested().load();
    if (timeline && report.interrupted) timeline->MarkInterrupted(std::chrono::steady_clock::now());

    // Every file is written whatever failed before it; each failure is said, and the first decides the exit.
    int fileFailure = 0;
    auto fileFailed = [&](const std::string& message) {
        std::cerr << "dmft-host: " << message << "\n";
        // Records the exit code without returning, which leaves the remaining files their turn.
        fileFailure = kExitSetup;
    };
    // True also means that no file was asked for, so a caller that wants to announce the file has
    // to test the path as well.
    auto writeJson = [&] {
        if (o.jsonPath.empty()) return true;
        std::string why;
        if (host::WriteOutputFile(o.jsonPath, host::ReportToJson(report), &why)) return true;
        fileFailed("--json: " + why);
        return false;
    };
    // This case must come first and must not return. Returning would destroy the module while a
    // thread is still inside it, so the files are written and LeaveHung ends the process, with
    // exit code 4 even if a file failed.
    if (report.hung || module->Hung()) {
        if (!module->Hung()) PrintRunReport(std::cout, report);  // a creation that hung ran nothing
        writeJson();
        if (timeline && !timeline->Write(o.timelinePath, &error)) fileFailed("--timeline: " + error);
        // The writer is the saver's own thread, not the transform's: what came out is kept.
        if (saver) host::ReportSaved(*saver, o.saveDir, fileFailed);
        LeaveHung(HungText(report, *module));
    }
    // The JSON is written before failing, so whoever reads the file also finds the reason the run
    // did not start.
    if (!report.setupError.empty()) {
        writeJson();
        return Fail(host::StartFailure(report.setupError, *module));
    }
    // For inspect the listing is the result, so the run report is added only when there are
    // violations to show.
    if (!inspect || report.TotalViolations()) {
        if (inspect) std::cout << "\n";
        PrintRunReport(std::cout, report);
    }
    if (timeline) {
        if (!timeline->Write(o.timelinePath, &error)) {
            fileFailed("--timeline: " + error);
        } else {
            std::cout << "timeline: " << o.timelinePath << " (" << timeline->EventCount() << " events)\n";
            if (timeline->Dropped())
                std::cerr << "dmft-host: warning: the timeline is capped at " << timeline->Capacity() << " events; "
                          << timeline->Dropped() << " events between its first and its last half were dropped\n";
        }
    }
    if (saver) host::ReportSaved(*saver, o.saveDir, fileFailed);
    // writeJson stands first in the condition because it has to run for its effect; the path test
    // only decides whether the file is announced.
    if (writeJson() && !o.jsonPath.empty()) std::cout << "report: " << o.jsonPath << "\n";
    // Unloaded only here, once the pipeline has finished and the files are written.
    module.reset();
    // An interruption outranks a failed file, and a failed file outranks a violation. An
    // interrupted run whose JSON could not be written still gives 130, while a complete run with
    // violations and a failed file gives 3.
    if (report.interrupted) return host::os::kExitInterrupted;
    if (fileFailure) return fileFailure;
    return report.Passed() ? 0 : kExitViolations;
}

// Returns empty on failure, with the loader's message prefixed in *error, so callers can pass it
// straight to Fail.
std::optional<host::CameraProfile> ChosenProfile(const Options& o, std::string* error) {
    if (o.profilePath.empty()) return host::DefaultProfile();
    auto loaded = host::LoadProfileFile(o.profilePath, error);
    if (!loaded) *error = "invalid profile: " + *error;
    return loaded;
}

// Shared by check and controls. The callbacks keep the raw module pointer, so the module must
// outlive every pipeline built from this config.
host::PipelineConfig ModuleConfig(const Options& o, const host::CameraProfile& profile, host::GuardedModule* module) {
    host::PipelineConfig config;
    config.profile = profile;
    config.createTransform = [module](IMFDeviceTransform** t) { return module->CreateTransform(t); };
    config.canUnloadNow = [module] { return module->CanUnloadNow(); };
    config.moduleDescription = module->Description();
    if (o.handshakeTimeoutMs) config.handshakeTimeout = std::chrono::milliseconds(*o.handshakeTimeoutMs);
    // 0 streams as fast as possible, whereas run leaves fps empty by default and so keeps each
    // type's rate.
    config.fps = 0;
    config.contentCheck = !o.noContentCheck;
    return config;
}

// `check`: the suite, its table and the files; 0 only when no scenario failed.
int DriveCheck(const Options& o) {
    // Profile and result paths are settled before the module is opened, then one trial start comes
    // before the suite. The files are written even when the suite hung, and only then does the
    // function leave.
    std::string error;
    auto profile = ChosenProfile(o, &error);
    if (!profile) return Fail(error);
    // The result files' paths are tried before the suite, which can take minutes.
    if (!o.jsonPath.empty() && !host::CheckOutputPath("--json", o.jsonPath, &error)) return Fail(error);
    if (!o.junitPath.empty() && !host::CheckOutputPath("--junit", o.junitPath, &error)) return Fail(error);
    auto module = OpenModule(o, &error);
    if (!module) return Fail(error);
    {
        // A module that cannot even start fails once, not in every scenario.
        host::Pipeline probe(ModuleConfig(o, *profile, module.get()));
        // The result of Start is not looked at, because the report taken after Finish tells both
        // how the start went and whether anything hung.
        probe.Start();
        probe.Finish();
        const host::Report report = probe.TakeReport();
        // A hang is tested before the setup error, because returning through Fail would destroy
        // the module with a thread still inside.
        if (report.hung || module->Hung()) LeaveHung(HungText(report, *module));
        if (!report.setupError.empty())
            return Fail("the transform could not start, so no scenario ran: " +
                        host::StartFailure(report.setupError, *module));
    }
    host::CheckOptions options;
    options.scenarios = o.scenarios;
    options.frames = o.checkFrames;
    options.seed = o.checkSeed;
    options.handshakeLimit = std::chrono::milliseconds(o.handshakeLimitMs);
    // Each result as its scenario ends: a run that hangs later still shows how far it came.
    host::StatusLine line(stderr, host::os::StderrIsTerminal());
    host::CheckProgress progress(line);
    options.onResult = [&](const host::CheckResult& r) {
        // The status line and the results may share one terminal, so the line is wiped before a
        // result is printed.
        line.Clear();
        host::PrintCheckLine(std::cout, r);
    };
    options.onProgress = [&](const std::string& scenario, const std::string& step) { progress.Update(scenario, step); };
    options.stop = &host::os::InterruptRequested();
    // The suite gets a fresh config, but works on the same loaded module as the trial start.
    const host::CheckRun run = host::RunCheck(options, ModuleConfig(o, *profile, module.get()));
    line.Clear();
    host::PrintCheckTable(std::cout, run);
    // The code chosen here can still be replaced by a failed file below. Unlike in Drive, an
    // interrupted check whose JSON cannot be written therefore ends with 3 and not 130.
    int code = run.interrupted ? host::os::kExitInterrupted : run.Passed() ? 0 : kExitViolations;
    if (!o.jsonPath.empty() && !host::WriteOutputFile(o.jsonPath, host::CheckJson(run), &error))
        code = Fail("--json: " + error);
    if (!o.junitPath.empty() && !host::WriteOutputFile(o.junitPath, host::CheckJUnit(run), &error))
        code = Fail("--junit: " + error);
    // Comes after the files because LeaveHung does not return. The first result marked as hung
    // supplies the text, and the module's own failure is used when no result is marked.
    if (run.Hung() || module->Hung()) {
        for (const auto& r : run.results)
            if (r.hung) LeaveHung(r.name + ": " + r.reason);
        LeaveHung(module->Failure());
    }
    module.reset();
    return code;
}

// `controls`: the declared controls, or one request through the transform or an output stream.
int DriveControls(const Options& o) {
    // Everything that can be wrong in the request is settled before the module is opened. With
    // neither --get nor --set the name stays empty and the controls are listed; a value turns the
    // request into a set.
    std::string error;
    auto profile = ChosenProfile(o, &error);
    if (!profile) return Fail(error);
    std::string name = o.get;
    std::optional<LONG> value;
    if (!o.set.empty()) {
        LONG v = 0;
        // "brightness=200" puts "brightness" into name and 200 into v. The command line does not
        // allow --get beside --set, so no other name is overwritten.
        if (!host::ParseControlAssignment(o.set, &name, &v, &error)) return Fail("--set: " + error, kExitUsage);
        value = v;
    }
    const host::ControlSpec* control = nullptr;
    // Declared at this level because control may point to it until the exchange has been printed.
    host::ControlSpec undeclared;
    if (!name.empty()) {
        // The profile is asked first, so a control the camera declares wins over a standard one of
        // the same name.
        control = profile->FindControl(name);
        // A standard control the camera does not declare still goes out: its answer is the point.
        if (!control && host::StandardControlByName(name, &undeclared.set, &undeclared.id)) {
            undeclared.name = name;
            undeclared.setName = host::PropertySetName(undeclared.set);
            control = &undeclared;
        }
        // The message lists both kinds of valid names, and the exit code is 2 because this is a
        // mistake in the command line.
        if (!control) {
            std::string known;
            for (const auto& c : profile->controls) known += (known.empty() ? "" : ", ") + c.name;
            return Fail("\"" + name + "\" is neither a control the camera declares" +
                        (known.empty() ? std::string(" (it declares none)") : " (" + known + ")") +
                        " nor a standard one (" + host::StandardControlNames() + ")",
                        kExitUsage);
        }
    }
    auto module = OpenModule(o, &error);
    if (!module) return Fail(error);
    host::Pipeline pipeline(ModuleConfig(o, *profile, module.get()));
    int code = 0;
    if (SUCCEEDED(pipeline.Start())) {
        if (!control) {
            host::PrintControls(std::cout, *profile, pipeline.Camera());
        } else {
            const host::ControlExchange x = host::SendControl(pipeline, *control, value, o.stream);
            host::PrintExchange(std::cout, x);
            // A stream the transform lacks or a value the camera refuses is a request that could
            // not be carried out; a failure of the transform's own is its contract's.
            if (x.noSuchStream || x.RefusedByCamera())
                code = kExitSetup;
            else if (!x.failure.empty() || FAILED(x.hr))
                code = kExitViolations;
        }
    }
    // Stopping can still add to the report, so the code found so far is provisional until the
    // report has been read.
    pipeline.Finish();
    const host::Report report = pipeline.TakeReport();
    if (report.hung || module->Hung()) LeaveHung(HungText(report, *module));
    if (!report.setupError.empty()) return Fail(host::StartFailure(report.setupError, *module));
    // A contract violation overrides the code from the exchange: a value the camera refused gives
    // 3 on its own, but 1 when the report also holds a violation.
    if (report.TotalViolations()) {
        std::cout << "\n";
        PrintRunReport(std::cout, report);
        code = kExitViolations;
    }
    // The pipeline object is still in scope here, which is why the module may go only after
    // Finish.
    module.reset();
    return code;
}

}  // namespace

// Parses and cross-checks the command line, answers what needs neither module nor platform
// (profile, trace-formats and check --list), and only then starts the platform and hands over to
// one of the Drive functions.
int main(int argc, char** argv) {
    CLI::App app{"dmft-host: runs the camera device transform on a virtual camera and checks its contract"};
    // Exactly one subcommand is required, which the code after parsing relies on: whatever is
    // neither check nor controls there is run or inspect.
    app.require_subcommand(1);
    // Lets shared options such as --module also stand after the subcommand. Subcommands take over
    // this setting when they are created, so it has to come before them.
    app.fallthrough();
    app.footer(kExitCodesText);
    app.set_version_flag("--version", std::string("dmft-host ") + kVersion);
    Options o;
    // A missing file is refused with an invalid one (exit 3), when the profile is read.
    app.add_option("--profile", o.profilePath, "camera profile (JSON); default: the built-in webcam");
    app.add_option("--module", o.modulePath, "the transform module to load; default: the one next to dmft-host");
    app.add_option("--trace", o.trace, "show the transform's trace events: error, warning, info, verbose or 1-5")
        ->check([](const std::string& v) {
            return ParseTraceLevel(v) ? std::string() : "must be error, warning, info, verbose or 1-5";
        });
    // Bound to an optional so that the default stays with the pipeline, where it can depend on the
    // environment.
    app.add_option("--handshake-timeout", o.handshakeTimeoutMs,
                   "bound for each state change and message, in ms (default 2000, longer under sanitizers and Wine)")
        ->check(WholeNumber(1, 600000, "milliseconds"));
    app.add_option("--clsid", o.clsidText,
                   "class of the Device MFT to drive, {...}; default: ours. With --module: asked of that file's "
                   "DllGetClassObject; on Windows without --module: CoCreateInstance of the registered class only "
                   "(no file is tried)")
        ->check([](const std::string& v) { return host::ParseGuid(v) ? std::string() : "must be a GUID {...}"; });

    CLI::App* run = app.add_subcommand("run", "start every output stream, stream, stop, and report");
    // The pointer is kept because --duration names this option as the one it excludes.
    auto* frames = run->add_option("--frames", o.frames, "frames per stream (and per format with --switch-formats)")
                       ->check(WholeNumber(1, 100000000, "frames"))
                       ->capture_default_str();
    // 0 is refused here, unlike for --fps: a run of no length makes no sense, while 0 frames per
    // second has a meaning of its own.
    run->add_option("--duration", o.duration, "stream for this many seconds instead of a frame count")
        ->check(Number(0, 1e7, false, "seconds"))
        ->excludes(frames);
    run->add_option("--fps", o.fps, "frames per second for every stream; 0: as fast as possible (default: each "
                                    "type's rate)")
        ->check(Number(0, 10000, true, "frames per second"));
    run->add_option("--streams", o.streams, "output streams to start, for example 0,1 (default: all)")
        ->delimiter(',')
        ->check(WholeNumber(0, UINT32_MAX, "an output stream number"));
    auto* switchFormats = run->add_flag("--switch-formats", o.switchFormats, "run every offered type of each stream in turn");
    run->add_option("--seed", o.seed, "with --switch-formats: a seeded order of the types instead of the offered one")
        ->needs(switchFormats)
        ->capture_default_str();
    run->add_option("--cycles", o.cycles, "start and stop everything this many times")
        ->check(WholeNumber(1, 10000, "cycles"))
        ->capture_default_str();
    run->add_flag("--flush", o.flush, "flush each stream halfway through");
    run->add_option("--timeline", o.timelinePath, "write a Chrome trace-event timeline (Perfetto, chrome://tracing)")
        ->check(NonEmpty("a file name"));
    run->add_option("--json", o.jsonPath, "write the whole report as JSON to this file")->check(NonEmpty("a file name"));
    // Excludes --switch-formats because that goes through every offered type, which contradicts
    // starting with a fixed one. The text itself is parsed after app.parse, where a bad choice
    // still counts as a command-line error.
    run->add_option("--type", o.types, "start an output stream with this type: STREAM=SUBTYPE:WxH[@FPS] or "
                                       "STREAM=INDEX, for example 0=NV12:1280x720@30 or 0=NV12:1280x720@30000/1001 "
                                       "(one per stream, repeatable for others)")
        ->excludes(run->get_option("--switch-formats"));
    // Kept so that --snapshot and --overwrite can require it; neither means anything without a
    // directory.
    auto* save = run->add_option("--save", o.saveDir, "write what each output stream produced into this directory: "
                                                      "Y4M for uncompressed formats, JPEG files for MJPG")
                     ->check(NonEmpty("a directory"));
    run->add_flag("--snapshot", o.snapshot, "with --save: also the first and the last frame of each output as PNG "
                                            "(MJPG: as JPEG)")
        ->needs(save);
    run->add_flag("--overwrite", o.overwrite, "with --save: remove an earlier run's files from the directory first "
                                              "(without it such a directory is refused)")
        ->needs(save);

    constexpr const char* kNoContentCheckText =
        "do not check that every frame comes out with the payload, time, duration and attributes it went in "
        "with (for a transform that processes frames)";
    run->add_flag("--no-content-check", o.noContentCheck, kNoContentCheckText);

    CLI::App* inspect = app.add_subcommand("inspect", "show the transform's streams, attributes and media types");
    CLI::App* profile = app.add_subcommand("profile", "print the camera profile as JSON (a start for your own)");

    CLI::App* traceFormats = app.add_subcommand(
        "trace-formats", "list the module's trace statements: message GUID, message number, level, source");

    CLI::App* check = app.add_subcommand(
        "check", "run the compliance scenarios against the module; exit code 0 only when none failed (a scenario "
                 "that the camera profile gives nothing to do, such as switching with one type per stream, is skipped)");
    check->add_flag("--list", o.list, "name the scenarios and stop");
    check->add_option("--scenario", o.scenarios, "run only these scenarios (repeatable, or comma-separated)")
        ->delimiter(',');
    // Binds to the same member as run's --json, which works because only one of the two
    // subcommands can be given.
    check->add_option("--json", o.jsonPath, "also write the results as JSON");
    check->add_option("--junit", o.junitPath, "also write the results as JUnit XML");
    check->add_option("--frames", o.checkFrames, "frames per stream and step")
        ->check(CLI::Range(uint64_t(1), uint64_t(100000)))
        ->capture_default_str();
    check->add_option("--handshake-limit", o.handshakeLimitMs,
                      "slowest state change or streaming message accepted, in ms")
        ->check(CLI::Range(1u, 600000u))
        ->capture_default_str();
    check->add_flag("--no-content-check", o.noContentCheck, kNoContentCheckText);
    check->add_option("--seed", o.checkSeed, "draws the type pairs that switch runs on a stream with more than 16 types");

    CLI::App* controls = app.add_subcommand(
        "controls", "list the camera's controls, or send one request through the transform to the camera");
    auto* get = controls->add_option("--get", o.get, "read a control, for example brightness");
    controls->add_option("--set", o.set, "write a control: NAME=VALUE, for example brightness=200")->excludes(get);
    controls->add_option("--stream", o.stream, "send the request through this output stream instead of the transform");

    // The tests on combinations throw inside this block, so they are printed by CLI11 and end with
    // exit code 2 just like its own errors. Help and version also arrive as exceptions, but give
    // 0.
    try {
        app.parse(argc, argv);
        if (run->parsed()) {
            if (run->count("--streams") && o.streams.empty())
                throw CLI::ValidationError("--streams", "names no stream; leave it out to start all");
            // Keyed by stream number and not by text: "0=NV12:1280x720@30" together with "0=1" is
            // refused because both name stream 0.
            std::set<DWORD> typed;
            for (const auto& text : o.types) {
                host::TypeChoice choice;
                std::string error;
                if (!host::ParseTypeChoice(text, &choice, &error)) throw CLI::ValidationError(error);
                if (!typed.insert(choice.output).second)
                    throw CLI::ValidationError("--type", "names output stream " + std::to_string(choice.output) +
                                                             " twice; give one type per stream");
            }
            // "0,1,0" is refused at the second 0, so a stream is never asked to start twice in one
            // cycle.
            std::set<unsigned> seen;
            for (unsigned id : o.streams)
                if (!seen.insert(id).second)
                    throw CLI::ValidationError("--streams", "names output stream " + std::to_string(id) + " twice");
            // Both files are written after the run, and the later one would replace the earlier.
            // The paths are compared by SameOutputPath and not as plain text.
            if (!o.jsonPath.empty() && !o.timelinePath.empty() && host::SameOutputPath(o.jsonPath, o.timelinePath))
                throw CLI::ValidationError("--json and --timeline", "name the same file, " + o.jsonPath);
        }
        // The same rule for check, whose two result files are the JSON and the JUnit XML.
        if (check->parsed() && !o.jsonPath.empty() && !o.junitPath.empty() &&
            host::SameOutputPath(o.jsonPath, o.junitPath))
            throw CLI::ValidationError("--json and --junit", "name the same file, " + o.jsonPath);
    } catch (const CLI::ParseError& e) {
        // CLI11 prints the message (or the help or version) and has a code per error kind.
        return app.exit(e) == 0 ? 0 : kExitUsage;
    }

    // Without --profile this prints the built-in profile. With it, the file is loaded and written
    // out again, so an invalid file is reported here with exit code 3.
    if (profile->parsed()) {
        host::CameraProfile p = host::DefaultProfile();
        if (!o.profilePath.empty()) {
            std::string error;
            auto loaded = host::LoadProfileFile(o.profilePath, &error);
            if (!loaded) return Fail("invalid profile: " + error);
            p = std::move(*loaded);
        }
        std::cout << host::ProfileToJson(p);
        return 0;
    }

    if (traceFormats->parsed()) {
        // What a captured event (message GUID and number) was written by; built from the sources.
        std::cout << "# control GUID " << host::GuidText(DMFT_TRACE_CONTROL_GUID)
                  << ", flag 0x4: errors whenever a session enables it, information at level 4 and above\n"
                  << "# message GUID\tnumber\tlevel\tsource\tstatement\n";
        // The columns are separated by tabs in the order of the heading line. GUID and number
        // together are what a captured event is looked up by.
        for (size_t i = 0; i < host::kTraceStatementCount; ++i) {
            const host::TraceStatement& t = host::kTraceStatements[i];
            std::cout << host::GuidText(t.messageGuid) << "\t" << t.line << "\t" << t.level << "\t" << t.file << "\t"
                      << t.source << "\n";
        }
        return 0;
    }
    // The option's check has already parsed this text successfully, so the result can be
    // dereferenced.
    if (!o.clsidText.empty()) o.clsid = *host::ParseGuid(o.clsidText);
    if (check->parsed()) {
        std::string error;
        // Done before --list and before the platform starts, so an unknown scenario name gives
        // exit code 2 even when only the list was asked for.
        if (!host::ValidateScenarioNames(o.scenarios, &error)) return Fail(error, kExitUsage);
        if (o.list) {
            for (const auto& s : host::CheckScenarios()) std::cout << s.name << "\t" << s.description << "\n";
            return 0;
        }
    }
    // Without a request there is nothing to send through a stream, so --stream alone is refused
    // instead of being silently ignored by the listing.
    if (controls->parsed() && o.stream && o.get.empty() && o.set.empty())
        return Fail("--stream needs --get or --set", kExitUsage);

    std::string error;
    // From here on an interruption is noted in the flag that the runs watch, which lets them stop
    // early and still write their files.
    host::os::CatchInterrupts();
    if (!host::os::StartPlatform(&error)) return Fail(error);
    // Each Drive function gives up its module before it returns, so the platform is stopped only
    // after the module is gone. A hang does not come back here, because LeaveHung ends the
    // process.
    int code = check->parsed() ? DriveCheck(o) : controls->parsed() ? DriveControls(o) : Drive(o, inspect->parsed());
    host::os::StopPlatform();
    return code;
}
