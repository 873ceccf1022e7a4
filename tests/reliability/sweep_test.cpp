// Fault sweep, the way SQLite tests its allocation failures: one scenario (register the module;
// a transform on a profile with ordinary, YUY2-only, custom and plug-in streams through every
// face; a second one on a layout whose identifiers leave gaps; unregister) runs once without
// faults to count the fallible platform calls, then once for every k with the k-th call failing —
// first that call only, then every call from it on.
//
// The scenario is driven from one thread; the pipeline's event thread answers handshakes only
// while the driving thread waits for them, so the k-th call is the same call in every run and a
// failing point can be replayed (DMFT_SWEEP_ONLY=k[,persistent]). Every run is a child process
// with a deadline: a crash or a hang is contained, counted and reported. A run passes when it
// neither crashes nor hangs, leaves no platform object, kernel event or module object behind, shuts
// down cleanly, and its injected failure is accounted for: returned by a call, reported as an
// MEError event, or absorbed at one of the named places (kAbsorbingPlaces).
//
// The whole sweep takes seconds, so CI runs every point; DMFT_SWEEP_STRIDE=m runs every m-th.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "module/dllmain.h"
#include "platform/testing.h"
#include "support/portable/executable.h"
#include "reliability/child_runs.h"
#include "support/fake_device_source.h"
#include "support/pipeline.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

namespace dmfttest {
namespace {

namespace pt = platform::testing;

const char* SiteName(platform::faults::Site site) {
    switch (site) {
        case platform::faults::Site::Allocation: return "allocation";
        case platform::faults::Site::ObjectCreation: return "object creation";
        case platform::faults::Site::AttributeWrite: return "attribute write";
        case platform::faults::Site::EventCreation: return "event creation";
        case platform::faults::Site::EventQueue: return "event queue";
        case platform::faults::Site::KernelObject: return "kernel object";
        case platform::faults::Site::Registry: return "registry";
        default: return "?";
    }
}

// Streams whose identifiers leave gaps, the custom one between ordinary ones, and a YUY2-only
// stream that gets no output stream.
std::vector<StreamSpec> SparseProfile() {
    constexpr UINT32 kColor = 1;  // MFFrameSourceTypes_Color
    return {
        {4, kCategoryCapture, {Nv12(640, 480, 30), Mjpg(640, 480, 30)}, 4, kColor},
        {9, kCategoryCustom, {Nv12(320, 240, 30)}, 9, kColor},
        {17, PINNAME_VIDEO_STILL, {Yuy2(640, 480, 30)}, 17, kColor},
        {30, kCategoryPreview, {Nv12(320, 240, 15)}, 30, kColor, kProfilePluginClsid},
    };
}

// A sample allocator as the pipeline hands one over; only its lifetime matters here.
class SweepAllocator final : public IMFVideoSampleAllocator {
public:
    static long Live() { return live_.load(); }
    SweepAllocator() { ++live_; }

    STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IMFVideoSampleAllocator)) return E_NOINTERFACE;
        *object = static_cast<IMFVideoSampleAllocator*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refCount_; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG count = --refCount_;
        if (count == 0) delete this;
        return count;
    }
    STDMETHODIMP SetDirectXManager(IUnknown*) override { return S_OK; }
    STDMETHODIMP UninitializeSampleAllocator() override { return S_OK; }
    STDMETHODIMP InitializeSampleAllocator(DWORD, IMFMediaType*) override { return S_OK; }
    STDMETHODIMP AllocateSample(IMFSample**) override { return E_NOTIMPL; }

private:
    ~SweepAllocator() { --live_; }
    static inline std::atomic<long> live_{0};
    std::atomic<ULONG> refCount_{1};
};

// Every message kind a pipeline can send, with its parameter, in an order a pipeline might.
constexpr MFT_MESSAGE_TYPE kOtherMessages[] = {
    MFT_MESSAGE_NOTIFY_START_OF_STREAM,     MFT_MESSAGE_COMMAND_TICK,          MFT_MESSAGE_DROP_SAMPLES,
    MFT_MESSAGE_COMMAND_MARKER,             MFT_MESSAGE_NOTIFY_EVENT,          MFT_MESSAGE_NOTIFY_RELEASE_RESOURCES,
    MFT_MESSAGE_NOTIFY_REACQUIRE_RESOURCES, MFT_MESSAGE_COMMAND_SET_OUTPUT_STREAM_STATE,
    MFT_MESSAGE_COMMAND_FLUSH_OUTPUT_STREAM, MFT_MESSAGE_COMMAND_DRAIN,        MFT_MESSAGE_NOTIFY_END_OF_STREAM,
};

// What one run observed; the child prints it as one line for the parent.
struct RunResult {
    uint64_t fallibleCalls = 0;
    uint64_t injected = 0;
    std::string site = "-";
    std::string step = "-";       // the scenario step during which the first failure was injected
    std::string returnedBy = "-";  // the first call that returned a failure
    unsigned errorEvents = 0;      // MEError events
    unsigned silentLosses = 0;     // samples accepted into a running stream that never came out, unreported
    long liveObjects = 0;          // platform objects, fake device objects and allocators
    long liveEvents = 0;
    HRESULT canUnload = S_OK;
    HRESULT shutdown = S_OK;
    long registryHandles = 0;  // registry keys left open
};

// The scenario: register the module; a full session on the mixed profile (every face, every
// message, camera control on the transform, each pin and the plug-in connection point, allocator
// and Direct3D manager); a shorter session on the sparse profile; unregister the module.
class Scenario {
public:
    RunResult Run() {
        RunResult r;
        // Loading the module is the loader's business, not part of the scenario.
        if (!DllMain(ExecutableHandle(), DLL_PROCESS_ATTACH, nullptr)) return r;
        pt::ResetFallibleCallCount();
        if (armAt_) pt::ArmFault(armAt_, persistent_);

        Check("register", DllRegisterServer());
        Session(MixedProfile(), true);
        Session(SparseProfile(), false);
        Check("unregister", DllUnregisterServer());

        r.fallibleCalls = pt::FallibleCallCount();
        r.injected = pt::InjectedFailureCount();
        if (auto site = pt::FirstInjectedSite()) r.site = SiteName(*site);
        pt::DisarmFault();
        r.errorEvents = errorEvents_;
        r.liveObjects = pt::LiveObjectsTotal() + FakeDeviceSource::LiveObjects() + SweepAllocator::Live();
        r.liveEvents = pt::LiveKernelEvents();
        r.canUnload = DllCanUnloadNow();
        r.step = firstStep_;
        r.returnedBy = returnedBy_;
        r.silentLosses = silentLosses_;
        r.shutdown = shutdownResult_;
        r.registryHandles = pt::RegistryOpenHandles();
        DllMain(ExecutableHandle(), DLL_PROCESS_DETACH, nullptr);
        return r;
    }

    void Arm(uint64_t k, bool persistent) {
        armAt_ = k;
        persistent_ = persistent;
    }

private:
    // Records a step's result; the first step during which a failure was injected names the point.
    bool Check(const char* step, HRESULT hr) {
        if (firstStep_ == "-" && pt::InjectedFailureCount() > 0) firstStep_ = step;
        if (FAILED(hr) && returnedBy_ == "-") returnedBy_ = step;
        return SUCCEEDED(hr);
    }
    // The same for a call whose ordinary answer is a failure.
    bool Check(const char* step, HRESULT hr, HRESULT ordinary) { return Check(step, hr == ordinary ? S_OK : hr); }

    // A streaming message returns before the custom streams' steps are answered: the step lasts
    // until the pipeline has answered them all, so that what fails in them is the step's.
    void Streaming(const char* step, MFT_MESSAGE_TYPE message) {
        const HRESULT hr = transform_->ProcessMessage(message, 0);
        {
            pt::ScopedFaultSuspend suspend;
            pipeline_->Settle();
        }
        Check(step, hr);
    }

    size_t ErrorEvents() const { return pipeline_->CountEvents(EventIs(MEError)); }

    IMFSample* NewSample() {
        pt::ScopedFaultSuspend suspend;
        IMFSample* sample = nullptr;
        MFCreateSample(&sample);
        return sample;
    }

    // One frame into every input stream, then one ProcessOutput per output stream: every sample
    // taken into a running stream must come out now, or its loss must have been reported.
    void Frames(const char* step, unsigned count) {
        for (unsigned f = 0; f < count; ++f) {
            std::vector<bool> expect(outputs_, false);
            const size_t errorsBefore = ErrorEvents();
            for (DWORD input : inputIds_) {
                const HRESULT hr = transform_->ProcessInput(input, NewSample(), 0);
                Check(step, hr);
                const auto out = outputOf_.find(input);
                if (SUCCEEDED(hr) && out != outputOf_.end() && running_[out->second]) expect[out->second] = true;
            }
            for (DWORD out = 0; out < outputs_; ++out) {
                MFT_OUTPUT_DATA_BUFFER buffer{};
                buffer.dwStreamID = out;
                DWORD status = 0;
                Check(step, transform_->ProcessOutput(0, 1, &buffer, &status));
                const bool got = buffer.pSample != nullptr;
                if (buffer.pSample) buffer.pSample->Release();
                if (buffer.pEvents) buffer.pEvents->Release();
                if (expect[out] && !got && returnedBy_ == "-" && !ErrorArrives(errorsBefore)) ++silentLosses_;
            }
        }
    }

    // The MEError of a lost sample is queued before ProcessInput returns, but the event thread
    // records it a moment later.
    bool ErrorArrives(size_t errorsBefore) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (ErrorEvents() == errorsBefore) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    bool SetState(const char* step, DWORD out, IMFMediaType* type, DeviceStreamState state) {
        running_[out] = false;
        const bool ok = Check(step, transform_->SetOutputStreamState(out, type, state, 0));
        running_[out] = ok && state == DeviceStreamState_Run;
        return ok;
    }

    // One transform's life on one source layout.
    void Session(const std::vector<StreamSpec>& layout, bool full) {
        {
            pt::ScopedFaultSuspend suspend;
            camera_ = FakeDeviceSource::Make(layout);
            camera_->SetInputStreamIds({});
            camera_->AnswerKsLikeDriver(true);
            // The shorter session's source also names its symbolic link.
            CreateInitAttributes(static_cast<IKsControl*>(camera_.Get()), full ? nullptr : L"\\\\?\\usb#vid_0000&pid_0000",
                                 init_.GetAddressOf());
        }
        Drive(full);
        // The pipeline lets go of everything it holds; the transform must leave nothing behind.
        {
            pt::ScopedFaultSuspend suspend;
            if (pipeline_) pipeline_->StopEvents();
        }
        if (pipeline_) errorEvents_ += static_cast<unsigned>(ErrorEvents());
        transform_ = nullptr;
        pipeline_.reset();
        camera_ = nullptr;
        init_ = nullptr;
        inputIds_.clear();
        outputOf_.clear();
        outputs_ = 0;
    }

    void Drive(bool full) {
        pipeline_ = std::make_unique<Pipeline>();
        pipeline_->ShutdownOnDestroy(false);
        pipeline_->SetReportPreferredFailure(true);
        if (!Check("create", pipeline_->Create())) return;
        transform_ = pipeline_->Transform();
        if (!Check("initialize", transform_->InitializeTransform(init_.Get()))) return Teardown();
        if (!Enumerate()) return Teardown();

        for (DWORD out = 0; out < outputs_; ++out)
            if (!types_[out].empty()) SetState("start streams", out, types_[out][0].Get(), DeviceStreamState_Run);
        Streaming("begin streaming", MFT_MESSAGE_NOTIFY_BEGIN_STREAMING);
        Frames("stream frames", 2);

        if (full) {
            for (DWORD out = 0; out < outputs_; ++out)
                for (size_t i = 1; i < types_[out].size(); ++i) {
                    SetState("switch formats", out, types_[out][i].Get(), DeviceStreamState_Run);
                    Frames("switch formats", 1);
                }
            Devices();
            for (MFT_MESSAGE_TYPE message : kOtherMessages) Check("other messages", transform_->ProcessMessage(message, 0));
            Streaming("other messages", MFT_MESSAGE_NOTIFY_BEGIN_STREAMING);
            Frames("stream frames", 1);
        }

        Check("flush", transform_->FlushOutputStream(0, 0));
        Check("flush", transform_->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0));
        Frames("flush", 1);
        CameraControl(full);

        for (DWORD out = 0; out < outputs_; ++out) SetState("stop streams", out, nullptr, DeviceStreamState_Stop);
        Streaming("end streaming", MFT_MESSAGE_NOTIFY_END_STREAMING);
        Teardown();
    }

    // The stream layout, every stream's attributes, available types and states, and the faces
    // that answer without touching a stream.
    bool Enumerate() {
        DWORD inputs = 0;
        if (!Check("enumerate", transform_->GetStreamCount(&inputs, &outputs_))) return false;
        inputIds_.assign(inputs, 0);
        std::vector<DWORD> outputIds(outputs_);
        if (!Check("enumerate", transform_->GetStreamIDs(inputs, inputIds_.data(), outputs_, outputIds.data())))
            return false;
        running_.assign(outputs_, false);
        types_.assign(outputs_, {});
        ComPtr<IMFSampleAllocatorControl> allocators;
        Check("enumerate",
              transform_->QueryInterface(IID_IMFSampleAllocatorControl, allocators.ReleaseAndGetVoidAddressOf()));
        for (DWORD out = 0; out < outputs_; ++out) {
            for (DWORD i = 0;; ++i) {
                ComPtr<IMFMediaType> t;
                const HRESULT hr = transform_->GetOutputAvailableType(out, i, t.GetAddressOf());
                if (hr == MF_E_NO_MORE_TYPES) break;
                if (!Check("enumerate", hr)) return false;
                types_[out].push_back(t);
            }
            ComPtr<IMFAttributes> attributes;
            Check("enumerate", transform_->GetOutputStreamAttributes(out, attributes.GetAddressOf()));
            ComPtr<IMFMediaType> current;
            Check("enumerate", transform_->GetOutputCurrentType(out, current.GetAddressOf()), MF_E_TRANSFORM_TYPE_NOT_SET);
            DeviceStreamState state = DeviceStreamState_Disabled;
            Check("enumerate", transform_->GetOutputStreamState(out, &state));
            DWORD input = 0;
            MFSampleAllocatorUsage usage = MFSampleAllocatorUsage_UsesProvidedAllocator;
            if (allocators && Check("enumerate", allocators->GetAllocatorUsage(out, &input, &usage)))
                outputOf_[input] = out;
        }
        for (DWORD input : inputIds_) {
            ComPtr<IMFAttributes> attributes;
            Check("enumerate", transform_->GetInputStreamAttributes(input, attributes.GetAddressOf()));
            for (DWORD i = 0;; ++i) {
                ComPtr<IMFMediaType> t;
                const HRESULT hr = transform_->GetInputAvailableType(input, i, t.GetAddressOf());
                if (hr == MF_E_NO_MORE_TYPES) break;
                if (!Check("enumerate", hr)) break;
            }
            DeviceStreamState state = DeviceStreamState_Disabled;
            Check("enumerate", transform_->GetInputStreamState(input, &state));
            ComPtr<IMFMediaType> preferred;
            Check("enumerate", transform_->GetInputStreamPreferredState(input, &state, preferred.GetAddressOf()));
            ComPtr<IMFMediaType> current;
            Check("enumerate", transform_->GetInputCurrentType(input, current.GetAddressOf()));
            Check("enumerate", transform_->FlushInputStream(input, 0));
            Check("enumerate", transform_->ProcessEvent(input, nullptr));
        }
        ComPtr<IMFTransform> plain;
        if (Check("enumerate", transform_->QueryInterface(IID_IMFTransform, plain.ReleaseAndGetVoidAddressOf()))) {
            ComPtr<IMFAttributes> attributes;
            Check("enumerate", plain->GetAttributes(attributes.GetAddressOf()));
        }
        ComPtr<IMFRealTimeClientEx> realTime;
        if (Check("enumerate", transform_->QueryInterface(IID_IMFRealTimeClientEx, realTime.ReleaseAndGetVoidAddressOf()))) {
            DWORD task = 0;
            Check("enumerate", realTime->RegisterThreadsEx(&task, L"Capture", 0));
            Check("enumerate", realTime->SetWorkQueueEx(7, 1));
            Check("enumerate", realTime->UnregisterThreads());
        }
        return true;
    }

    // Every output stream gets an allocator; the Direct3D manager is set while streaming, then
    // cleared.
    void Devices() {
        ComPtr<IMFDXGIDeviceManager> manager;
        {
            pt::ScopedFaultSuspend suspend;
            UINT token = 0;
            MFCreateDXGIDeviceManager(&token, manager.GetAddressOf());
        }
        ComPtr<IMFSampleAllocatorControl> allocators;
        if (Check("devices", transform_->QueryInterface(IID_IMFSampleAllocatorControl,
                                                          allocators.ReleaseAndGetVoidAddressOf()))) {
            for (DWORD out = 0; out < outputs_; ++out) {
                ComPtr<SweepAllocator> allocator;
                allocator.Attach(new SweepAllocator);
                Check("devices", allocators->SetDefaultAllocator(out, allocator.Get()));
            }
        }
        Check("devices", transform_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(manager.Get())));
        Frames("stream frames", 1);
        Check("devices", transform_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, 0));
    }

    // A property get, a method and an event through the transform; a property get through every
    // stream's attribute store and through the plug-in's connection point.
    void CameraControl(bool full) {
        auto property = [&](IKsControl* control) {
            KSPROPERTY request{};
            request.Set = PROPSETID_VIDCAP_CAMERACONTROL;
            request.Flags = KSPROPERTY_TYPE_GET;
            ULONG value = 0, bytes = 0;
            Check("camera control", control->KsProperty(&request, sizeof request, &value, sizeof value, &bytes));
        };
        ComPtr<IKsControl> ks;
        if (Check("camera control", transform_->QueryInterface(IID_IKsControl, ks.ReleaseAndGetVoidAddressOf()))) {
            property(ks.Get());
            if (full) {
                KSMETHOD method{};
                method.Set = PROPSETID_VIDCAP_CAMERACONTROL;
                method.Flags = KSMETHOD_TYPE_SEND;
                ULONG data = 0, bytes = 0;
                Check("camera control", ks->KsMethod(&method, sizeof method, &data, sizeof data, &bytes));
                KSEVENT event{};
                event.Set = PROPSETID_VIDCAP_CAMERACONTROL;
                event.Flags = KSEVENT_TYPE_ENABLE;
                Check("camera control", ks->KsEvent(&event, sizeof event, &data, sizeof data, &bytes));
            }
        }
        auto throughStore = [&](IMFAttributes* attributes) {
            if (!attributes) return;
            ComPtr<IKsControl> control;
            if (Check("camera control", attributes->QueryInterface(IID_IKsControl, control.ReleaseAndGetVoidAddressOf())))
                property(control.Get());
            ComPtr<IUnknown> point;
            if (FAILED(attributes->GetUnknown(MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT, IID_IUnknown,
                                              reinterpret_cast<void**>(point.GetAddressOf()))))
                return;  // no plug-in on this stream
            ComPtr<IKsControl> pluginControl;
            if (Check("camera control", point->QueryInterface(IID_IKsControl, pluginControl.ReleaseAndGetVoidAddressOf())))
                property(pluginControl.Get());
        };
        for (DWORD out = 0; out < outputs_; ++out) {
            ComPtr<IMFAttributes> attributes;
            if (Check("camera control", transform_->GetOutputStreamAttributes(out, attributes.GetAddressOf())))
                throughStore(attributes.Get());
        }
        for (DWORD input : inputIds_) {
            ComPtr<IMFAttributes> attributes;
            if (Check("camera control", transform_->GetInputStreamAttributes(input, attributes.GetAddressOf())))
                throughStore(attributes.Get());
        }
    }

    void Teardown() {
        ComPtr<IMFShutdown> shutdown;
        HRESULT hr = transform_->QueryInterface(IID_IMFShutdown, shutdown.ReleaseAndGetVoidAddressOf());
        if (SUCCEEDED(hr)) hr = shutdown->Shutdown();
        if (SUCCEEDED(shutdownResult_)) shutdownResult_ = hr;
        Check("shutdown", hr);
        if (shutdown) {
            MFSHUTDOWN_STATUS status = MFSHUTDOWN_INITIATED;
            Check("shutdown", shutdown->GetShutdownStatus(&status));
        }
        types_.clear();
    }

    uint64_t armAt_ = 0;
    bool persistent_ = false;
    ComPtr<FakeDeviceSource> camera_;
    ComPtr<IMFAttributes> init_;
    std::unique_ptr<Pipeline> pipeline_;
    IMFDeviceTransform* transform_ = nullptr;  // the pipeline's
    DWORD outputs_ = 0;
    std::vector<DWORD> inputIds_;
    std::map<DWORD, DWORD> outputOf_;  // input stream identifier -> the output stream it feeds
    std::vector<bool> running_;
    std::vector<std::vector<ComPtr<IMFMediaType>>> types_;
    std::string firstStep_ = "-";
    std::string returnedBy_ = "-";
    unsigned silentLosses_ = 0;
    unsigned errorEvents_ = 0;
    HRESULT shutdownResult_ = S_OK;
};

// The places where the design swallows a failure: the step during which it was injected, the kind
// of call, and what absorbs it. A failure absorbed anywhere else fails the run.
struct AbsorbingPlace {
    std::set<std::string> steps;
    std::string site;  // empty: any kind of call
    const char* what;
};
const AbsorbingPlace kAbsorbingPlaces[] = {
    {{"initialize"}, "attribute write",
     "an output pin's own attributes (dynamic format change, hardware URL, asynchronous): traced only"},
    {{"begin streaming", "end streaming", "other messages"}, "",
     "the custom streams' state change when streaming begins or ends: traced only"},
    {{"stream frames", "switch formats", "flush"}, "event queue",
     "METransformHaveOutput: the pin's queue swallows it; the sample still waits for ProcessOutput"},
    {{"stream frames", "switch formats", "flush"}, "attribute write",
     "an output sample's time stamp or discontinuity mark: traced only"},
    {{"shutdown"}, "attribute write", "removing the plug-in connection point from the output streams in Shutdown"},
    {{"unregister"}, "registry", "DllUnregisterServer reports no failure"},
};

const AbsorbingPlace* FindAbsorbingPlace(const std::string& step, const std::string& site) {
    for (const AbsorbingPlace& place : kAbsorbingPlaces)
        if (place.steps.count(step) && (place.site.empty() || place.site == site)) return &place;
    return nullptr;
}

bool Absorbed(const RunResult& r) { return r.injected && r.returnedBy == "-" && r.errorEvents == 0; }

std::string Encode(const RunResult& r) {
    char line[512];
    std::snprintf(line, sizeof line, "%llu|%llu|%s|%s|%s|%u|%u|%ld|%ld|%08X|%08X|%ld\n",
                  static_cast<unsigned long long>(r.fallibleCalls), static_cast<unsigned long long>(r.injected),
                  r.site.c_str(), r.step.c_str(), r.returnedBy.c_str(), r.errorEvents, r.silentLosses, r.liveObjects,
                  r.liveEvents, static_cast<unsigned>(r.canUnload), static_cast<unsigned>(r.shutdown), r.registryHandles);
    return line;
}

std::optional<RunResult> Decode(const std::string& line) {
    RunResult r;
    std::vector<std::string> f;
    size_t start = 0;
    for (size_t i = 0; i <= line.size(); ++i)
        if (i == line.size() || line[i] == '|' || line[i] == '\n') {
            f.push_back(line.substr(start, i - start));
            start = i + 1;
            if (i < line.size() && line[i] == '\n') break;
        }
    if (f.size() < 12) return std::nullopt;
    r.fallibleCalls = std::stoull(f[0]);
    r.injected = std::stoull(f[1]);
    r.site = f[2];
    r.step = f[3];
    r.returnedBy = f[4];
    r.errorEvents = static_cast<unsigned>(std::stoul(f[5]));
    r.silentLosses = static_cast<unsigned>(std::stoul(f[6]));
    r.liveObjects = std::stol(f[7]);
    r.liveEvents = std::stol(f[8]);
    r.canUnload = static_cast<HRESULT>(std::stoul(f[9], nullptr, 16));
    r.shutdown = static_cast<HRESULT>(std::stoul(f[10], nullptr, 16));
    r.registryHandles = std::stol(f[11]);
    return r;
}

struct Point {
    uint64_t k;
    bool persistent;
};

enum class Ending { Passed, Crashed, Hung, Leaked, UncleanShutdown, SilentLoss, Unaccounted };

struct Finished {
    Point point;
    Ending ending;
    std::optional<RunResult> result;
    std::string log;  // the child's stderr, for failures
};

// A child process per run, at most `jobs` at once, each ended at its deadline.
class Runner {
public:
    Runner(unsigned jobs, std::chrono::milliseconds deadline) : children_(jobs, deadline) {}

    std::vector<Finished> RunAll(const std::vector<Point>& points) {
        std::vector<Finished> done;
        for (ChildRun& run : children_.RunAll(points.size(), [&](size_t i) {
                 Scenario scenario;
                 if (points[i].k) scenario.Arm(points[i].k, points[i].persistent);
                 return Encode(scenario.Run());
             })) {
            Finished f{points[run.index], Ending::Passed, Decode(run.output), {}};
            if (run.hung) {
                f.ending = Ending::Hung;
            } else if (!run.exitedCleanly || !f.result) {
                f.ending = Ending::Crashed;
            } else if (f.result->liveObjects != 0 || f.result->liveEvents != 0 || f.result->canUnload != S_OK ||
                       f.result->registryHandles != 0) {
                f.ending = Ending::Leaked;
            } else if (f.result->shutdown != S_OK) {
                f.ending = Ending::UncleanShutdown;
            } else if (f.result->silentLosses != 0) {
                f.ending = Ending::SilentLoss;
            } else if (Absorbed(*f.result) && !FindAbsorbingPlace(f.result->step, f.result->site)) {
                f.ending = Ending::Unaccounted;
            }
            if (f.ending != Ending::Passed) f.log = std::move(run.log);
            done.push_back(std::move(f));
        }
        return done;
    }

private:
    ChildRunner children_;
};

const char* EndingName(Ending e) {
    switch (e) {
        case Ending::Passed: return "passed";
        case Ending::Crashed: return "crashed";
        case Ending::Hung: return "hung";
        case Ending::Leaked: return "leaked";
        case Ending::UncleanShutdown: return "unclean shutdown";
        case Ending::SilentLoss: return "sample lost without report";
        case Ending::Unaccounted: return "absorbed where nothing may absorb";
    }
    return "?";
}

unsigned EnvUnsigned(const char* name, unsigned fallback) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}

TEST(FaultSweep, EveryInjectedFailureIsContainedAccountedForAndLeavesNothingBehind) {
    // DMFT_SWEEP_ONLY=k[,p] DMFT_SWEEP_INLINE=1: that one point in this process, for a debugger.
    if (const char* only = std::getenv("DMFT_SWEEP_ONLY"); only && std::getenv("DMFT_SWEEP_INLINE")) {
        Scenario scenario;
        scenario.Arm(std::strtoull(only, nullptr, 10), std::strchr(only, ',') != nullptr);
        std::printf("%s", Encode(scenario.Run()).c_str());
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    const unsigned stride = std::max(1u, EnvUnsigned("DMFT_SWEEP_STRIDE", 1));
    const unsigned jobs = std::max(1u, EnvUnsigned("DMFT_SWEEP_JOBS", 2));
    Runner runner(jobs, std::chrono::milliseconds(EnvUnsigned("DMFT_SWEEP_DEADLINE_MS", 5000)));

    // The fault-free run, twice: it counts the points and shows that the count is reproducible.
    const auto baseline = runner.RunAll({{0, false}, {0, false}});
    ASSERT_EQ(baseline.size(), 2u);
    for (const Finished& b : baseline) {
        ASSERT_EQ(b.ending, Ending::Passed) << EndingName(b.ending) << "\n" << b.log;
        ASSERT_EQ(b.result->returnedBy, "-") << "a call failed without an injected fault";
        ASSERT_EQ(b.result->errorEvents, 0u);
    }
    const uint64_t n = baseline[0].result->fallibleCalls;
    ASSERT_GT(n, 0u);
    EXPECT_EQ(baseline[1].result->fallibleCalls, n) << "the scenario's fallible calls are not reproducible";

    std::vector<Point> points;
    if (const char* only = std::getenv("DMFT_SWEEP_ONLY")) {
        points.push_back({std::strtoull(only, nullptr, 10), std::strchr(only, ',') != nullptr});
    } else {
        for (uint64_t k = 1; k <= n; k += stride) {
            points.push_back({k, false});
            points.push_back({k, true});
        }
    }
    const auto results = runner.RunAll(points);

    std::map<std::string, unsigned> endings, whereWent, bySite;
    std::vector<const Finished*> failures;
    for (const Finished& f : results) {
        ++endings[EndingName(f.ending)];
        if (f.ending != Ending::Passed) failures.push_back(&f);
        if (!f.result) continue;
        const RunResult& r = *f.result;
        std::string went;
        if (r.injected == 0) went = "not reached";
        else if (r.returnedBy != "-") went = "returned by " + r.returnedBy;
        else if (r.errorEvents) went = "MEError event";
        else if (const AbsorbingPlace* place = FindAbsorbingPlace(r.step, r.site)) went = std::string("absorbed: ") + place->what;
        else went = "absorbed during " + r.step + " (" + r.site + "), not a named place";
        ++whereWent[std::string(f.point.persistent ? "from k on: " : "k only:    ") + went];
        if (r.injected) ++bySite[r.site];
    }

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("\nfault sweep: %llu fallible calls in the scenario; %zu runs (%zu points x once/persistent, "
                "stride %u) in %.1f s\n",
                static_cast<unsigned long long>(n), results.size(), results.size() / 2, stride, seconds);
    std::printf("  endings:\n");
    for (auto& [name, count] : endings) std::printf("    %-28s %u\n", name.c_str(), count);
    std::printf("  where the injected failure went:\n");
    for (auto& [name, count] : whereWent) std::printf("    %4u  %s\n", count, name.c_str());
    std::printf("  failing call kinds:\n");
    for (auto& [name, count] : bySite) std::printf("    %-28s %u\n", name.c_str(), count);
    for (size_t i = 0; i < failures.size() && i < 5; ++i) {
        const Finished& f = *failures[i];
        std::printf("  FAILED k=%llu%s: %s (replay: DMFT_SWEEP_ONLY=%llu%s)\n", static_cast<unsigned long long>(f.point.k),
                    f.point.persistent ? " persistent" : "", EndingName(f.ending),
                    static_cast<unsigned long long>(f.point.k), f.point.persistent ? ",p" : "");
        if (f.result)
            std::printf("    step %s (%s), returned by %s, live objects %ld, kernel events %ld, registry keys open %ld, "
                        "DllCanUnloadNow %08X\n",
                        f.result->step.c_str(), f.result->site.c_str(), f.result->returnedBy.c_str(),
                        f.result->liveObjects, f.result->liveEvents, f.result->registryHandles,
                        static_cast<unsigned>(f.result->canUnload));
        if (!f.log.empty()) std::printf("%s\n", f.log.substr(0, 3000).c_str());
    }
    std::fflush(stdout);
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << results.size() << " runs failed";
}

}  // namespace
}  // namespace dmfttest
