// The driver's setup and end: the transform and camera made and initialized, the streams the
// transform builds checked against the source's, and the release with its leak checks.
#include <algorithm>

#include "host/pipeline/driver.h"
#include "host/text/mftext.h"

namespace host {

namespace {

// Start, the expected stream list and the type comparison in CheckLayout share this test, so all
// three agree on which types the transform is to drop.
bool IsYuy2(const TypeSpec& t) { return IsEqualGUID(t.subtype, MFVideoFormat_YUY2); }

}  // namespace

// The product is cut to whole milliseconds: a base of 2000 ms with a factor of 1.5 gives 3000 ms.
std::chrono::milliseconds Scaled(std::chrono::milliseconds base) {
    return std::chrono::milliseconds(int64_t(double(base.count()) * os::SlownessFactor()));
}

// A timeout set in the config is taken as it is, without scaling; only the default grows with the
// slowness factor, so a factor of 2.5 makes it 5000 ms.
std::chrono::milliseconds PipelineConfig::EffectiveHandshakeTimeout() const {
    return handshakeTimeout ? *handshakeTimeout : Scaled(std::chrono::milliseconds(2000));
}

// Nothing of the transform or camera is made here; Start does that and can fail. The timeout is
// read from config_, not from the moved-from parameter, so config_ has to be initialized before
// it. The checker's callback walks observers_ at the time of a violation, so it reaches the
// observers added in the body.
Pipeline::Impl::Impl(PipelineConfig config)
    : config_(std::move(config)),
      started_(Clock::now()),
      checker_([this](const Violation& v) {
          for (PipelineObserver* o : observers_) o->OnViolation(v);
      }),
      handshakeTimeout_(config_.EffectiveHandshakeTimeout()) {
    // The timeline observer goes in first and so hears each notification before the caller's. The
    // list holds plain pointers: the caller's observer must stay alive until Finish is through,
    // since the leak checks still report violations.
    if (config_.timeline) observers_.push_back(&timelineObserver_.emplace(*config_.timeline));
    if (config_.observer) observers_.push_back(config_.observer);
    report_.module = config_.moduleDescription;
    report_.profile = config_.profile.name;
    // The baseline is counted before the transform and camera exist, so the comparison in
    // CheckLeaks covers what the run itself made.
    if (config_.checkLiveObjects) liveBefore_ = os::CountLiveObjects();
    // Started in the body, once all members are initialized, because ControlLoop uses this object
    // from its first moment.
    controlThread_ = std::thread([this] { ControlLoop(); });
}

// Finish comes first because its last calls to the transform still need the control thread; only
// then is that thread told to quit and joined. After an earlier Finish the call here returns at
// once.
Pipeline::Impl::~Impl() {
    Finish();
    StopPolling();
    {
        // The flag changes under the mutex so that a waiter checking it under the same mutex
        // cannot miss the notification between its check and its sleep.
        MutexLock lock(controlMutex_);
        controlQuit_ = true;
    }
    controlChanged_.NotifyAll();
    if (controlThread_.joinable()) controlThread_.join();
}

// Keeps one text, so a later call replaces an earlier one. TakeReport copies it out under the same
// mutex.
void Pipeline::Impl::SetupError(std::string what) {
    MutexLock lock(mutex_);
    report_.setupError = std::move(what);
}

// Each failure leaves a text in the report and returns with started_ok_ still false. What was made
// up to then stays in the members for Finish, which skips the stream stops in that case but still
// shuts down and releases.
HRESULT Pipeline::Impl::Start() {
    if (!config_.createTransform) {
        SetupError("no transform to drive");
        return E_INVALIDARG;
    }
    HRESULT hr = config_.createTransform(transform_.ReleaseAndGetAddressOf());
    // A success code with a null transform becomes E_POINTER, so the caller never gets a success
    // without an object to drive.
    if (FAILED(hr) || !transform_) {
        SetupError("creating the transform failed with " + HrText(hr));
        return FAILED(hr) ? hr : E_POINTER;
    }
    // Both interfaces are required: events are read through the first, and the driver ends the
    // transform through the second.
    hr = transform_->QueryInterface(IID_IMFMediaEventGenerator, generator_.ReleaseAndGetVoidAddressOf());
    if (SUCCEEDED(hr)) hr = transform_->QueryInterface(IID_IMFShutdown, shutdown_.ReleaseAndGetVoidAddressOf());
    if (FAILED(hr)) {
        SetupError("the transform does not expose IMFMediaEventGenerator and IMFShutdown (" + HrText(hr) + ")");
        return hr;
    }
    hr = VirtualCamera::Create(config_.profile, camera_.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
        SetupError("creating the virtual camera failed with " + HrText(hr));
        return hr;
    }
    camera_->SetPacing(config_.fps);

    for (const auto& desc : config_.profile.streams) {
        // Made for each source stream, custom ones included, before the sinks are set and event
        // reading starts. CheckLayout relies on finding an entry for each profile stream.
        auto in = std::make_unique<InputState>();
        in->id = desc.id;
        in->index = inputStates_.size();
        in->custom = desc.IsCustom();
        in->category = desc.categoryName;
        // A stream offering YUY2 and NV12 counts as having types; one offering only YUY2 does not,
        // and then no output is expected for it.
        in->hasTypes = std::any_of(desc.types.begin(), desc.types.end(), [](const TypeSpec& t) { return !IsYuy2(t); });
        inputStates_.push_back(std::move(in));
        MutexLock lock(mutex_);
        stats_.AddInput(InputReport{desc.id, desc.streamIdAttribute, desc.categoryName, 0, 0});
    }

    ComPtr<IMFAttributes> attributes;
    {
        // Covers just this block, in which the driver builds its own attribute store;
        // InitializeTransform runs after it has ended.
        os::FaultSuspend suspend;
        hr = MFCreateAttributes(attributes.ReleaseAndGetAddressOf(), 2);
        if (SUCCEEDED(hr)) hr = attributes->SetUnknown(MF_DEVICEMFT_CONNECTED_FILTER_KSCONTROL,
                                                       static_cast<IKsControl*>(camera_.Get()));
        if (SUCCEEDED(hr) && !config_.profile.symbolicLink.empty()) {
            const std::string& link = config_.profile.symbolicLink;
            // With a length of -1 the count includes the terminator: "abc" needs 4 characters. If
            // the conversion fails, n is 0 and the one zero element makes an empty string.
            int n = MultiByteToWideChar(CP_UTF8, 0, link.c_str(), -1, nullptr, 0);
            std::vector<WCHAR> wide(size_t(n > 0 ? n : 1), 0);
            if (n > 0) MultiByteToWideChar(CP_UTF8, 0, link.c_str(), -1, wide.data(), n);
            hr = attributes->SetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, wide.data());
        }
    }
    if (FAILED(hr)) {
        SetupError("building the pipeline's attribute store failed with " + HrText(hr));
        return hr;
    }

    // Deliveries may start as soon as the transform starts a stream, custom streams included.
    camera_->SetFrameSink([this](DWORD stream, IMFSample* sample) { return OnFrame(stream, sample); });
    camera_->SetReturnSink([this](DWORD stream, IMFSample* sample) { OnSampleReturned(stream, sample); });
    BuildModel();
    // Reading begins before InitializeTransform so that events queued during that call already
    // have a reader.
    if (!StartReading()) {
        SetupError("reading the transform's events failed");
        return E_FAIL;
    }

    const auto t0 = Clock::now();
    // The lambda holds its own references to the transform and the attributes, so a call that
    // outlasts the wait still works on live objects after Start has returned. An empty result
    // means the call did not come back.
    auto result = Control("InitializeTransform",
                          [t = transform_, attributes] { return t->InitializeTransform(attributes.Get()); });
    if (!result) {
        SetupError("InitializeTransform did not return");
        return E_ABORT;
    }
    if (FAILED(*result)) {
        AddFailure("InitializeTransform", *result, false);
        SetupError("the transform failed to initialize: InitializeTransform returned " + HrText(*result));
        return *result;
    }
    Called({"InitializeTransform", "setup", t0, Clock::now(), {}});

    // Fills outputs_ and outputStates_, which OnStarted and the control operations need, so it
    // comes before started_ok_ is set. Layout differences are booked as violations and do not make
    // Start fail.
    CheckLayout();
    started_ok_ = true;
    if (!observers_.empty()) {
        std::vector<ObservedStream> inputs, outputs;
        for (const auto& in : inputStates_) inputs.push_back({in->id, in->category});
        for (const auto& out : outputs_) outputs.push_back({out.id, out.category});
        for (PipelineObserver* o : observers_) o->OnStarted(inputs, outputs);
    }
    return S_OK;
}

// What the transform must build from the camera: one input per source stream, one output per
// ordinary stream with a type it keeps, each carrying the source's types without YUY2, in order.
void Pipeline::Impl::CheckLayout() {
    const auto& profile = config_.profile;
    // Kept in source order, because output k is matched to expected[k]. With streams 0 ordinary, 1
    // custom, 2 ordinary with only YUY2 and 3 ordinary with NV12, the list is 0 and 3, so output 1
    // belongs to input 3.
    std::vector<const StreamSpec*> expected;
    for (const auto& s : profile.streams) {
        const InputState* in = FindInput(s.id);
        if (!in->custom && in->hasTypes) expected.push_back(&s);
    }

    DWORD inputs = 0, outputs = 0;
    HRESULT hr = transform_->GetStreamCount(&inputs, &outputs);
    if (FAILED(hr)) {
        AddFailure("GetStreamCount", hr);
        return;
    }
    if (inputs != profile.streams.size() || outputs != expected.size())
        AddViolation(ViolationKind::StreamLayout, "GetStreamCount reports " + std::to_string(inputs) + " inputs and " +
                                                      std::to_string(outputs) + " outputs; the source calls for " +
                                                      std::to_string(profile.streams.size()) + " and " +
                                                      std::to_string(expected.size()));
    // Sized by the counts the transform reported, not by the expected ones, so that the buffers
    // match the counts passed to GetStreamIDs.
    std::vector<DWORD> inputIds(inputs), outputIds(outputs);
    hr = transform_->GetStreamIDs(inputs, inputIds.data(), outputs, outputIds.data());
    // With no streams on either side there are no identifiers to read, so a failure is let pass.
    if (FAILED(hr) && (inputs || outputs)) {
        AddFailure("GetStreamIDs", hr);
        return;
    }
    // Stops at the shorter list; a difference in the counts has been reported above.
    for (size_t i = 0; i < inputIds.size() && i < profile.streams.size(); ++i)
        if (inputIds[i] != profile.streams[i].id)
            AddViolation(ViolationKind::StreamLayout, "input stream " + std::to_string(i) + " has identifier " +
                                                          std::to_string(inputIds[i]) + ", the source stream " +
                                                          std::to_string(profile.streams[i].id));

    ComPtr<IMFSampleAllocatorControl> allocatorControl;
    // The interface is optional: without it the pointer stays null and the check of the bound
    // input is skipped.
    transform_->QueryInterface(IID_IMFSampleAllocatorControl, allocatorControl.ReleaseAndGetVoidAddressOf());

    for (size_t k = 0; k < outputIds.size(); ++k) {
        const DWORD id = outputIds[k];
        // Identifiers are expected to equal the position: 0, 1, 2 and so on. After a mismatch the
        // loop goes on with the reported identifier, since the transform knows the stream by that
        // one.
        if (id != k)
            AddViolation(ViolationKind::StreamLayout,
                         "output stream " + std::to_string(k) + " has identifier " + std::to_string(id));
        auto state = std::make_unique<OutputState>();
        state->id = id;
        Output out;
        out.id = id;
        // An output beyond the expected ones has no source stream. It is still registered with its
        // types, but stays unbound and is not compared.
        const StreamSpec* desc = k < expected.size() ? expected[k] : nullptr;
        if (desc) {
            state->input = desc->id;
            state->bound = true;
            out.input = desc->id;
            out.category = desc->categoryName;
            // A plain pointer that stays good when the state is moved into outputStates_, because
            // only the owning pointer moves. CheckLeaks also uses it to tell bound inputs from the
            // rest.
            FindInput(desc->id)->output = state.get();
        }
        if (allocatorControl && desc) {
            DWORD boundInput = 0;
            MFSampleAllocatorUsage usage{};
            if (SUCCEEDED(allocatorControl->GetAllocatorUsage(id, &boundInput, &usage)) && boundInput != desc->id)
                AddViolation(ViolationKind::StreamLayout, "output stream " + std::to_string(id) + " reports input " +
                                                              std::to_string(boundInput) + ", expected " +
                                                              std::to_string(desc->id));
        }
        // Available types, in order, against the source's.
        for (DWORD index = 0;; ++index) {
            ComPtr<IMFMediaType> type;
            hr = transform_->GetOutputAvailableType(id, index, type.ReleaseAndGetAddressOf());
            if (hr == MF_E_NO_MORE_TYPES) break;
            if (FAILED(hr)) {
                AddFailure("GetOutputAvailableType(" + std::to_string(id) + ", " + std::to_string(index) + ")", hr);
                break;
            }
            if (!type) {
                AddViolation(ViolationKind::CallFailed, "GetOutputAvailableType(" + std::to_string(id) + ", " +
                                                            std::to_string(index) + ") returned " + HrText(hr) +
                                                            " and a null type");
                break;
            }
            // The position in this list is the typeIndex that SetOutputState takes.
            out.types.push_back(type);
        }
        if (desc) {
            std::vector<const TypeSpec*> kept;
            for (const auto& t : desc->types)
                if (!IsYuy2(t)) kept.push_back(&t);
            // Comparing the counts first keeps the loop from indexing past out.types, and the loop
            // ends at the first difference.
            bool same = kept.size() == out.types.size();
            for (size_t i = 0; same && i < kept.size(); ++i) {
                GUID subtype = GUID_NULL;
                UINT64 size = 0, rate = 0;
                IMFMediaType* t = out.types[i].Get();
                // Size and rate are each packed into 64 bits, first value in the upper half:
                // 1920x1080 is 0x0000078000000438 and 30/1 is 0x0000001E00000001. The rate is
                // compared as a pair, so 60/2 does not match 30/1.
                same = SUCCEEDED(t->GetGUID(MF_MT_SUBTYPE, &subtype)) && IsEqualGUID(subtype, kept[i]->subtype) &&
                       SUCCEEDED(t->GetUINT64(MF_MT_FRAME_SIZE, &size)) &&
                       size == (UINT64(kept[i]->width) << 32 | kept[i]->height) &&
                       SUCCEEDED(t->GetUINT64(MF_MT_FRAME_RATE, &rate)) &&
                       rate == (UINT64(kept[i]->fpsNumerator) << 32 | kept[i]->fpsDenominator);
            }
            if (!same)
                AddViolation(ViolationKind::StreamLayout,
                             "output stream " + std::to_string(id) + " offers " + std::to_string(out.types.size()) +
                                 " types that are not the source stream's " + std::to_string(kept.size()) +
                                 " types without YUY2, in order");
            ComPtr<IMFAttributes> attrs;
            GUID category = GUID_NULL;
            hr = transform_->GetOutputStreamAttributes(id, attrs.ReleaseAndGetAddressOf());
            if (FAILED(hr))
                AddFailure("GetOutputStreamAttributes(" + std::to_string(id) + ")", hr);
            else if (!attrs)
                AddViolation(ViolationKind::CallFailed, "GetOutputStreamAttributes(" + std::to_string(id) +
                                                            ") returned " + HrText(hr) + " and a null attribute store");
            else if (FAILED(attrs->GetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, &category)) ||
                     !IsEqualGUID(category, desc->category))
                AddViolation(ViolationKind::StreamLayout,
                             "output stream " + std::to_string(id) + " does not carry its source stream's category");
        }
        OutputReport report;
        report.output = id;
        report.input = state->input;
        if (desc) report.profileStreamId = desc->streamIdAttribute;
        report.category = out.category;
        {
            // Events are already being read by now, so the statistics and the checker are changed
            // under the lock.
            MutexLock lock(mutex_);
            stats_.AddOutput(std::move(report));
            if (desc) stats_.Bind(desc->id);
            checker_.AddOutput(id, desc ? std::optional<DWORD>(desc->id) : std::nullopt);
        }
        // Both lists get one entry per output in the same order: the driver's working state here,
        // the caller's view in outputs_.
        outputStates_.push_back(std::move(state));
        outputs_.push_back(std::move(out));
    }
}

// Runs once; later calls return at once. The order is stop the outputs, end streaming, stop the
// camera, shut down, end event handling, release, then look for leaks. Whenever a call or handler
// is found hung it returns without releasing, because a thread may still be using the objects.
void Pipeline::Impl::Finish() {
    if (finished_) return;
    finished_ = true;
    if (hung_) return;
    // After an early shutdown or a broken run the transform is not asked for orderly stops; the
    // release below still takes place.
    if (started_ok_ && !broken_ && !shutDownEarly_) {
        for (const auto& out : outputStates_) {
            bool stop;
            {
                // Held only for reading the state: SetOutputState takes the output's gate and this
                // mutex itself, so the lock has to be gone before that call.
                MutexLock lock(mutex_);
                stop = out->started && out->state != DeviceStreamState_Stop;
            }
            if (stop) SetOutputState(out->id, -1, DeviceStreamState_Stop);
        }
        if (streaming_) EndStreaming();
    }
    if (hung_) return;
    if (started_ok_ && !broken_) WaitForCreatedEvents();
    if (camera_) camera_->StopDelivery();
    // The exchange lets only one of this place and ShutdownWhileStreaming call Shutdown. It is
    // tested last, so a release without shutdown leaves the flag as it was.
    if (shutdown_ && !config_.releaseWithoutShutdown && !shuttingDown_.exchange(true)) {
        auto result = Control("Shutdown", [s = shutdown_] { return s->Shutdown(); });
        if (result && FAILED(*result)) AddFailure("Shutdown", *result);
    }
    if (hung_) return;
    // A read pending at Shutdown may never be called back (the platform drops it): detaching the
    // reader, not its end, is what says no event handling runs any more.
    if (reader_ && !reader_->Detach(DWORD(handshakeTimeout_.count()))) {
        AddViolation(ViolationKind::HandshakeTimeout, "handling an event did not end after Shutdown");
        hung_ = true;
        return;
    }
    if (!StopPolling()) {
        AddViolation(ViolationKind::HandshakeTimeout, "handling an event did not end before the release");
        hung_ = true;
        return;
    }
    // Only the frame sink goes now. The return sink stays until the wait for the samples is over,
    // since the release below sends samples back through it.
    if (camera_) camera_->SetFrameSink(nullptr);
    // The types came from the transform, so their references go before it does. A reference
    // obtained from Outputs sees an empty list from here on.
    outputs_.clear();
    // These three members refer to the same transform; one left set would keep it alive and make
    // the unload and leak checks below report it.
    generator_.Reset();
    shutdown_.Reset();
    transform_.Reset();
    reader_.Reset();

    if (config_.canUnloadNow) {
        HRESULT hr = config_.canUnloadNow();
        // Tested against S_OK rather than with FAILED, because S_FALSE, the answer for a module
        // still in use, is a success code.
        if (hr != S_OK) AddViolation(ViolationKind::Leak, "DllCanUnloadNow returned " + HrText(hr) + " after the release");
    }
    // With the transform gone every sample comes back to the camera; what does not is leaked.
    if (camera_) {
        // The outcome of the wait is not looked at here: samples still out when it ends are found
        // by CheckLeaks.
        camera_->WaitSamplesHome(handshakeTimeout_);
        camera_->SetReturnSink(nullptr);
    }
    CheckLeaks();
}

// Goes from samples to platform objects. The camera is released in between, as what it holds would
// otherwise count against the run.
void Pipeline::Impl::CheckLeaks() {
    {
        MutexLock lock(mutex_);
        checker_.ReleasedTransform();
    }
    if (camera_) {
        // Left for this loop are the inputs without an output, such as custom streams and streams
        // offering only YUY2.
        for (const auto& in : inputStates_) {
            if (in->output) continue;  // counted above, sample by sample
            if (size_t out = camera_->SamplesOut(in->id))
                AddViolation(ViolationKind::Leak, "input " + std::to_string(in->id) + ": " + std::to_string(out) +
                                                      " samples are still referenced after the transform's release");
        }
    }
    camera_.Reset();
    if (config_.checkLiveObjects && liveBefore_.available) {
        // The work queue lets go of a returned sample's last result just after its callback.
        os::LiveCounts after = os::CountLiveObjects();
        const auto settle = Clock::now() + handshakeTimeout_;
        // Ends as soon as both counts are back at the baseline, so the full timeout is spent only
        // when a difference remains.
        while ((after.objects != liveBefore_.objects || after.kernelEvents != liveBefore_.kernelEvents) &&
               Clock::now() < settle) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            after = os::CountLiveObjects();
        }
        if (after.objects != liveBefore_.objects)
            AddViolation(ViolationKind::Leak, std::to_string(after.objects - liveBefore_.objects) +
                                                  " platform objects more than before the run");
        if (after.kernelEvents != liveBefore_.kernelEvents)
            AddViolation(ViolationKind::Leak, std::to_string(after.kernelEvents - liveBefore_.kernelEvents) +
                                                  " kernel events more than before the run");
    }
}

// Fills a copy under one lock, so its parts belong to the same moment and report_ itself stays
// unchanged. Violations from Finish are included only when this is called after it, and the
// seconds run from construction to this call.
Report Pipeline::Impl::TakeReport() {
    MutexLock lock(mutex_);
    Report r = report_;
    stats_.Fill(r);
    r.violationCounts = checker_.Counts();
    r.violations = checker_.Details();
    r.hung = hung_;
    r.seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    return r;
}

Progress Pipeline::Impl::CurrentProgress() const {
    MutexLock lock(mutex_);
    return ProgressLocked();
}

// The caller must hold mutex_; CurrentProgress is the variant that takes it.
Progress Pipeline::Impl::ProgressLocked() const {
    return Progress{stats_.FramesOut(), std::chrono::duration<double>(Clock::now() - started_).count(),
                    stats_.FramesOutByOutput()};
}

// ---- Pipeline -----------------------------------------------------------------------------------

Pipeline::Pipeline(PipelineConfig config) : impl_(new Impl(std::move(config))) {}

// Finish comes first because it can be what discovers the hang. In that case impl_ is left
// allocated on purpose: deleting it would join the control thread, which may never return.
Pipeline::~Pipeline() {
    impl_->Finish();
    if (impl_->Hung()) return;  // its threads are still inside the transform
    delete impl_;
}

HRESULT Pipeline::Start() { return impl_->Start(); }
// Empty until Start has checked the layout and again once Finish has released the transform.
const std::vector<Pipeline::Output>& Pipeline::Outputs() const { return impl_->outputs_; }
// The pointer goes into the list of Outputs, so it must not be used after Finish has cleared that
// list.
const Pipeline::Output* Pipeline::FindOutput(DWORD id) const {
    for (const auto& o : impl_->outputs_)
        if (o.id == id) return &o;
    return nullptr;
}
std::vector<DWORD> Pipeline::CustomInputs() const { return impl_->CustomInputs(); }
// Lent without an added reference, and null before Start has made the transform and after Finish
// has released it. The same holds for Camera.
IMFDeviceTransform* Pipeline::Transform() const { return impl_->transform_.Get(); }
VirtualCamera* Pipeline::Camera() const { return impl_->camera_.Get(); }
HRESULT Pipeline::BeginStreaming() { return impl_->BeginStreaming(); }
HRESULT Pipeline::EndStreaming() { return impl_->EndStreaming(); }
// A negative typeIndex passes no type; otherwise it is a position in the output's types, and one
// past the end gives E_INVALIDARG.
HRESULT Pipeline::SetOutputState(DWORD output, int typeIndex, DeviceStreamState state) {
    return impl_->SetOutputState(output, typeIndex, state);
}
HRESULT Pipeline::FlushOutput(DWORD output) { return impl_->FlushOutput(output); }
HRESULT Pipeline::FlushAll() { return impl_->FlushAll(); }
void Pipeline::SetQuota(DWORD input, uint64_t frames) { impl_->SetQuota(input, frames); }
void Pipeline::StopProducing() { impl_->StopProducing(); }
bool Pipeline::WaitForQuotas(std::chrono::milliseconds stall, const ProgressCallback& progress) {
    return impl_->WaitForQuotas(stall, progress);
}
bool Pipeline::WaitForDrain(std::chrono::milliseconds stall) { return impl_->WaitForDrain(stall); }
// Finish is still needed afterwards: it skips the stops and a second Shutdown, then releases and
// checks for leaks.
HRESULT Pipeline::ShutdownWhileStreaming() { return impl_->ShutdownWhileStreaming(); }
void Pipeline::Finish() { impl_->Finish(); }
bool Pipeline::Broken() const { return impl_->Broken(); }
bool Pipeline::Stalled() const { return impl_->Stalled(); }
bool Pipeline::Hung() const { return impl_->Hung(); }
Report Pipeline::TakeReport() { return impl_->TakeReport(); }
Progress Pipeline::CurrentProgress() const { return impl_->CurrentProgress(); }

}  // namespace host
