// The live status line: what it says, that it never outgrows the terminal's line, that it blanks
// what a shorter line leaves, and that off a terminal not one byte is written.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "host/cli/progress.h"

namespace {

// A file standing in for stderr; its bytes are read back whole.
class Captured {
public:
    Captured() {
        path_ = (std::filesystem::temp_directory_path() /
                 ("dmft_progress_" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".txt"))
                    .string();
        file_ = std::fopen(path_.c_str(), "w+b");
    }
    ~Captured() {
        if (file_) std::fclose(file_);
        std::remove(path_.c_str());
    }
    FILE* File() const { return file_; }
    std::string Text() const {
        std::fflush(file_);
        std::string text;
        std::rewind(file_);
        for (int ch; (ch = std::fgetc(file_)) != EOF;) text += char(ch);
        std::fseek(file_, 0, SEEK_END);
        return text;
    }

private:
    std::string path_;
    FILE* file_ = nullptr;
};

TEST(StatusText, PerStreamFiguresWithinTheWidth) {
    const std::vector<host::StreamRate> two = {{0, 300, 30.0}, {1, 298, 29.94}};
    const std::vector<host::StreamRate> many = {{0, 1, 1}, {1, 2, 2}, {2, 3, 3}, {3, 4, 4}, {4, 5, 5}};
    struct Case {
        const char* name;
        std::vector<host::StreamRate> streams;
        size_t width;
        std::string text;
    } cases[] = {
        {"two streams", two, 79, "0: 300 frames 30.0 fps | 1: 298 frames 29.9 fps | 12.1 s"},
        {"no stream", {}, 79, "12.1 s"},
        {"streams beyond the width counted", many, 60,
         "0: 1 frames 1.0 fps | 1: 2 frames 2.0 fps | +3 more | 12.1 s"},
        {"not even one fits", two, 20, "+2 more | 12.1 s"},
        {"not even the count fits", two, 4, "+2 m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = host::RunStatusText(c.streams, 12.06, c.width);
        EXPECT_EQ(text, c.text);
        EXPECT_LE(text.size(), c.width);
    }
    EXPECT_EQ(host::CheckStatusText("switch", "57 of 240 switches", 3.21, 79), "switch: 57 of 240 switches, 3.2 s");
    EXPECT_EQ(host::CheckStatusText("types", "", 0, 79), "types: 0.0 s");
    EXPECT_EQ(host::CheckStatusText("switch", std::string(200, 'x'), 0, 79).size(), 79u);
}

TEST(StatusLine, DrawsOverItselfAndClearsOnATerminalOnly) {
    {
        Captured out;
        host::StatusLine line(out.File(), false);
        line.Show("0: 10 frames 30.0 fps | 1.0 s");
        line.Clear();
        host::RunProgress run(line);
        run.Update({20, 2.0, {{0, 20}}});
        host::CheckProgress check(line);
        check.Update("switch", "1 of 2 switches");
        EXPECT_EQ(out.Text(), "");
    }
    Captured out;
    {
        host::StatusLine line(out.File(), true);
        line.Show("abcdef");
        line.Show("xy");  // the rest of the longer line blanked
        EXPECT_EQ(out.Text(), "\rabcdef\rxy    ");
        line.Clear();
        EXPECT_EQ(out.Text(), "\rabcdef\rxy    \r  \r");
        line.Clear();  // nothing shown: nothing to clear
        line.Show("last");
    }  // gone with the line
    EXPECT_EQ(out.Text(), "\rabcdef\rxy    \r  \r\rlast\r    \r");
}

TEST(RunProgress, FromASecondOnAFewTimesASecondWithEachStreamsRate) {
    Captured out;
    host::StatusLine line(out.File(), true);
    host::RunProgress run(line);
    run.Update({15, 0.5, {{0, 15}, {1, 15}}});
    EXPECT_EQ(out.Text(), "") << "a run shorter than a second shows nothing";
    run.Update({30, 1.0, {{0, 30}, {1, 30}}});
    EXPECT_NE(out.Text().find("0: 30 frames 30.0 fps | 1: 30 frames 30.0 fps | 1.0 s"), std::string::npos)
        << out.Text();
    const size_t drawn = out.Text().size();
    run.Update({31, 1.05, {{0, 31}, {1, 31}}});
    EXPECT_EQ(out.Text().size(), drawn) << "redrawn sooner than a few times a second";
    // Stream 1 stops delivering: its rate falls to nothing within the window; stream 0 keeps its rate.
    for (double t = 1.25; t <= 3.01; t += 0.25) run.Update({0, t, {{0, uint64_t(30 * t)}, {1, 30}}});
    const std::string text = out.Text();
    EXPECT_NE(text.rfind("0: 90 frames 30.0 fps | 1: 30 frames 0.0 fps | 3.0 s"), std::string::npos) << text;
}

}  // namespace
