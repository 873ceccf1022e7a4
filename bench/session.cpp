/*
 * Builds and runs the camera pipeline's side around a module loaded from the executable's
 * directory. A session creates a transform on a fake source, starts a thread that reads the
 * transform's events, and only then begins streaming and sets each output to run. The thread hands
 * state changes to the answerer and, when pulling, announced samples to the collector, whose
 * callbacks compare each sample with the pool and raise atomic counters that other threads read.
 * The event thread has to be stopped before another thread reads the same queue or the session
 * goes away.
 */
#include "session.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "host/pipeline/events.h"
#include "module/ids.h"
#include "support/fake_device_source.h"

namespace bench {
namespace {

// {5E1B4C55-7D0B-4F53-9C3B-2B8A3E6D1F01}: the private event that ends the event thread.
constexpr GUID kStopEventThread = {0x5e1b4c55, 0x7d0b, 0x4f53, {0x9c, 0x3b, 0x2b, 0x8a, 0x3e, 0x6d, 0x1f, 0x01}};

// Cuts the path at its last slash, so "/opt/b/bench" gives "/opt/b". Falls back to the current
// directory when the link cannot be read.
std::string ExecutableDirectory() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    std::string s(path);
    return s.substr(0, s.rfind('/'));
}

}  // namespace

// Ends the process with status 2, which differs from the 1 that main returns for bad results.
// std::exit does not unwind the stack, so destructors of local objects do not run.
void Check(HRESULT hr, const char* what) {
    if (SUCCEEDED(hr)) return;
    std::fprintf(stderr, "bench: %s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
    std::exit(2);
}

// ---- Module -----------------------------------------------------------------------------------

Module::Module(const std::string& fileName) : name_(fileName) {
    const std::string path = ExecutableDirectory() + "/" + fileName;
    // RTLD_LOCAL keeps the symbols of one build from being used to resolve those of another, which
    // matters because two builds are loaded side by side. RTLD_NOW makes an unresolved symbol fail
    // here and not during a benchmark.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        std::fprintf(stderr, "bench: cannot load %s: %s\n", path.c_str(), dlerror());
        std::exit(2);
    }
    getClassObject_ = reinterpret_cast<GetClassObjectFn>(dlsym(handle_, "DllGetClassObject"));
    if (!getClassObject_) {
        std::fprintf(stderr, "bench: %s exports no DllGetClassObject\n", path.c_str());
        std::exit(2);
    }
}

// The factory is released on return; on success the caller owns the reference stored in transform.
HRESULT Module::CreateTransform(IMFDeviceTransform** transform) const {
    ComPtr<IClassFactory> factory;
    HRESULT hr = getClassObject_(CLSID_MultipinMft, IID_IClassFactory, factory.ReleaseAndGetVoidAddressOf());
    if (SUCCEEDED(hr)) hr = factory->CreateInstance(nullptr, IID_IMFDeviceTransform, reinterpret_cast<void**>(transform));
    return hr;
}

// ---- SamplePool -------------------------------------------------------------------------------

SamplePool::SamplePool(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        IMFSample* sample = nullptr;
        Check(MFCreateSample(&sample), "MFCreateSample");
        // Time stamps are in units of 100 ns, so the step of 333333 is one frame at 30 per second:
        // sample 3 is stamped 999999, about 0.1 s.
        Check(sample->SetSampleTime(static_cast<LONGLONG>(i) * 333333), "SetSampleTime");
        samples_.push_back(sample);
    }
}

SamplePool::~SamplePool() {
    for (IMFSample* s : samples_) s->Release();
}

// ---- Session ----------------------------------------------------------------------------------

Session::Session(const Module& module, unsigned streams, Mode mode, size_t poolPerStream)
    : module_(module),
      streams_(streams),
      mode_(mode),
      pool_(poolPerStream * streams),
      nextPerStream_(streams, 0) {
    std::vector<dmfttest::StreamSpec> specs;
    for (unsigned i = 0; i < streams; ++i)
        specs.push_back({i, dmfttest::kCategoryPreview, {dmfttest::Nv12(1280, 720, 30)}, i, std::nullopt, std::nullopt});
    ComPtr<dmfttest::FakeDeviceSource> source = dmfttest::FakeDeviceSource::Make(specs);
    if (!source) Check(E_FAIL, "FakeDeviceSource::Make");
    source_ = ComPtr<IUnknown>(static_cast<IMFDeviceTransform*>(source.Get()));

    Check(module_.CreateTransform(transform_.ReleaseAndGetAddressOf()), "CreateInstance");
    Check(transform_->QueryInterface(IID_IMFMediaEventGenerator, events_.ReleaseAndGetVoidAddressOf()),
          "QueryInterface(IMFMediaEventGenerator)");

    ComPtr<IMFAttributes> attributes;
    Check(MFCreateAttributes(attributes.ReleaseAndGetAddressOf(), 1), "MFCreateAttributes");
    Check(attributes->SetUnknown(MF_DEVICEMFT_CONNECTED_FILTER_KSCONTROL, source_.Get()), "SetUnknown");
    Check(transform_->InitializeTransform(attributes.Get()), "InitializeTransform");

    DWORD inputs = 0, outputs = 0;
    Check(transform_->GetStreamCount(&inputs, &outputs), "GetStreamCount");
    // The later loops use the source's stream numbers as output stream numbers, so the counts have
    // to agree.
    if (outputs != streams) Check(E_UNEXPECTED, "output stream count");

    host::model::InputAnswerer::Options answering;
    answering.afterAnswer = [](const host::InputChangeAnswer& answer, auto, auto) {
        Check(answer.preferredResult, "GetInputStreamPreferredState");
        Check(answer.setResult, "SetInputStreamState");
    };
    answerer_ = std::make_unique<host::model::InputAnswerer>(transform_.Get(), std::move(answering));
    host::model::Collector::Options collecting;
    collecting.sample = [this](DWORD stream, IMFSample* sample, uint64_t) { OnSample(stream, sample); };
    collecting.done = [this](const host::model::Collector::Call& call) {
        Check(call.hr, "ProcessOutput");
        // The release pairs with the acquire load in Collected(), so a thread that sees the new
        // count also sees the mismatches recorded before it.
        if (call.collected) collected_.fetch_add(call.collected, std::memory_order_release);
    };
    collector_ = std::make_unique<host::model::Collector>(transform_.Get(), std::move(collecting));
    // One buffer per output stream: the event does not say which stream has output.
    std::vector<DWORD> ids;
    for (unsigned i = 0; i < streams; ++i) ids.push_back(i);
    collector_->SetStreams(std::move(ids));

    // The thread starts after the answerer and collector exist, because EventLoop uses both, and
    // before streaming begins, because setting an output to run can raise input state changes that
    // it has to answer.
    threadRunning_ = true;
    thread_ = std::thread([this] { EventLoop(); });

    Check(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0), "BEGIN_STREAMING");
    for (unsigned i = 0; i < streams; ++i) {
        ComPtr<IMFMediaType> type;
        Check(transform_->GetOutputAvailableType(i, 0, type.ReleaseAndGetAddressOf()), "GetOutputAvailableType");
        Check(transform_->SetOutputStreamState(i, type.Get(), DeviceStreamState_Run, 0), "SetOutputStreamState(Run)");
        outputTypes_.push_back(type);
    }
}

// The thread goes first, since it still uses the transform, the answerer and the collector.
// Destroying a thread object that is still joinable would end the process.
Session::~Session() {
    StopEventThread();
    transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
    ComPtr<IMFShutdown> shutdown;
    if (SUCCEEDED(transform_->QueryInterface(IID_IMFShutdown, shutdown.ReleaseAndGetVoidAddressOf())))
        shutdown->Shutdown();
}

void Session::StopEventThread() {
    if (threadRunning_) {
        // The stop event queues behind those already waiting, so they are handled first. A second
        // call finds the flag cleared and only drains the queue.
        Check(events_->QueueEvent(MEUnknown, kStopEventThread, S_OK, nullptr), "QueueEvent(stop)");
        thread_.join();
        threadRunning_ = false;
    }
    DrainEvents();
}

size_t Session::DrainEvents() {
    size_t n = 0;
    const std::atomic<bool> never{false};
    // The handler's comma expression counts the event and then returns true to go on reading.
    host::model::ReadPolling(events_.Get(), [&](const host::model::PipelineEvent&) { return ++n, true; }, never, true);
    return n;
}

void Session::EventLoop() {
    // Returning false ends the blocking read and with it the thread; only the private stop event
    // does so.
    host::model::ReadBlocking(events_.Get(), [this](const host::model::PipelineEvent& e) {
        if (e.IsHaveOutput()) {
            if (mode_ == Mode::PullSamples) collector_->Announced();
        } else if (e.IsInputChange()) {
            // Without a stream the request cannot be answered, so the run ends here.
            if (!e.stream) Check(E_INVALIDARG, "MF_EVENT_MFT_INPUT_STREAM_ID");
            answerer_->Asked(e.stream);
        } else if (e.IsExtended(kStopEventThread)) {
            return false;
        }
        return true;
    });
}

void Session::OnSample(DWORD stream, IMFSample* sample) {
    // A stream number out of range would index past nextPerStream_.
    if (stream >= streams_) return;
    // Sample n of stream s is expected at pool index n * streams + s: with 4 streams, the third
    // sample (n = 2) of stream 1 is number 9. At() wraps the index, so with 256 samples number 257
    // is sample 1 again. The position advances even after a mismatch, so one replaced sample
    // counts once.
    if (sample != pool_.At(nextPerStream_[stream] * streams_ + stream)) mismatches_.fetch_add(1, std::memory_order_relaxed);
    ++nextPerStream_[stream];
}

}  // namespace bench
