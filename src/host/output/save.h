// `run --save DIR`: what came out of each output stream, as files a player or a browser opens:
// uncompressed frames as one Y4M stream per output and type, MJPG frames as the JPEG files they
// are, and with snapshots the first and the last frame of each output as a picture.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
    void OnOutputSample(DWORD output, IMFSample* sample, IMFMediaType* type) override;

    // Writes the last-frame snapshots and closes every file; false with the first failure.
    // After the run (no sample arrives any more).
    bool Finish(std::string* error);
    // The files written, in the order they were begun.
    std::vector<std::string> Files() const;
    uint64_t FramesSaved() const;
    // Frames not saved: a format without a file form here (metadata, H264), or a payload
    // shorter than its type's frame.
    uint64_t FramesSkipped() const;

private:
    struct Output;
    bool Write(const std::string& name, const std::vector<uint8_t>& bytes);
    void Fail(const std::string& message);

    const std::string directory_;
    const bool snapshots_;
    mutable std::mutex mutex_;  // guards everything below
    std::map<DWORD, std::unique_ptr<Output>> outputs_;
    std::vector<std::string> files_;
    uint64_t saved_ = 0;
    uint64_t skipped_ = 0;
    std::string error_;  // the first failure
    std::vector<uint8_t> payload_, encoded_;  // reused per frame
};

}  // namespace host
