// The pipeline's side for the benchmarks: a module loaded the way the camera pipeline loads it
// (dlopen + DllGetClassObject), a transform initialized on a fake device source with every
// output stream running, and an event thread that answers state changes and, when asked, pulls
// each announced sample with ProcessOutput.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/pipeline/answer.h"
#include "host/pipeline/collector.h"
#include "platform/platform.h"

namespace bench {

// A loaded build of the module.
class Module {
public:
    // Loads <directory of this executable>/<fileName>; aborts with a message on failure.
    explicit Module(const std::string& fileName);
    HRESULT CreateTransform(IMFDeviceTransform** transform) const;
    const void* AnyAddress() const noexcept { return reinterpret_cast<const void*>(getClassObject_); }
    const std::string& Name() const noexcept { return name_; }

private:
    using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
    std::string name_;
    void* handle_ = nullptr;
    GetClassObjectFn getClassObject_ = nullptr;
};

// Samples handed out round-robin from a fixed pool, each with a time stamp (as a camera's are).
class SamplePool {
public:
    explicit SamplePool(size_t count);
    SamplePool(const SamplePool&) = delete;
    SamplePool& operator=(const SamplePool&) = delete;
    ~SamplePool();
    IMFSample* At(size_t i) const noexcept { return samples_[i % samples_.size()]; }
    size_t Size() const noexcept { return samples_.size(); }

private:
    std::vector<IMFSample*> samples_;
};

class Session {
public:
    enum class Mode {
        AnswerOnly,    // the event thread answers state changes and drops other events
        PullSamples,   // ... and calls ProcessOutput on every METransformHaveOutput
    };

    // A transform of the module on a source with `streams` preview streams (one NV12 type each),
    // streaming, every output stream running, with a pool of poolPerStream samples per stream.
    // Aborts with a message on any failure.
    Session(const Module& module, unsigned streams, Mode mode, size_t poolPerStream = 64);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    IMFDeviceTransform* Transform() const noexcept { return transform_.Get(); }
    IMFMediaEventGenerator* Events() const noexcept { return events_.Get(); }
    unsigned Streams() const noexcept { return streams_; }
    IMFMediaType* OutputType(unsigned stream) const noexcept { return outputTypes_[stream].Get(); }

    // The session's samples. The producer sends pool sample n (n = 0, 1, 2, ... over the
    // session's life) on stream n % Streams(); the event thread checks that each collected
    // sample is the object expected next on its stream, so a copy or a reordering is counted.
    const SamplePool& Pool() const noexcept { return pool_; }
    uint64_t& Sent() noexcept { return sent_; }  // producer thread only
    // Samples collected by the event thread (PullSamples), and the mismatches among them.
    uint64_t Collected() const noexcept { return collected_.load(std::memory_order_acquire); }
    uint64_t Mismatches() const noexcept { return mismatches_.load(std::memory_order_relaxed); }

    // Stops the event thread (it reads up to a private stop event) and empties the event queue.
    // Used before the same-thread benchmarks, which read the events themselves.
    void StopEventThread();
    // Removes every queued event without waiting; returns how many there were.
    size_t DrainEvents();

private:
    void EventLoop();
    void OnSample(DWORD stream, IMFSample* sample);

    const Module& module_;
    unsigned streams_;
    Mode mode_;
    ComPtr<IMFDeviceTransform> transform_;
    ComPtr<IMFMediaEventGenerator> events_;
    ComPtr<IUnknown> source_;
    std::vector<ComPtr<IMFMediaType>> outputTypes_;
    std::thread thread_;
    bool threadRunning_ = false;
    SamplePool pool_;
    uint64_t sent_ = 0;
    std::vector<uint64_t> nextPerStream_;  // event thread only
    // The pipeline's answers and collection, on the event thread.
    std::unique_ptr<host::model::InputAnswerer> answerer_;
    std::unique_ptr<host::model::Collector> collector_;
    std::atomic<uint64_t> collected_{0};
    std::atomic<uint64_t> mismatches_{0};
};

// Fails the run with a message when hr is a failure.
void Check(HRESULT hr, const char* what);


}  // namespace bench
