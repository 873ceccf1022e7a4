// Runs the suite and prints one table: each figure, its baseline from the same run, the ratio and
// the target. Options: --brief (each benchmark once, very briefly; no figure is judged),
// --json FILE (also writes the table and the raw medians), --repetitions N (default 5); other
// arguments go to Google Benchmark (for example --benchmark_filter=REGEX).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "host/contract/block_checksum.h"
#include "suite.h"

namespace {

using bench::g_suite;

// Takes a time in the unit its benchmark was registered with, so that figures in different units
// share one scale: 2.5 reported in microseconds becomes 2500.
double ToNanoseconds(double value, benchmark::TimeUnit unit) {
    switch (unit) {
        case benchmark::kNanosecond: return value;
        case benchmark::kMicrosecond: return value * 1e3;
        case benchmark::kMillisecond: return value * 1e6;
        case benchmark::kSecond: return value * 1e9;
    }
    return value;
}

// Works on a copy, so the sort leaves the caller's samples in their recorded order. An even count
// averages the two middle values: {4, 1, 3, 2} sorts to 1, 2, 3, 4 and gives 2.5. An empty vector
// gives NAN, which is later shown as "n/a" or null.
double Median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Collects every repetition; the table uses the median over repetitions of each figure.
class Collector : public benchmark::BenchmarkReporter {
public:
    // The library runs no benchmark at all when this returns false.
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // With repetitions the library also reports its own mean, median and deviation as
            // runs. They are dropped here, or they would be counted as further repetitions and
            // shift the medians.
            if (run.run_type != Run::RT_Iteration) continue;
            // The bare function name is the key, without the suffixes the library appends for
            // settings such as repetitions. BuildTable looks figures up by this same text.
            const std::string name = run.run_name.function_name;
            // A failed repetition adds neither a time nor counters, so the medians cover the
            // repetitions that succeeded. The recorded error makes main return 1 at the end.
            if (run.error_occurred) {
                std::fprintf(stderr, "  %-44s ERROR: %s\n", name.c_str(), run.error_message.c_str());
                errors.push_back(name + ": " + run.error_message);
                continue;
            }
            // The adjusted time is wall time per iteration, already scaled to the run's time unit,
            // so only the unit is left to convert.
            const double ns = ToNanoseconds(run.GetAdjustedRealTime(), run.time_unit);
            times[name].push_back(ns);
            for (const auto& [key, counter] : run.counters) counters[name][key].push_back(counter.value);
            std::fprintf(stderr, "  %-44s %12.1f ns  (%lld iterations)\n", name.c_str(), ns,
                         static_cast<long long>(run.iterations));
        }
    }
    void Finalize() override {}

    double Time(const std::string& name) const {
        auto it = times.find(name);
        return it == times.end() ? NAN : Median(it->second);
    }
    double Counter(const std::string& name, const std::string& key) const {
        auto it = counters.find(name);
        if (it == counters.end()) return NAN;
        auto c = it->second.find(key);
        return c == it->second.end() ? NAN : Median(c->second);
    }
    // Adds up the repetitions where Counter takes their median. A rare event must not vanish: for
    // {0, 0, 3, 0, 0} the median is 0 but the sum is 3.
    double CounterSum(const std::string& name, const std::string& key) const {
        auto it = counters.find(name);
        if (it == counters.end()) return NAN;
        auto c = it->second.find(key);
        if (c == it->second.end()) return NAN;
        double sum = 0;
        for (double v : c->second) sum += v;
        return sum;
    }

    std::map<std::string, std::vector<double>> times;
    std::map<std::string, std::map<std::string, std::vector<double>>> counters;
    std::vector<std::string> errors;
};

// One line of the table. The figure and baselineValue are both in unit, and ratio is figure over
// baseline, so a low ratio is good for times and counts but a high one is good for the GB/s rows.
struct Row {
    std::string id;
    std::string measure;
    double figure;
    std::string unit;
    std::string baseline;  // empty: the figure stands alone
    double baselineValue;
    double ratio;  // NAN when there is none
    std::string target;
    int met;  // 1 met, 0 missed, -1 not judged (no target, or --brief)
};

// The unit text selects the layout, so the three special units must be spelled here as BuildTable
// spells them. Other units lose the decimal from 100 up: 123.4 ns prints as "123 ns" and 12.34 ns
// as "12.3 ns".
std::string Format(double v, const std::string& unit) {
    char buf[64];
    if (std::isnan(v)) return "n/a";
    if (unit == "instr") {
        std::snprintf(buf, sizeof(buf), "%.0f instr", v);
    } else if (unit == "count") {
        std::snprintf(buf, sizeof(buf), "%.0f", v);
    } else if (unit == "per sample") {
        std::snprintf(buf, sizeof(buf), "%.2f /sample", v);
    } else if (v >= 100) {
        std::snprintf(buf, sizeof(buf), "%.0f %s", v, unit.c_str());
    } else {
        std::snprintf(buf, sizeof(buf), "%.1f %s", v, unit.c_str());
    }
    return buf;
}

std::string JsonEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// JSON has no NaN literal, so a missing figure becomes null. Other values keep six significant
// digits: 1234567 is written as 1.23457e+06.
std::string JsonNumber(double v) {
    if (std::isnan(v)) return "null";
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.6g", v);
    return buf;
}

// Instructions per same-thread round trip of one variant, counted by callgrind over n round
// trips in a child process (this executable in --count-loop mode); NAN when valgrind is not
// installed or the child fails. Unlike a time, the count hardly moves between runs.
double CountInstructions(const std::string& variant, uint64_t n) {
    // Must be a writable array, because mkstemp replaces the six X characters in place with the
    // name it chose.
    char outFile[] = "/tmp/dmft-bench-callgrind-XXXXXX";
    const int fd = mkstemp(outFile);
    if (fd < 0) return NAN;
    // Only the reserved file name is needed; callgrind opens the file itself and writes its result
    // there.
    close(fd);
    char self[4096];
    // readlink does not terminate the string, so one byte is held back for the terminator added
    // below.
    const ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (len <= 0) return NAN;
    self[len] = '\0';
    const std::string outArg = std::string("--callgrind-out-file=") + outFile;
    const std::string count = std::to_string(n);
    // Collection starts switched off and is toggled on entering and leaving
    // dmft_bench_counted_loop, so loading the modules and setting up are not counted. The name
    // must match the function's symbol exactly, or nothing is collected.
    std::vector<std::string> args = {"valgrind",    "--tool=callgrind", "--collect-atstart=no",
                                     "--toggle-collect=dmft_bench_counted_loop", outArg, self, "--count-loop",
                                     variant,       count};
    // These pointers refer to the strings' own buffers, so args must stay unchanged and alive
    // until the spawn call has returned.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's output to /dev/null, which keeps valgrind's messages out of the printed
    // table.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // Looks valgrind up through PATH. A failure comes back as the return value, not in errno.
    const int spawned = posix_spawnp(&pid, "valgrind", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    double result = NAN;
    int status = 0;
    // The conditions run in order, so waitpid is reached only with a valid pid. A failed spawn, a
    // signal or a nonzero exit status leaves the result at NAN.
    if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        std::ifstream in(outFile);
        std::string line;
        while (std::getline(in, line)) {
            // Either line carries the total for the whole run, so the first one found ends the
            // search. With n = 20000, "totals: 50000000" gives 2500 instructions per round trip.
            if (line.rfind("totals:", 0) == 0 || line.rfind("summary:", 0) == 0) {
                result = std::strtod(line.c_str() + line.find(':') + 1, nullptr) / static_cast<double>(n);
                break;
            }
        }
    }
    unlink(outFile);
    return result;
}

// The NAN defaults mark a count that was not obtained, which the table then shows as "n/a" instead
// of a false zero.
struct InstructionCounts {
    double traced = NAN, untraced = NAN, bare = NAN;
};

// Looks up each figure and its baseline by benchmark name, so these strings must match the
// registered names. A benchmark left out by a filter yields NAN from the collector, and the NAN
// carries into the ratio.
std::vector<Row> BuildTable(const Collector& c, const InstructionCounts& ic, bool brief) {
    std::vector<Row> rows;
    // Turns a verdict into Row::met. Under --brief it gives -1 whatever the outcome, so a row that
    // goes through it is not judged then.
    auto judge = [&](bool ok) { return brief ? -1 : (ok ? 1 : 0); };
    auto ratioRow = [&](const std::string& id, const std::string& measure, const std::string& name,
                        const std::string& baselineText, const std::string& baselineName, double limit,
                        const std::string& target) {
        // NAN on either side makes the ratio NAN as well. With 550 ns against 500 ns the ratio is
        // 1.1, which meets a limit of 1.2.
        const double f = c.Time(name), b = c.Time(baselineName), r = f / b;
        // A limit of 0 stands for no target. The NAN test is needed because NAN <= limit is false,
        // which would turn a benchmark that did not run into a missed target.
        rows.push_back({id, measure, f, "ns", baselineText, b, r, target,
                        limit > 0 && !std::isnan(r) ? judge(r <= limit) : -1});
    };

    for (const char* regime : {"window", "run-ahead"}) {
        const bool window = std::string(regime) == "window";
        const std::string inFlight = window ? std::to_string(bench::kWindow) + " in flight"
                                            : "run-ahead (" + std::to_string(bench::kRunAheadWindow) + " in flight)";
        for (const char* streams : {"1", "4", "16"}) {
            // Builds the common prefix of the names, for example "handoff/window/4/", to which the
            // variant is appended.
            const std::string s = streams, n = std::string("handoff/") + regime + "/" + s + "/";
            const std::string label = "cross-thread, " + inFlight + ", " + s + (s == "1" ? " stream" : " streams");
            // The same figure appears in two rows: this one against the bare hand-off for
            // information only, the next one against the baseline that includes a platform event,
            // which carries the limit.
            ratioRow("1", label, n + "transform", "bare hand-off", n + "bare", 0, "");
            if (window) {
                ratioRow("1", label, n + "transform", "bare + platform event", n + "bare+event", 1.2, "<= 1.2x");
            } else {
                ratioRow("1", label, n + "transform", "bare + platform event", n + "bare+event", 1.5, "<= 1.5x");
            }
        }
        const std::string n = std::string("handoff/") + regime + "/";
        // Compares the transform with itself at two stream counts, to show how the cost per sample
        // grows. Only the run-ahead regime has a limit.
        ratioRow("1", "cross-thread, " + inFlight + ": 16 streams against 1, per sample", n + "16/transform",
                 "1 stream", n + "1/transform", window ? 0 : 1.5, window ? "" : "<= 1.5x");
    }
    ratioRow("2", "same-thread round trip: transform", "roundtrip/transform", "lock + deque + platform event",
             "roundtrip/bare", 1.3, "<= 1.3x");
    ratioRow("3", "queue removal, backlog 1,000", "queue-remove/1000", "backlog 10", "queue-remove/10", 0, "");
    ratioRow("3", "queue removal, backlog 100,000", "queue-remove/100000", "backlog 10", "queue-remove/10", 1.5,
             "<= 1.5x");
    ratioRow("4", "per-sample round trip, tracing off", "roundtrip/transform", "trace compiled out",
             "roundtrip/transform-trace-compiled-out", 0, "");
    // Filled in directly because the values come from callgrind and not from the collector. The 3
    // percent limit is applied to this count, while the timed row above it carries no target.
    rows.push_back({"4", "instructions per round trip, tracing off (callgrind)", ic.traced, "instr",
                    "trace compiled out", ic.untraced, ic.traced / ic.untraced, "<= 1.03x",
                    std::isnan(ic.traced / ic.untraced) ? -1 : judge(ic.traced / ic.untraced <= 1.03)});
    rows.push_back({"2", "instructions per round trip, transform (callgrind)", ic.traced, "instr",
                    "lock + deque + platform event", ic.bare, ic.traced / ic.bare, "", -1});
    // Both sides run the same build of the module, so the distance of this ratio from 1 shows how
    // much of the other timed ratios may be mere noise.
    ratioRow("4", "noise floor: the same module, a second transform", "roundtrip/transform-second-session",
             "first transform", "roundtrip/transform", 0, "");

    {
        // These values are counters the benchmark computes itself, so the figure is the median
        // over repetitions of each repetition's own median. The target is the absolute 100 us; the
        // ratio to the bare handshake is only shown.
        const double f = c.Counter("handshake/transform", "median_us");
        const double b = c.Counter("handshake/bare", "median_us");
        rows.push_back({"5", "handshake round trip, median", f, "us", "bare event out + kernel event back", b, f / b,
                        "median < 100 us", std::isnan(f) ? -1 : judge(f < 100.0)});
        const double f90 = c.Counter("handshake/transform", "p90_us");
        const double b90 = c.Counter("handshake/bare", "p90_us");
        rows.push_back({"5", "handshake round trip, 90th percentile", f90, "us", "bare, 90th percentile", b90,
                        f90 / b90, "", -1});
    }

    {
        const std::string t = "allocations/transform", p = "allocations/platform-event";
        const double samples = c.CounterSum(t, "samples");
        // Summed over the repetitions, because the target is exactly zero and a single allocation
        // in one repetition must show.
        const double module = c.CounterSum(t, "module_allocs");
        rows.push_back({"6", "heap allocations in the module's own code, in " + Format(samples, "count") + " samples",
                        module, "count", "", NAN, NAN, "0", judge(module == 0)});
        // Per-sample rates are medians, unlike the totals above, since adding rates from several
        // repetitions would have no meaning.
        const double plat = c.Counter(t, "platform_per_sample");
        const double platBase = c.Counter(p, "platform_per_sample");
        rows.push_back({"6", "heap allocations in the platform, per sample", plat, "per sample",
                        "one platform event object", platBase, plat / platBase, "", -1});
        const double other = c.Counter(t, "other_per_sample");
        rows.push_back({"6", "heap allocations elsewhere (libc++, loader...), per sample", other, "per sample", "", NAN,
                        NAN, "", -1});
        // Adds the mismatches of every benchmark whose name contains "/transform", over all its
        // repetitions. Benchmarks that report no such counter are passed over.
        double copies = 0;
        for (const auto& [name, values] : c.counters) {
            if (name.find("/transform") == std::string::npos) continue;
            const auto m = values.find("mismatches");
            if (m == values.end()) continue;
            for (double v : m->second) copies += v;
        }
        // Bypasses judge, so this row gets a verdict even under --brief. The start of its text is
        // matched at the end of main to set the exit status; change both together.
        rows.push_back({"6", "output samples that were not the input object", copies, "count", "", NAN, NAN, "0",
                        std::isnan(copies) ? -1 : (copies == 0 ? 1 : 0)});
    }

    {
        // Bytes per second of each against the plain read of the same frames.
        const double read = bench::kContentFrameBytes / c.Time("content/plain-read");
        // Bytes per nanosecond equal GB per second, so no factor is needed. A 640x480 NV12 frame
        // has 640 * 480 * 1.5 = 460,800 bytes; checked in 23,040 ns, that is 20 GB/s.
        const double check = bench::kContentFrameBytes / c.Time("content/check");
        const std::string widest = host::ChecksumPathName(host::WidestChecksumPath());
        // These are rates, so the comparison is the reverse of the time rows: the ratio must be at
        // least 0.8.
        rows.push_back({"7", "content check of a 640x480 NV12 frame (" + widest + ")", check, "GB/s",
                        "plain read of the same frames", read, check / read, ">= 0.8x",
                        std::isnan(check / read) ? -1 : judge(check / read >= 0.8)});
        // Adds a row for each path that ChecksumPaths returns. The benchmark name is built from
        // ChecksumPathName, so registration has to use the same names.
        for (host::ChecksumPath path : host::ChecksumPaths()) {
            const double sums =
                bench::kContentFrameBytes / c.Time(std::string("content/checksum-") + host::ChecksumPathName(path));
            rows.push_back({"7", std::string("block checksums alone, ") + host::ChecksumPathName(path) + " path", sums,
                            "GB/s", "plain read of the same frames", read, sums / read, "", -1});
        }
    }
    return rows;
}

// The heading and the rows use the same column widths in two separate format strings, so a width
// has to be changed in both.
void PrintTable(const std::vector<Row>& rows, bool brief) {
    std::printf("\n%-2s %-62s %16s   %-34s %12s %8s  %-16s %s\n", "#", "measure", "figure", "baseline (same run)",
                "baseline", "ratio", "target", "result");
    std::printf("%s\n", std::string(170, '-').c_str());
    for (const Row& r : rows) {
        char ratio[32] = "";
        if (!std::isnan(r.ratio)) std::snprintf(ratio, sizeof(ratio), "%.2fx", r.ratio);
        // The "(brief)" mark appears only on rows that have a target, so that a row without one is
        // not mistaken for a skipped verdict.
        const char* result = r.met == 1 ? "met" : r.met == 0 ? "MISSED" : (brief && !r.target.empty() ? "(brief)" : "");
        std::printf("%-2s %-62s %16s   %-34s %12s %8s  %-16s %s\n", r.id.c_str(), r.measure.c_str(),
                    Format(r.figure, r.unit).c_str(), r.baseline.c_str(),
                    r.baseline.empty() ? "" : Format(r.baselineValue, r.unit).c_str(), ratio, r.target.c_str(), result);
    }
    std::printf(
        "\nTimes are medians over repetitions, per sample (1-4) or per call (5). Cross-thread: the producer keeps at\n"
        "most %llu samples in flight (run-ahead: %llu) and the pipeline's event thread pulls each announced sample\n"
        "with ProcessOutput, one buffer per stream. Instructions: callgrind over the same-thread round trip.\n"
        "Allocations: every operator new/malloc on the calling thread between ProcessInput and the end of\n"
        "ProcessOutput is counted and assigned by its immediate caller's address to the module (dmft.so), the\n"
        "platform (dmftplat.so, which allocates each event object) or elsewhere. Content (7): bytes per second\n"
        "of frames of a camera pool's size, each read once per iteration.\n",
        static_cast<unsigned long long>(bench::kWindow), static_cast<unsigned long long>(bench::kRunAheadWindow));
    if (brief) std::printf("--brief: each benchmark ran once, very briefly; no figure is judged.\n");
}

// Returns false when the file cannot be opened or closed. Rows that were not judged get "met":
// null, which keeps them apart from a missed target.
bool WriteJson(const std::string& path, const std::vector<Row>& rows, const Collector& c, bool brief) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, "{\n  \"brief\": %s,\n  \"rows\": [\n", brief ? "true" : "false");
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        std::fprintf(f,
                     "    {\"id\": \"%s\", \"measure\": \"%s\", \"figure\": %s, \"unit\": \"%s\", \"baseline\": \"%s\", "
                     "\"baseline_value\": %s, \"ratio\": %s, \"target\": \"%s\", \"met\": %s}%s\n",
                     r.id.c_str(), JsonEscape(r.measure).c_str(), JsonNumber(r.figure).c_str(), r.unit.c_str(),
                     JsonEscape(r.baseline).c_str(), JsonNumber(r.baselineValue).c_str(), JsonNumber(r.ratio).c_str(),
                     JsonEscape(r.target).c_str(), r.met == 1 ? "true" : r.met == 0 ? "false" : "null",
                     i + 1 < rows.size() ? "," : "");
    }
    std::fprintf(f, "  ],\n  \"median_ns\": {\n");
    size_t i = 0;
    // The counter is advanced inside the argument list, so it equals the map's size at the last
    // entry, which is written without a comma.
    for (const auto& [name, values] : c.times)
        std::fprintf(f, "    \"%s\": %s%s\n", name.c_str(), JsonNumber(Median(values)).c_str(),
                     ++i < c.times.size() ? "," : "");
    std::fprintf(f, "  }\n}\n");
    // fclose writes out what is still buffered, so a write error such as a full disk may first
    // show here.
    return std::fclose(f) == 0;
}

}  // namespace

// Has two modes: the normal run, which sets up the sessions, runs the benchmarks and prints the
// table, and the counting child that CountInstructions starts. Returns 1 for unknown arguments, an
// unwritable JSON file, a benchmark error or a sample that was not the input object; a missed
// target alone leaves the status at 0.
int main(int argc, char** argv) {
    // Handled before any option parsing, because the benchmark library would reject these
    // arguments. The four are the program, the flag, the variant and the number of round trips.
    if (argc == 4 && !std::strcmp(argv[1], "--count-loop")) {
        bench::Check(MFStartup(MF_VERSION, MFSTARTUP_FULL), "MFStartup");
        g_suite.traced = std::make_unique<bench::Module>("dmft.so");
        g_suite.untraced = std::make_unique<bench::Module>("dmft_notrace.so");
        const int status = bench::RunCountedLoop(argv[2], std::strtoull(argv[3], nullptr, 10));
        // The globals are released here, before main returns, and not during static destruction.
        g_suite.untraced.reset();
        g_suite.traced.reset();
        return status;
    }
    bool brief = false;
    int repetitions = 5;
    std::string json;
    // The library expects the program name in first place, as in an ordinary argv.
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--brief")) {
            brief = true;
        } else if (!std::strcmp(argv[i], "--json") && i + 1 < argc) {
            // Steps over the value so that it is not read as an option. A final --json without a
            // value fails the test above, goes to the library and is rejected there as
            // unrecognized.
            json = argv[++i];
        } else if (!std::strcmp(argv[i], "--repetitions") && i + 1 < argc) {
            // atoi gives 0 for text that is not a number, so "--repetitions abc" runs one
            // repetition.
            repetitions = std::max(1, std::atoi(argv[++i]));
        } else {
            rest.push_back(argv[i]);
        }
    }
    // Mixes the repetitions of different benchmarks, so that a slow drift of the machine falls on
    // a figure and its baseline alike. It is a writable array because the library takes char
    // pointers.
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (!brief) rest.push_back(interleave);
    // Counted before the null pointer is added, since argc does not include argv's terminator.
    int restCount = static_cast<int>(rest.size());
    rest.push_back(nullptr);
    // Initialize removes the flags it knows and lowers the count, so whatever remains beyond the
    // program name is a mistake and ends the run.
    benchmark::Initialize(&restCount, rest.data());
    if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 1;

    bench::Check(MFStartup(MF_VERSION, MFSTARTUP_FULL), "MFStartup");
    g_suite.brief = brief;
    g_suite.traced = std::make_unique<bench::Module>("dmft.so");
    g_suite.untraced = std::make_unique<bench::Module>("dmft_notrace.so");
    // Gives the allocation counter one address inside the module and one inside the platform, so
    // that it can assign each allocation by its caller's address. This needs the module to be
    // loaded already.
    bench::SetModuleAddress(g_suite.traced->AnyAddress());
    bench::SetPlatformAddress(dlsym(RTLD_DEFAULT, "MFCreateMediaEvent"));

    using Mode = bench::Session::Mode;
    // One session per stream count used by the cross-thread benchmarks. Their event threads keep
    // running and collect the samples.
    g_suite.pull1 = std::make_unique<bench::Session>(*g_suite.traced, 1, Mode::PullSamples);
    g_suite.pull4 = std::make_unique<bench::Session>(*g_suite.traced, 4, Mode::PullSamples);
    g_suite.pull16 = std::make_unique<bench::Session>(*g_suite.traced, 16, Mode::PullSamples);
    g_suite.local = std::make_unique<bench::Session>(*g_suite.traced, 1, Mode::AnswerOnly);
    // Two readers would take events from each other, so the event thread is stopped before the
    // benchmark's own thread reads this queue.
    g_suite.local->StopEventThread();
    g_suite.localUntraced = std::make_unique<bench::Session>(*g_suite.untraced, 1, Mode::AnswerOnly);
    g_suite.localUntraced->StopEventThread();
    // Same module, stream count and mode as local, so a difference in time between the two does
    // not come from the build.
    g_suite.localTwin = std::make_unique<bench::Session>(*g_suite.traced, 1, Mode::AnswerOnly);
    g_suite.localTwin->StopEventThread();
    // Keeps its event thread, unlike the three sessions above, because that thread has to answer
    // the state changes.
    g_suite.handshake = std::make_unique<bench::Session>(*g_suite.traced, 1, Mode::AnswerOnly);

    bench::RegisterAll(brief, repetitions);
    Collector collector;
    std::fprintf(stderr, "running the benchmarks%s...\n", brief ? " (brief)" : "");
    // Passing a reporter replaces the library's console output, so the progress lines come from
    // Collector::ReportRuns.
    benchmark::RunSpecifiedBenchmarks(&collector);

    InstructionCounts counts;
    // The result is divided by this number, so brief and full runs both give instructions per
    // round trip. The counting starts after the timed benchmarks have ended and cannot disturb
    // them.
    const uint64_t counted = brief ? 2000 : 20000;
    std::fprintf(stderr, "counting instructions with callgrind...\n");
    counts.traced = CountInstructions("transform", counted);
    counts.untraced = CountInstructions("transform-trace-compiled-out", counted);
    counts.bare = CountInstructions("bare", counted);
    const std::vector<Row> rows = BuildTable(collector, counts, brief);
    PrintTable(rows, brief);
    if (!json.empty() && !WriteJson(json, rows, collector, brief)) {
        std::fprintf(stderr, "bench: cannot write %s\n", json.c_str());
        return 1;
    }

    // Each session joins its event thread and holds a reference to its module, so the sessions go
    // while the modules still exist.
    g_suite.handshake.reset();
    g_suite.localTwin.reset();
    g_suite.localUntraced.reset();
    g_suite.local.reset();
    g_suite.pull16.reset();
    g_suite.pull4.reset();
    g_suite.pull1.reset();
    benchmark::Shutdown();

    // Checked only after the table and the JSON file are written, so a failed benchmark does not
    // cost the other results.
    if (!collector.errors.empty()) {
        for (const auto& e : collector.errors) std::fprintf(stderr, "bench: %s\n", e.c_str());
        return 1;
    }
    for (const Row& r : rows)
        if (r.measure.rfind("output samples that were not", 0) == 0 && !std::isnan(r.figure) && r.figure != 0) return 1;
    return 0;
}
