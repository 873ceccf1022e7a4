// `run --save DIR`: what came out of each output stream, as files a player or a browser opens:
// uncompressed frames as one Y4M stream per output and type, MJPG frames as the JPEG files they
// are, and with snapshots the first and the last frame of each output as a picture.
//
// The event reader only copies each frame into a bounded queue; a writer thread of the saver
// converts and writes it, so the disk stays off the measured path. A full queue (the writer fell
// behind the disk) makes the event reader wait for room rather than drop a frame from a file:
// each such wait is counted and reported, as it delays the run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/os/sync.h"
#include "host/pipeline/pipeline.h"

namespace host {

class OutputFile;

class FrameSaver final : public PipelineObserver {
public:
    // Enough for several seconds of a 1080p stream at 30 fps.
    static constexpr size_t kDefaultQueueBytes = size_t(256) << 20;

    // Makes the directory if it is missing (not its parents) and proves that a file can be
    // written into it; before streaming, so a bad directory does not cost a run. A directory
    // that holds an earlier run's files (named as this saver names them) is refused, naming
    // them, unless `overwrite`: then they are removed first.
    static bool PrepareDirectory(const std::string& directory, bool overwrite, std::string* error);

    // queueBytes: the most frame bytes waiting for the writer (at least one frame is taken).
    FrameSaver(std::string directory, bool snapshots, size_t queueBytes = kDefaultQueueBytes);
    ~FrameSaver() override;

    // The event reader: copies the payload into the queue before the sample goes back to the
    // camera; waits only while the queue is full.
    void OnOutputSample(DWORD output, IMFSample* sample, IMFMediaType* type) override;

    // Writes what is queued, the last-frame snapshots, and closes every file under its name
    // (a file that failed is removed, never left torn); false with the first failure, which
    // names the file and the system's reason. After the run (no sample arrives any more).
    bool Finish(std::string* error);
    // The files written, in the order they were begun.
    std::vector<std::string> Files() const;
    uint64_t FramesSaved() const;
    // Frames not saved: a format without a file form here (metadata, H264), or a payload
    // shorter than its type's frame.
    uint64_t FramesSkipped() const;
    // Frames not saved because their file had failed (the failure is Finish's error); a failed
    // file stops only itself, the others go on.
    uint64_t FramesLost() const;
    // Times the event reader waited for room in the queue, and how long in all.
    uint64_t QueueWaits() const;
    double QueueWaitSeconds() const;

private:
    struct Output;
    struct Job;
    void WriterLoop();
    // The writer thread's (and Finish's, once it joined the writer):
    void Save(Job& job);
    bool Write(const std::string& name, const std::vector<uint8_t>& bytes);
    void Fail(const std::string& message);
    void Added(const std::string& path);

    const std::string directory_;
    const bool snapshots_;
    const size_t queueBytes_;

    mutable Mutex mutex_;  // guards everything below but the writer's own state
    CondVar queueChanged_;
    std::vector<std::unique_ptr<Job>> queue_ GUARDED_BY(mutex_);
    std::vector<std::unique_ptr<Job>> spare_ GUARDED_BY(mutex_);  // written jobs, their buffers reused
    size_t queuedBytes_ GUARDED_BY(mutex_) = 0;
    bool closing_ GUARDED_BY(mutex_) = false;
    bool finished_ GUARDED_BY(mutex_) = false;
    uint64_t waits_ GUARDED_BY(mutex_) = 0;
    double waitSeconds_ GUARDED_BY(mutex_) = 0;
    std::vector<std::string> files_ GUARDED_BY(mutex_);
    uint64_t saved_ GUARDED_BY(mutex_) = 0;
    uint64_t skipped_ GUARDED_BY(mutex_) = 0;
    uint64_t lost_ GUARDED_BY(mutex_) = 0;
    std::string error_ GUARDED_BY(mutex_);  // the first failure
    uint64_t moreFailures_ GUARDED_BY(mutex_) = 0;
    // The writer thread's alone (Finish's after the join).
    std::map<DWORD, std::unique_ptr<Output>> outputs_;
    std::vector<uint8_t> encoded_;  // reused per frame
    std::thread writer_;
};

// Finishes the saver and says what it saved (standard output) and every warning (standard
// error); a failure goes to `failed`, with the file and the system's reason.
void ReportSaved(FrameSaver& saver, const std::string& directory,
                 const std::function<void(const std::string&)>& failed);

}  // namespace host
