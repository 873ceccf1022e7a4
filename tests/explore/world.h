// What a scenario runs against: the transform on a camera with one ordinary stream (input 0,
// output 0: NV12 640x480 and MJPG 1280x720) and one custom stream (input 1), the pipeline's
// event reader (a BeginGetEvent callback, so it runs on the platform's work queue) and the
// record of what every actor saw. Setup and the checks after a run happen outside the run, on
// the runner's own thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/pipeline/answer.h"
#include "host/pipeline/collector.h"
#include "host/pipeline/events.h"
#include "platform/platform.h"
#include "support/fake_device_source.h"
#include "support/pipeline.h"

namespace explore {

using dmfttest::FakeDeviceSource;

inline constexpr DWORD kIn = 0;
inline constexpr DWORD kOut = 0;
inline constexpr DWORD kCustom = 1;
inline constexpr HRESULT kRefused = static_cast<HRESULT>(0x80070015);  // HRESULT_FROM_WIN32(ERROR_NOT_READY)

// One call an actor made, with the ticks at which it began and returned.
struct CallRecord {
    std::string what;
    HRESULT hr;
    uint64_t begin;
    uint64_t end;
};

struct Collected {
    DWORD outputStreamId;
    LONGLONG time;
};

class World {
public:
    World();
    ~World();

    // ---- Setup, outside the run --------------------------------------------------------------
    bool Create(std::string* error);
    // Runs call on a thread of its own and answers every input-stream change until it returns.
    HRESULT SetupCall(const std::function<HRESULT()>& call);
    // Output 0 running with the type at index, and optionally the streaming gate open.
    bool StartOutput(DWORD typeIndex, std::string* error);
    bool BeginStreaming(std::string* error);

    // ---- Inside the run ----------------------------------------------------------------------
    // A thread that subscribes the pipeline's event reader (the pipeline model's asynchronous
    // one); its callbacks then run on the work queue. It answers every input-stream change while
    // `answer` is set and the world is not shutting down, and collects output on every
    // METransformHaveOutput.
    void StartReader();
    HRESULT Shutdown();  // marks the world shutting down first
    // Monotonic across all actors: since one controlled thread runs at a time, the order of these
    // numbers is the order in which things happened.
    uint64_t Tick() { return clock_.fetch_add(1) + 1; }
    void Violation(const std::string& text);
    // Makes the call and records it; returns its result.
    HRESULT Call(const std::string& what, const std::function<HRESULT()>& call);
    // The first record of that name (null when the call was not made).
    const CallRecord* Find(const std::string& what) const;
    ComPtr<IMFSample> NewSample(LONGLONG time);

    IMFDeviceTransform* Mft() const { return transform_.Get(); }
    ComPtr<IMFMediaType> Type(DWORD index) const;  // output 0's type at index, as the pipeline builds it
    DeviceStreamState OutputState();
    DeviceStreamState InputState(DWORD inputStreamId);
    DeviceStreamState PreferredState(DWORD inputStreamId);
    ComPtr<IMFMediaType> OutputType();
    ComPtr<IMFMediaType> InputType(DWORD inputStreamId);

    // ---- After the run -----------------------------------------------------------------------
    // The stream is either not running or running consistently: the input state the table asks
    // for, the input type the output type came from, the queue empty.
    void CheckStreamConsistent();
    void CheckSamples();
    // Shuts down (when nobody did), releases everything, and checks that nothing is left.
    void Teardown();

    // The reader's switches and hooks (set before the run).
    std::atomic<bool> answer{true};
    std::function<void(DWORD inputStreamId)> beforeAnswer;  // on the reader's thread
    std::function<void(DWORD inputStreamId)> afterAnswer;
    HANDLE gate = nullptr;  // a scenario's own ordering between actors; closed by Teardown

    // What happened.
    std::atomic<bool> shuttingDown{false};
    std::atomic<uint64_t> shutdownReturnedAt{0};
    std::vector<Collected> collected;
    std::vector<LONGLONG> sent;  // times of samples ProcessInput accepted
    unsigned streamCreatedEvents = 0;
    unsigned answersStarted[2] = {0, 0};
    unsigned haveOutputEvents = 0;
    std::vector<std::string> violations;
    std::vector<CallRecord> calls;

private:
    bool OnEvent(const host::model::PipelineEvent& e);

    ComPtr<FakeDeviceSource> camera_;
    ComPtr<IMFDeviceTransform> transform_;
    std::unique_ptr<host::model::InputAnswerer> answerer_;
    std::unique_ptr<host::model::Collector> collector_;
    ComPtr<host::model::AsyncEventReader> reader_;
    std::atomic<uint64_t> clock_{0};
    bool shutDown_ = false;
    long liveObjects_ = 0;
    long liveEvents_ = 0;
};

std::string HrText(HRESULT hr);
const char* StateName(DeviceStreamState state);

}  // namespace explore
