// The tool's output files, written so that a reader never finds one half written: each is
// written under a temporary name beside it and renamed over its name once complete, and every
// failure names the file and says the system's reason.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace host {

// The system's words for an errno value ("Permission denied", "No space left on device").
std::string SystemReason(int error);

// Before a run: a file can be made at `path` (its directory exists and takes a new file, and
// the path is not a directory). `what` names the option in the message ("--json").
bool CheckOutputPath(const std::string& what, const std::string& path, std::string* error);

// Whether two output paths name the same file (also through "." or "..", or a link).
bool SameOutputPath(const std::string& a, const std::string& b);

// A file being written: bytes go to "<path>.part" until Commit renames it to `path`. Dropped
// without Commit, the partial file is removed.
class OutputFile {
public:
    explicit OutputFile(std::string path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens the temporary file; false with *error set.
    bool Open(std::string* error);
    // False with *error set at the first failure; every later call fails the same way.
    bool Write(const void* bytes, size_t length, std::string* error);
    // Flushes, closes and renames; false with *error set (the partial file is then removed).
    bool Commit(std::string* error);
    const std::string& Path() const { return path_; }
    uint64_t BytesWritten() const { return written_; }
    // The system's reason for the first failure; empty while none.
    const std::string& Reason() const { return reason_; }

private:
    bool Failed(const char* doing, int error, std::string* out);
    bool Failed(const char* doing, const std::string& reason, std::string* out);

    const std::string path_;
    const std::string temp_;
    std::FILE* file_ = nullptr;
    std::string error_, reason_;
    uint64_t written_ = 0;
};

// The whole file at once, through OutputFile.
bool WriteOutputFile(const std::string& path, std::string_view bytes, std::string* error);

}  // namespace host
