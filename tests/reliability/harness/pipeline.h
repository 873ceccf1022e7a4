// The camera pipeline's side of the transform, as far as the reliability tests need it: creating
// the transform through the module's class factory, and an event thread that answers every
// input-stream handshake and, when asked, collects output on METransformHaveOutput.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace rel {

// DllGetClassObject, then the factory's CreateInstance for IMFDeviceTransform.
HRESULT CreateTransform(IMFDeviceTransform** out);

// Calls ProcessOutput for each output stream once; hands every sample to onSample (may be
// empty) and releases it. Returns the number of samples collected.
using SampleSink = std::function<void(DWORD outputStream, IMFSample* sample)>;
unsigned PullOutput(IMFDeviceTransform* transform, const SampleSink& onSample);

class PipelineThread {
public:
    struct Options {
        bool pullOutput = false;  // ProcessOutput on every METransformHaveOutput
        SampleSink onSample;      // called on the event thread
    };

    PipelineThread(IMFDeviceTransform* transform, Options options);
    ~PipelineThread();
    PipelineThread(const PipelineThread&) = delete;
    PipelineThread& operator=(const PipelineThread&) = delete;

    // Ends the event thread: it stops on its own once the transform's event queue is shut down;
    // otherwise a private event wakes it.
    void Join();

    long Handshakes() const { return handshakes_.load(); }
    long FailedAnswers() const { return failedAnswers_.load(); }
    long HaveOutputEvents() const { return haveOutput_.load(); }
    long StreamCreatedEvents() const { return streamCreated_.load(); }
    std::vector<HRESULT> Errors() const;  // statuses of the MEError events seen
    HRESULT EndReason() const { return endReason_.load(); }  // why GetEvent stopped

private:
    void Run();
    void Answer(IMFMediaEvent* event);

    ComPtr<IMFDeviceTransform> transform_;
    ComPtr<IMFMediaEventGenerator> events_;
    Options options_;
    std::atomic<long> handshakes_{0};
    std::atomic<long> failedAnswers_{0};
    std::atomic<long> haveOutput_{0};
    std::atomic<long> streamCreated_{0};
    std::atomic<HRESULT> endReason_{S_OK};
    std::atomic<bool> quit_{false};
    std::atomic<bool> done_{false};
    mutable std::mutex errorsLock_;  // guards errors_
    std::vector<HRESULT> errors_;
    std::thread thread_;
};

}  // namespace rel
