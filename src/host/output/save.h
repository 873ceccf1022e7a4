// `run --save DIR`: what came out of each output stream, as files a player or a browser opens:
// uncompressed frames as one Y4M stream per output and type, MJPG frames as the JPEG files they
// are, and with snapshots the first and the last frame of each output as a picture.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/os/sync.h"
#include "host/pipeline/pipeline.h"

namespace host {

class FrameSaver final : public PipelineObserver {
public:
    // Makes the directory if it is missing (not its parents) and proves that a file can be
    // written into it; before streaming, so a bad directory does not cost a run.
    static bool PrepareDirectory(const std::string& directory, std::string* error);

    FrameSaver(std::string directory, bool snapshots);
    ~FrameSaver() override;

    // The event reader: copies the payload out before the sample goes back to the camera.
    void OnOutputSample(DWORD output, IMFSample* sample, IMFMediaType* type) override EXCLUDES(mutex_);

    // Writes the last-frame snapshots and closes every file; false with the first failure.
    // After the run (no sample arrives any more).
    bool Finish(std::string* error) EXCLUDES(mutex_);
    // The files written, in the order they were begun.
    std::vector<std::string> Files() const EXCLUDES(mutex_);
    uint64_t FramesSaved() const EXCLUDES(mutex_);
    // Frames not saved: a format without a file form here (metadata, H264), or a payload
    // shorter than its type's frame.
    uint64_t FramesSkipped() const EXCLUDES(mutex_);

private:
    struct Output;
    bool Write(const std::string& name, const std::vector<uint8_t>& bytes) REQUIRES(mutex_);
    void Fail(const std::string& message) REQUIRES(mutex_);

    const std::string directory_;
    const bool snapshots_;
    mutable Mutex mutex_;
    std::map<DWORD, std::unique_ptr<Output>> outputs_ GUARDED_BY(mutex_);
    std::vector<std::string> files_ GUARDED_BY(mutex_);
    uint64_t saved_ GUARDED_BY(mutex_) = 0;
    uint64_t skipped_ GUARDED_BY(mutex_) = 0;
    std::string error_ GUARDED_BY(mutex_);  // the first failure
    std::vector<uint8_t> payload_ GUARDED_BY(mutex_), encoded_ GUARDED_BY(mutex_);  // reused per frame
};

}  // namespace host
