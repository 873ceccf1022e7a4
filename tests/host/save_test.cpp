// `run --save` end to end on the real module: each output's files read back as Y4M, PNG and JPEG,
// every saved frame carries the band it was painted with (its camera stream, frame numbers in
// order), the snapshots are the first and the last frame, and a directory that cannot be written
// is refused before anything runs.
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "host/camera/pattern.h"
#include "host/output/output_file.h"
#include "host/output/save.h"
#include "host_fixture.h"
#include "jpeg_reader.h"
#include "media_files.h"

namespace {

namespace fs = std::filesystem;

// Stream ids run 0 to 4 and kExpected is indexed by them, so a stream added, removed or reordered
// here needs the same change there.
constexpr const char* kEveryFormat = R"({
  "name": "every painted format",
  "streams": [
    {"id": 0, "category": "preview", "types": [{"subtype": "NV12", "width": 320, "height": 240}]},
    {"id": 1, "category": "record", "types": [{"subtype": "UYVY", "width": 320, "height": 240}]},
    {"id": 2, "category": "record", "types": [{"subtype": "RGB32", "width": 160, "height": 120}]},
    {"id": 3, "category": "record", "types": [{"subtype": "RGB24", "width": 320, "height": 180}]},
    {"id": 4, "category": "photo", "types": [{"subtype": "MJPG", "width": 320, "height": 240, "sampleSize": 100000}]}
  ]})";

// What the files of one output must look like. The colourspace also picks the branch of the check:
// a Y4M file with PNG snapshots, or numbered JPEG files with JPEG snapshots.
struct Expected {
    const char* subtype;
    uint32_t width, height;
    const char* colourspace;  // null: saved as JPEG files
};
// Indexed by the report's input number, not its output number. Both RGB types are expected as 444,
// while NV12 and UYVY keep their own chroma layout.
const Expected kExpected[] = {{"NV12", 320, 240, "420mpeg2"}, {"UYVY", 320, 240, "422"}, {"RGB32", 160, 120, "444"},
                              {"RGB24", 320, 180, "444"},    {"MJPG", 320, 240, nullptr}};

// Names a scratch directory for one test and removes it with everything in it at the end. The
// directory itself is not created here: PrepareDirectory or the test does that. Declare it before
// the SavedRun, so that the saver is destroyed before its directory is removed.
class TempDir {
public:
    TempDir() {
        // The test's name keeps tests apart, and the hash of the working directory keeps apart
        // builds that run the same test from different places. current_test_info is null outside a
        // running test, so a TempDir can only be made inside one.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = fs::temp_directory_path() / (std::string("dmft-host-") + info->name() + "-" +
                                             std::to_string(std::hash<std::string>()(fs::current_path().string())));
        // The path is the same on each run from one working directory, so files left by an
        // interrupted run would otherwise be there and PrepareDirectory would refuse them.
        fs::remove_all(path_);
    }
    ~TempDir() {
        // The overload with an error code does not throw on a failed removal; an exception leaving
        // a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string Path() const { return path_.string(); }
    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// The luma plane comes first in a Y4M frame and has no row padding, so the frame's first byte and
// a stride equal to the width are enough to read the band.
std::optional<host::BandValue> BandOfY4mFrame(const hosttest::Y4m& y, size_t i) {
    return host::DecodeBand(y.frames[i].data(), y.width, y.height, y.width);
}

std::optional<host::BandValue> BandOfPng(const hosttest::Png& p) {
    std::vector<uint8_t> green;  // the band is grey: any channel is its luma, stretched
    for (size_t i = 1; i < p.rgb.size(); i += 3) green.push_back(p.rgb[i]);
    return host::DecodeBand(green.data(), p.width, p.height, p.width);
}

// The size is the caller's, not read from the file, and the decoded luma is taken as rows of
// exactly w bytes. A file that does not decode gives nullopt, like a band that cannot be read.
std::optional<host::BandValue> BandOfJpeg(const std::vector<uint8_t>& file, uint32_t w, uint32_t h) {
    std::vector<uint8_t> luma;
    if (!hosttest::DecodeJpegLuma(file.data(), file.size(), &luma)) return std::nullopt;
    return host::DecodeBand(luma.data(), w, h, w);
}

// A run of the profile saved into `dir`; the saver is finished. A failure is reported and
// leaves `ok` false.
struct SavedRun {
    // Kept after the run so that a test can still ask for its frame counts. It is null when the
    // directory was refused, so check `ok` before using it.
    std::unique_ptr<host::FrameSaver> saver;
    host::Report report;
    bool ok = false;
};
SavedRun RunSaving(const TempDir& dir, const char* profile, bool snapshots, const host::ScenarioOptions& options,
                   size_t queueBytes = host::FrameSaver::kDefaultQueueBytes) {
    SavedRun run;
    std::string error;
    // Must come before the saver is made: TempDir has only chosen a name, and this call creates
    // the directory.
    if (!host::FrameSaver::PrepareDirectory(dir.Path(), false, &error)) {
        ADD_FAILURE() << error;
        return run;
    }
    run.saver = std::make_unique<host::FrameSaver>(dir.Path(), snapshots, queueBytes);
    host::PipelineConfig config = hosttest::Config(hosttest::Profile(profile));
    // A plain pointer: `run` owns the saver and keeps it alive for the whole of RunScenario.
    config.observer = run.saver.get();
    run.report = host::RunScenario(options, config);
    if (!run.report.Passed()) ADD_FAILURE() << hosttest::Text(run.report);
    // Files are written behind the event reader, so they are complete only after Finish. It is
    // called even when the report failed, and its error then shows beside the report's.
    if (!run.saver->Finish(&error)) ADD_FAILURE() << error;
    run.ok = run.report.Passed() && error.empty();
    EXPECT_EQ(run.saver->FramesSkipped(), 0u);
    return run;
}

TEST(Save, EveryOutputPlaysBackWithTheFramesItWasPainted) {
    TempDir dir;
    host::ScenarioOptions options;
    options.frames = 12;
    const SavedRun run = RunSaving(dir, kEveryFormat, true, options);
    ASSERT_TRUE(run.ok);
    const host::Report& report = run.report;
    ASSERT_EQ(report.outputs.size(), std::size(kExpected));

    uint64_t saved = 0;
    for (const auto& out : report.outputs) {
        // Two numbers are in play: the input picks the expected type, the output goes into the
        // file names.
        const Expected& e = kExpected[out.input];
        SCOPED_TRACE("output " + std::to_string(out.output) + " " + e.subtype);
        // With no frame at all there would be no first or last snapshot, and the checks below
        // would have nothing to compare.
        ASSERT_GT(out.framesOut, 0u);
        saved += out.framesOut;
        const std::string prefix = "output" + std::to_string(out.output) + "-";
        // For the first stream this gives "NV12-320x240", and with the prefix the file
        // output0-NV12-320x240.y4m.
        const std::string format = std::string(e.subtype) + "-" + std::to_string(e.width) + "x" + std::to_string(e.height);
        std::vector<host::BandValue> bands;
        std::optional<host::BandValue> first, last;
        if (e.colourspace) {
            const hosttest::Y4m y4m = hosttest::ReadY4m(hosttest::ReadFileBytes(dir.File(prefix + format + ".y4m")));
            ASSERT_TRUE(y4m.error.empty()) << y4m.error;
            EXPECT_EQ(y4m.width, e.width);
            EXPECT_EQ(y4m.height, e.height);
            EXPECT_EQ(y4m.colourspace, e.colourspace);
            // The count is asked first because at() throws on a missing key; a header without the
            // X field then fails as an ordinary mismatch.
            EXPECT_EQ(y4m.fields.count('X') ? y4m.fields.at('X') : "", "COLORRANGE=LIMITED");
            ASSERT_EQ(y4m.frames.size(), out.framesOut);
            for (size_t i = 0; i < y4m.frames.size(); ++i) {
                auto band = BandOfY4mFrame(y4m, i);
                ASSERT_TRUE(band) << "frame " << i;
                bands.push_back(*band);
            }
            for (const char* which : {"first", "last"}) {
                const hosttest::Png png = hosttest::ReadPng(hosttest::ReadFileBytes(dir.File(prefix + which + ".png")));
                ASSERT_TRUE(png.error.empty()) << which << ": " << png.error;
                EXPECT_EQ(png.width, e.width);
                EXPECT_EQ(png.height, e.height);
                (which[0] == 'f' ? first : last) = BandOfPng(png);
            }
        } else {
            // File numbers start at 1 and have six digits: the first frame is in -000001.jpg, the
            // twelfth in -000012.jpg.
            for (uint64_t i = 1; i <= out.framesOut; ++i) {
                char name[32];
                std::snprintf(name, sizeof name, "-%06llu.jpg", (unsigned long long)i);
                const auto file = hosttest::ReadFileBytes(dir.File(prefix + format + name));
                const hosttest::JpegInfo info = hosttest::ReadJpeg(file.data(), file.size());
                ASSERT_TRUE(info.error.empty()) << name << ": " << info.error;
                EXPECT_EQ(info.width, e.width);
                EXPECT_EQ(info.height, e.height);
                // The header checks above run everywhere; the pixels are checked only where a JPEG
                // decoder is available.
                if (hosttest::CanDecodeJpeg()) {
                    auto band = BandOfJpeg(file, e.width, e.height);
                    ASSERT_TRUE(band) << name;
                    bands.push_back(*band);
                }
            }
            if (hosttest::CanDecodeJpeg()) {
                first = BandOfJpeg(hosttest::ReadFileBytes(dir.File(prefix + "first.jpg")), e.width, e.height);
                last = BandOfJpeg(hosttest::ReadFileBytes(dir.File(prefix + "last.jpg")), e.width, e.height);
            }
        }
        // Empty only for the JPEG output where nothing can be decoded. front() and back() below
        // need at least one band.
        if (bands.empty()) continue;
        for (size_t i = 0; i < bands.size(); ++i) {
            EXPECT_EQ(bands[i].stream, out.input);
            if (i) {
                // Greater, not one more: numbers may have gaps, but a repeated or swapped frame
                // fails.
                EXPECT_GT(bands[i].frame, bands[i - 1].frame) << "frame " << i << " out of order";
            }
        }
        // An optional without a value never equals a band, so a snapshot that could not be decoded
        // fails here too.
        EXPECT_EQ(first, bands.front());
        EXPECT_EQ(last, bands.back());
    }
    // The sum holds only the frames that came out, so the first and last snapshots must not be
    // counted as saved frames.
    EXPECT_EQ(run.saver->FramesSaved(), saved);
}

// Frames that come out while a change to another type is under way belong to the new type.
TEST(Save, EachTypeOfASwitchingStreamGetsItsOwnFrames) {
    // Two of the types are NV12 and differ only in size, so the subtype alone would not keep their
    // files apart.
    constexpr const char* kSwitching = R"({
      "name": "one switching stream",
      "streams": [{"id": 0, "category": "preview", "types": [{"subtype": "NV12", "width": 320, "height": 240},
                                                             {"subtype": "RGB24", "width": 320, "height": 240},
                                                             {"subtype": "NV12", "width": 640, "height": 480}]}]})";
    TempDir dir;
    host::ScenarioOptions options;
    options.frames = 8;
    options.switchFormats = true;
    options.cycles = 2;
    const SavedRun run = RunSaving(dir, kSwitching, false, options);
    ASSERT_TRUE(run.ok);
    const host::Report& report = run.report;
    ASSERT_EQ(report.outputs.size(), 1u);
    uint64_t frames = 0;
    for (const char* name : {"output0-NV12-320x240.y4m", "output0-RGB24-320x240.y4m", "output0-NV12-640x480.y4m"}) {
        SCOPED_TRACE(name);
        const hosttest::Y4m y4m = hosttest::ReadY4m(hosttest::ReadFileBytes(dir.File(name)));
        ASSERT_TRUE(y4m.error.empty()) << y4m.error;
        // 8 frames in each of 2 cycles make 16, so the second cycle must add to the file and not
        // replace it. More are allowed, since frames that come out during a change also land here.
        EXPECT_GE(y4m.frames.size(), 16u);  // both cycles
        // A frame whose band cannot be read counts as stream 99, which fails the comparison with
        // stream 0.
        for (size_t i = 0; i < y4m.frames.size(); ++i)
            EXPECT_EQ(BandOfY4mFrame(y4m, i).value_or(host::BandValue{99, 0}).stream, 0u) << "frame " << i;
        frames += y4m.frames.size();
    }
    // The three files together hold each frame that came out, with none dropped or written twice
    // around a change.
    EXPECT_EQ(frames, report.outputs[0].framesOut);
}

// A queue with room for one frame: the event reader waits for the writer each time, and still
// every frame reaches its file, in order.
TEST(Save, AWriterThatFallsBehindLosesNoFrame) {
    TempDir dir;
    host::ScenarioOptions options;
    options.frames = 15;
    options.outputs = {0};
    // The queue's limit is 1 byte, far less than a single frame (320x240 in NV12 is 115200 bytes),
    // so a frame larger than the limit must still get through.
    const SavedRun run = RunSaving(dir, kEveryFormat, false, options, 1);
    ASSERT_TRUE(run.ok);
    // Only output 0 is asked for, yet the report still lists all five.
    ASSERT_EQ(run.report.outputs.size(), std::size(kExpected));
    EXPECT_EQ(run.report.outputs[0].framesOut, 15u);
    const hosttest::Y4m y4m = hosttest::ReadY4m(hosttest::ReadFileBytes(dir.File("output0-NV12-320x240.y4m")));
    ASSERT_TRUE(y4m.error.empty()) << y4m.error;
    ASSERT_EQ(y4m.frames.size(), 15u);
    for (size_t i = 1; i < y4m.frames.size(); ++i)
        EXPECT_GT(BandOfY4mFrame(y4m, i)->frame, BandOfY4mFrame(y4m, i - 1)->frame) << "frame " << i;
    EXPECT_EQ(run.saver->FramesSaved(), 15u);
    EXPECT_EQ(run.saver->FramesLost(), 0u);
}

// An earlier run's files are named and kept unless --overwrite; then only they are removed.
TEST(Save, ADirectoryOfAnEarlierRunIsRefusedUnlessOverwritten) {
    TempDir dir;
    fs::create_directories(dir.Path());
    // One of each kind of name: a video, a snapshot, a numbered JPEG and a file still ending in
    // .part.
    const char* earlier[] = {"output0-NV12-320x240.y4m", "output1-first.png", "output4-MJPG-320x240-000001.jpg",
                             "output0-NV12-640x480.y4m.part"};
    // Each stream is a temporary, closed at the end of the statement, so the file is on disk
    // before the directory is examined.
    for (const char* name : earlier) std::ofstream(dir.File(name)) << "x";
    // Not a name that a run would write, so it must outlive the overwrite below.
    std::ofstream(dir.File("notes.txt")) << "mine";
    std::string error;
    EXPECT_FALSE(host::FrameSaver::PrepareDirectory(dir.Path(), false, &error));
    for (const char* name : earlier) EXPECT_NE(error.find(name), std::string::npos) << error;
    EXPECT_NE(error.find("--overwrite"), std::string::npos) << error;
    for (const char* name : earlier) EXPECT_TRUE(fs::exists(dir.File(name))) << name;

    ASSERT_TRUE(host::FrameSaver::PrepareDirectory(dir.Path(), true, &error)) << error;
    for (const char* name : earlier) EXPECT_FALSE(fs::exists(dir.File(name))) << name;
    EXPECT_TRUE(fs::exists(dir.File("notes.txt")));
}

// Each refusal names the directory and says why in the system's words, which differ by cause.
TEST(Save, ADirectoryThatCannotBeWrittenIsRefusedWithTheReason) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(host::FrameSaver::PrepareDirectory(dir.Path(), false, &error)) << error;  // made
    EXPECT_TRUE(fs::is_empty(dir.Path())) << "the probe stays behind";
    ASSERT_TRUE(host::FrameSaver::PrepareDirectory(dir.Path(), false, &error)) << error;  // already there
    std::ofstream(dir.File("a-file")) << "x";
    // Four causes: the path is itself a file, its parent is a file, its parent does not exist, and
    // no path at all. The third shows that only the last level of a path is created. SystemReason
    // supplies the expected words, so the test does not depend on how a platform phrases them.
    const struct {
        std::string path;
        std::string reason;
    } bad[] = {{dir.File("a-file"), "is a file, not a directory"},
#ifdef _WIN32
               {dir.File("a-file/below"), host::SystemReason(ENOENT)},  // Windows: the path is not found
#else
               {dir.File("a-file/below"), host::SystemReason(ENOTDIR)},
#endif
               {dir.File("missing/below"), host::SystemReason(ENOENT)},
               {"", "needs a directory"}};
    for (const auto& b : bad) {
        // Otherwise the message of the case before could satisfy the checks of this one.
        error.clear();
        EXPECT_FALSE(host::FrameSaver::PrepareDirectory(b.path, false, &error)) << b.path;
        // rfind from position 0 can match only at the start, so this asks whether the message
        // begins with the option's name.
        EXPECT_EQ(error.rfind("--save: ", 0), 0u) << error;
        EXPECT_NE(error.find(b.path), std::string::npos) << error;
        EXPECT_NE(error.find(b.reason), std::string::npos) << error;
    }
}

}  // namespace
