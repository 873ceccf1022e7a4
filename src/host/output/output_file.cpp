/*
 * Produces output files that appear under their own name only when complete. An OutputFile is
 * opened, written and committed in that order; its bytes collect in a ".part" sibling that the
 * commit renames. The first failure is kept in the object, and later writes and the commit fail
 * with that same text. The path check and the one-call writer are both built on OutputFile, the
 * check by opening a probe and dropping it uncommitted.
 */
#include "host/output/output_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace host {

namespace fs = std::filesystem;

std::string SystemReason(int error) { return std::generic_category().message(error); }

bool CheckOutputPath(const std::string& what, const std::string& path, std::string* error) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        *error = what + ": cannot write " + path + ": " + SystemReason(EISDIR);
        return false;
    }
    // A probe beside the file finds what the real write would: a missing or read-only
    // directory, a path below a regular file.
    OutputFile probe((fs::path(path).parent_path() / ".dmft-host-probe").string());
    std::string why;
    if (!probe.Open(&why)) {
        *error = what + ": cannot write " + path + ": " + probe.Reason();
        return false;
    }
    return true;  // the probe's partial file goes with it
}

bool SameOutputPath(const std::string& a, const std::string& b) {
    std::error_code ec;
    const fs::path pa = fs::weakly_canonical(a, ec);
    // When either path cannot be resolved only the spelling is compared, so "a/x" and "./a/x" then
    // count as different files.
    if (ec) return a == b;
    const fs::path pb = fs::weakly_canonical(b, ec);
    if (ec) return a == b;
    return pa == pb;
}

// path_ is declared before temp_ and so initialised first: temp_ is built from the member, not
// from the moved-from argument.
OutputFile::OutputFile(std::string path) : path_(std::move(path)), temp_(path_ + ".part") {}

OutputFile::~OutputFile() {
    // file_ is null after a failed Open and after Commit, so only a partial file this object still
    // has open is removed.
    if (!file_) return;
    std::fclose(file_);
    std::error_code ec;
    fs::remove(temp_, ec);
}

bool OutputFile::Failed(const char* doing, const std::string& reason, std::string* out) {
    if (error_.empty()) {
        reason_ = reason;
        error_ = std::string("cannot ") + doing + " " + path_ + ": " + reason;
    }
    if (out) *out = error_;
    return false;
}

bool OutputFile::Failed(const char* doing, int error, std::string* out) {
    return Failed(doing, SystemReason(error), out);
}

bool OutputFile::Open(std::string* error) {
    file_ = std::fopen(temp_.c_str(), "wb");
    if (!file_) return Failed("write", errno, error);
    return true;
}

bool OutputFile::Write(const void* bytes, size_t length, std::string* error) {
    if (!error_.empty() || !file_) return Failed("write", EBADF, error);
    // fwrite need not set errno on a short write, so it is cleared first and EIO stands in when it
    // stays 0.
    errno = 0;
    if (std::fwrite(bytes, 1, length, file_) != length) return Failed("write", errno ? errno : EIO, error);
    written_ += length;
    return true;
}

bool OutputFile::Commit(std::string* error) {
    if (!error_.empty() || !file_) return Failed("write", EBADF, error);
    errno = 0;
    const bool flushed = std::fflush(file_) == 0;
    const int flushError = errno;
    std::FILE* f = file_;
    // Cleared before fclose because the stream is gone whatever fclose returns; the destructor
    // must not close it again.
    file_ = nullptr;
    errno = 0;
    const bool closed = std::fclose(f) == 0;
    const int closeError = errno;
    std::error_code ec;
    if (!flushed || !closed) {
        fs::remove(temp_, ec);
        return Failed("write", !flushed ? (flushError ? flushError : EIO) : (closeError ? closeError : EIO), error);
    }
    fs::rename(temp_, path_, ec);
    if (ec) {
        const std::string why = ec.message();  // the system's own category on Windows
        fs::remove(temp_, ec);
        return Failed("rename the finished file to", why, error);
    }
    return true;
}

bool WriteOutputFile(const std::string& path, std::string_view bytes, std::string* error) {
    OutputFile file(path);
    return file.Open(error) && file.Write(bytes.data(), bytes.size(), error) && file.Commit(error);
}

}  // namespace host
