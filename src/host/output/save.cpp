/*
 * Saves the pipeline's output frames on a thread of its own. The sample callback copies each frame
 * into a job and queues it, waiting for room when the queue's byte limit is reached; the writer
 * thread takes the jobs in batches and writes each as a JPEG file or as a frame of a Y4M stream.
 * The queue, the counters, the first error and the file list are shared under mutex_. The
 * per-output state has no lock: it belongs to the writer until Finish has joined that thread, and
 * to Finish afterwards.
 */
#include "host/output/save.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>

#include "host/camera/raw_picture.h"
#include "host/output/output_file.h"
#include "host/output/png.h"
#include "host/output/y4m.h"

namespace host {

namespace fs = std::filesystem;

namespace {

// The part of a media type that decides a saved frame's form.
struct FrameFormat {
    std::string subtype;
    uint32_t width = 0, height = 0, fpsNumerator = 0, fpsDenominator = 0;
    int64_t stride = 0;

    // Names both the stream in the map and its file. Frame rate and stride are not part of it, so
    // a change in those alone goes on in the same file, under the header already written.
    std::string Key() const { return subtype + "-" + std::to_string(width) + "x" + std::to_string(height); }
};

// Without a type or a subtype the result has an empty subtype and zero sizes.
FrameFormat FormatOf(IMFMediaType* type) {
    FrameFormat f;
    GUID subtype = GUID_NULL;
    if (!type || FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype))) return f;
    f.subtype = SubtypeName(subtype);
    MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &f.width, &f.height);
    MFGetAttributeRatio(type, MF_MT_FRAME_RATE, &f.fpsNumerator, &f.fpsDenominator);
    UINT32 stride = 0;
    // The attribute is stored unsigned but holds a signed value. Going through INT32 keeps a
    // negative stride negative: 0xFFFFF880 becomes -1920, where widening it directly would give
    // over four thousand million.
    if (SUCCEEDED(type->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride))) f.stride = INT32(stride);
    return f;
}

// The sample's buffers, one after the other.
bool Payload(IMFSample* sample, std::vector<uint8_t>* out) {
    // clear() keeps the capacity, so a recycled job usually needs no new allocation.
    out->clear();
    DWORD count = 0;
    if (FAILED(sample->GetBufferCount(&count))) return false;
    for (DWORD i = 0; i < count; ++i) {
        ComPtr<IMFMediaBuffer> buffer;
        BYTE* bytes = nullptr;
        DWORD length = 0;
        if (FAILED(sample->GetBufferByIndex(i, buffer.GetAddressOf())) || FAILED(buffer->Lock(&bytes, nullptr, &length)))
            return false;
        out->insert(out->end(), bytes, bytes + length);
        buffer->Unlock();
    }
    return true;
}

std::string Number(uint64_t n) {
    char text[24];
    // Padded to six digits so that names sort in frame order: 7 becomes "000007". From 1000000 on
    // the number simply grows longer.
    std::snprintf(text, sizeof text, "%06llu", (unsigned long long)n);
    return text;
}

// A file a saver writes: "output<N>-" and .y4m, .jpg or .png, or one of those left partial.
bool SaverFileName(const std::string& name) {
    // PrepareDirectory deletes what this accepts, so it has to stay narrow: "output0-first.png"
    // matches, "output.png" does not for want of the dash. A format with a new extension must be
    // added to the list below, or its old files would be neither reported nor removed.
    if (name.rfind("output", 0) != 0 || name.find('-') == std::string::npos) return false;
    std::string base = name;
    if (base.size() > 5 && base.compare(base.size() - 5, 5, ".part") == 0) base.resize(base.size() - 5);
    for (const char* ext : {".y4m", ".jpg", ".png"}) {
        const size_t n = std::char_traits<char>::length(ext);
        if (base.size() > n && base.compare(base.size() - n, n, ext) == 0) return true;
    }
    return false;
}

}  // namespace

struct FrameSaver::Job {
    DWORD output = 0;
    FrameFormat format;
    std::vector<uint8_t> bytes;
};

struct FrameSaver::Output {
    std::map<std::string, std::unique_ptr<OutputFile>> streams;  // Y4M, by FrameFormat::Key
    uint64_t jpegs = 0;
    // Set only once the first-frame snapshot has been written, so a failed one is tried again with
    // the next frame.
    bool first = false;
    // The last frame seen, for its snapshot.
    std::vector<uint8_t> last;
    std::optional<RawPicture> lastPicture;  // empty: `last` is a JPEG
    bool haveLast = false;
};

// Checks in an order that removes nothing until the directory is known to be readable and
// overwriting is allowed. On any failure *error is set and false returned.
bool FrameSaver::PrepareDirectory(const std::string& directory, bool overwrite, std::string* error) {
    std::error_code ec;
    const fs::path dir(directory);
    if (directory.empty()) {
        *error = "--save: needs a directory";
        return false;
    }
    if (fs::exists(dir, ec) && !fs::is_directory(dir, ec)) {
        *error = "--save: " + directory + " is a file, not a directory";
        return false;
    }
    // create_directory also returns false, with no error, when the directory already exists, so ec
    // decides. It makes one level only: a missing parent is an error.
    if (!fs::create_directory(dir, ec) && ec) {
        *error = "--save: cannot make the directory " + directory + ": " + ec.message();
        return false;
    }
    std::vector<std::string> stale;
    // The names are collected before any file is removed, so the directory does not change while
    // it is being iterated. The iteration reports through ec, which is tested after the loop.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (SaverFileName(it->path().filename().string())) stale.push_back(it->path().filename().string());
    if (ec) {
        *error = "--save: cannot read the directory " + directory + ": " + ec.message();
        return false;
    }
    std::sort(stale.begin(), stale.end());
    if (!stale.empty() && !overwrite) {
        std::string names;
        for (size_t i = 0; i < stale.size() && i < 5; ++i) names += (i ? ", " : "") + stale[i];
        if (stale.size() > 5) names += " and " + std::to_string(stale.size() - 5) + " more";
        *error = "--save: " + directory + " holds " + std::to_string(stale.size()) + " files of an earlier run (" +
                 names + "); give --overwrite to remove them first, or another directory";
        return false;
    }
    for (const auto& name : stale) {
        // False without an error means the file was already gone, which is as good as removed.
        if (!fs::remove(dir / name, ec) && ec) {
            *error = "--save: cannot remove " + (dir / name).string() + ": " + ec.message();
            return false;
        }
    }
    // The probe is made beside "output", which tests that the directory takes new files; nothing
    // is left under that name.
    return CheckOutputPath("--save", (dir / "output").string(), error);
}

FrameSaver::FrameSaver(std::string directory, bool snapshots, size_t queueBytes)
    : directory_(std::move(directory)), snapshots_(snapshots), queueBytes_(queueBytes) {
    // Started in the body, when every member has been initialised, because WriterLoop uses them at
    // once.
    writer_ = std::thread([this] { WriterLoop(); });
}

// Destroying a std::thread that is still joinable ends the program, so Finish has to run here too;
// after an earlier Finish it returns at once.
FrameSaver::~FrameSaver() {
    std::string ignored;
    Finish(&ignored);
}

void FrameSaver::OnOutputSample(DWORD output, IMFSample* sample, IMFMediaType* type) {
    std::unique_ptr<Job> job;
    {
        MutexLock lock(mutex_);
        // A sample that arrives once Finish has begun is ignored and appears in none of the
        // counters.
        if (closing_) return;
        if (!spare_.empty()) {
            job = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    // The frame is copied with the mutex released, so that the writer and other outputs are not
    // held up by it.
    if (!job) job = std::make_unique<Job>();
    job->output = output;
    job->format = FormatOf(type);
    bool copied = false;
    try {
        copied = Payload(sample, &job->bytes);
    } catch (const std::bad_alloc&) {
        MutexLock lock(mutex_);
        ++lost_;
        if (error_.empty()) error_ = "out of memory copying a frame of output " + std::to_string(output);
        return;
    }
    MutexLock lock(mutex_);
    // A sample whose buffers cannot be read counts as skipped, not lost: it does not make the
    // run's saving fail.
    if (!copied) {
        ++skipped_;
        return;
    }
    const size_t size = job->bytes.size();
    // The first test lets a frame larger than the whole limit into an empty queue; without it that
    // frame would wait forever. With a limit of 100, a frame of 150 enters when nothing is
    // counted, while one of 50 waits when 60 are.
    if (queuedBytes_ && queuedBytes_ + size > queueBytes_) {
        // The writer fell behind: wait for room rather than lose the frame from its file.
        ++waits_;
        const auto t0 = std::chrono::steady_clock::now();
        queueChanged_.Wait(lock, [&]() REQUIRES(mutex_) {
            return !queuedBytes_ || queuedBytes_ + size <= queueBytes_;
        });
        waitSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    queuedBytes_ += size;
    queue_.push_back(std::move(job));
    // The writer waiting for work and callers waiting for room share one condition variable, so
    // waking just one thread could wake the wrong one.
    queueChanged_.NotifyAll();
}

void FrameSaver::WriterLoop() {
    for (;;) {
        std::vector<std::unique_ptr<Job>> batch;
        {
            MutexLock lock(mutex_);
            queueChanged_.Wait(lock, [&]() REQUIRES(mutex_) { return closing_ || !queue_.empty(); });
            // Tests the queue and not closing_, so frames queued before the close are still
            // written.
            if (queue_.empty()) return;  // closing, and everything written
            // Taking the whole queue at once lets the writer work without the mutex while new
            // frames are queued.
            batch.swap(queue_);
        }
        for (auto& job : batch) {
            Save(*job);
            MutexLock lock(mutex_);
            queuedBytes_ -= job->bytes.size();
            // Up to 8 jobs are kept for reuse; a further one is freed with the batch.
            if (spare_.size() < 8) spare_.push_back(std::move(job));
            queueChanged_.NotifyAll();
        }
    }
}

// Only the first message is kept, as later failures often follow from it; the rest are counted. It
// takes mutex_ itself, so callers must not hold it.
void FrameSaver::Fail(const std::string& message) {
    MutexLock lock(mutex_);
    if (error_.empty())
        error_ = message;
    else
        ++moreFailures_;
}

void FrameSaver::Added(const std::string& path) {
    MutexLock lock(mutex_);
    files_.push_back(path);
}

bool FrameSaver::Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = (fs::path(directory_) / name).string();
    std::string error;
    if (!WriteOutputFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), &error)) {
        Fail(error);
        return false;
    }
    // A file written in one go is listed only after it has its final name. Y4M files are listed
    // when opened and taken off again if they fail.
    Added(path);
    return true;
}

void FrameSaver::Save(Job& job) {
    // Locks mutex_ itself, which is not recursive, so it must be called with the mutex free.
    auto lose = [&] {
        MutexLock lock(mutex_);
        ++lost_;
    };
    try {
        const FrameFormat& format = job.format;
        auto& slot = outputs_[job.output];
        if (!slot) slot = std::make_unique<Output>();
        Output& out = *slot;
        const std::string prefix = "output" + std::to_string(job.output) + "-";
        // These frames are already JPEG data and are written unchanged, one file each. The number
        // advances before the write, so a failed frame leaves a gap in the numbering.
        if (format.subtype == "MJPG") {
            if (!Write(prefix + format.Key() + "-" + Number(++out.jpegs) + ".jpg", job.bytes)) return lose();
            if (snapshots_ && !out.first) out.first = Write(prefix + "first.jpg", job.bytes);
            out.last.swap(job.bytes);
            out.lastPicture.reset();
            out.haveLast = true;
            MutexLock lock(mutex_);
            ++saved_;
            return;
        }
        const auto picture = RawPicture::For(format.subtype, format.width, format.height, format.stride);
        // Tested before a stream is made, so a format that cannot be saved leaves no empty file,
        // and a short buffer is never read past its end.
        if (!picture || job.bytes.size() < picture->FrameBytes()) {
            MutexLock lock(mutex_);
            ++skipped_;
            return;
        }
        auto& stream = out.streams[format.Key()];
        std::string error;
        // The failed stream stays in the map on purpose: later frames of this format are counted
        // as lost instead of starting the file anew from the middle of the run.
        if (stream && !stream->Reason().empty()) return lose();  // its file failed before
        if (!stream) {
            stream = std::make_unique<OutputFile>((fs::path(directory_) / (prefix + format.Key() + ".y4m")).string());
            const std::string header = Y4mHeader(*picture, format.fpsNumerator, format.fpsDenominator);
            if (!stream->Open(&error) || !stream->Write(header.data(), header.size(), &error)) {
                Fail(error);  // the other files go on
                return lose();
            }
            Added(stream->Path());
        }
        // A member reused from frame to frame, so that its allocation is too.
        encoded_.clear();
        AppendY4mFrame(*picture, job.bytes.data(), &encoded_);
        if (!stream->Write(encoded_.data(), encoded_.size(), &error)) {
            Fail(error);
            // Its partial file goes when the stream is dropped: it is no file of the run.
            MutexLock lock(mutex_);
            files_.erase(std::remove(files_.begin(), files_.end(), stream->Path()), files_.end());
            ++lost_;
            return;
        }
        if (snapshots_) {
            if (!out.first)
                out.first = Write(prefix + "first.png", EncodePng(FrameToRgb(*picture, job.bytes.data()).data(),
                                                                  picture->Width(), picture->Height()));
            out.last.swap(job.bytes);
            out.lastPicture = picture;
            out.haveLast = true;
        }
        MutexLock lock(mutex_);
        ++saved_;
    } catch (const std::exception& e) {
        Fail(std::string("saving a frame of output ") + std::to_string(job.output) + ": " + e.what());
        lose();
    }
}

// Closes the queue, waits for the writer, then commits the open streams and writes the last-frame
// snapshots. A second call does none of this and reports the recorded error again. *error is
// written only when the result is false.
bool FrameSaver::Finish(std::string* error) {
    {
        MutexLock lock(mutex_);
        if (finished_) {
            if (!error_.empty()) *error = "--save: " + error_;
            return error_.empty();
        }
        finished_ = true;
        closing_ = true;
        queueChanged_.NotifyAll();
    }
    // Joined with the mutex released, since the writer needs it to work off the queue. From here
    // on outputs_ has a single user.
    if (writer_.joinable()) writer_.join();
    // The destructor also comes through here, and an exception leaving it would end the program,
    // so failures in this work become an error message.
    try {
        for (auto& [id, out] : outputs_) {
            for (auto& [key, stream] : out->streams) {
                std::string why;
                if (!stream->Reason().empty() || stream->Commit(&why)) continue;  // a failed one was said
                Fail(why);
                MutexLock lock(mutex_);
                files_.erase(std::remove(files_.begin(), files_.end(), stream->Path()), files_.end());
            }
            out->streams.clear();  // a stream not committed removes its partial file
            // Which frame was the last is known only now, so this snapshot is made here from the
            // copy Save kept.
            if (!snapshots_ || !out->haveLast) continue;
            const std::string prefix = "output" + std::to_string(id) + "-";
            if (!out->lastPicture)
                Write(prefix + "last.jpg", out->last);
            else
                Write(prefix + "last.png", EncodePng(FrameToRgb(*out->lastPicture, out->last.data()).data(),
                                                     out->lastPicture->Width(), out->lastPicture->Height()));
        }
    } catch (const std::exception& e) {
        Fail(std::string("finishing the saved files: ") + e.what());
    }
    MutexLock lock(mutex_);
    if (!error_.empty())
        *error = "--save: " + error_ +
                 (moreFailures_ ? " (and " + std::to_string(moreFailures_) + " more failures after it)" : "");
    return error_.empty();
}

// Returns a copy, because the writer may change the list as soon as the mutex is released.
std::vector<std::string> FrameSaver::Files() const {
    MutexLock lock(mutex_);
    return files_;
}

uint64_t FrameSaver::FramesSaved() const {
    MutexLock lock(mutex_);
    return saved_;
}

uint64_t FrameSaver::FramesSkipped() const {
    MutexLock lock(mutex_);
    return skipped_;
}

uint64_t FrameSaver::FramesLost() const {
    MutexLock lock(mutex_);
    return lost_;
}

uint64_t FrameSaver::QueueWaits() const {
    MutexLock lock(mutex_);
    return waits_;
}

double FrameSaver::QueueWaitSeconds() const {
    MutexLock lock(mutex_);
    return waitSeconds_;
}

void ReportSaved(FrameSaver& saver, const std::string& directory,
                 const std::function<void(const std::string&)>& failed) {
    std::string error;
    // Comes first, since the counters and the file list are final only after the writer has
    // stopped and the streams are committed.
    const bool ok = saver.Finish(&error);
    std::cout << "saved: " << saver.FramesSaved() << " frames in " << saver.Files().size() << " files in " << directory
              << "\n";
    if (!ok) failed(error);
    if (saver.FramesLost())
        std::cerr << "dmft-host: warning: " << saver.FramesLost() << " frames were not saved after that failure\n";
    if (saver.FramesSkipped())
        std::cerr << "dmft-host: warning: " << saver.FramesSkipped()
                  << " frames were not saved (a format without a file form, or shorter than its type's frame)\n";
    if (saver.QueueWaits()) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f", saver.QueueWaitSeconds());
        std::cerr << "dmft-host: warning: saving fell behind the disk: the pipeline waited " << saver.QueueWaits()
                  << " times for room in the save queue, " << seconds
                  << " s in all; this run's latencies include those waits\n";
    }
}

}  // namespace host
