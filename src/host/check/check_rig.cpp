/*
 * Runs a device transform between a virtual camera and a stand-alone reader of its events, and
 * checks what comes out against what went in. Frames enter through OnFrame, the pump thread turns
 * events into answers and collections, and OnSample and Collected compare the results with the
 * record made at delivery. Scenario code divides time with Mark, states what it expects per
 * output, then waits on counters. The sample books are shared by these threads under mutex_, and
 * changed_ wakes the waiters. A rig comes from Create and has to be ended with Close, because its
 * callbacks hold a raw pointer to it.
 */
#include "host/check/check_rig.h"

#include <algorithm>
#include <cstdint>

#include "host/pipeline/events.h"
#include "host/text/mftext.h"
#include "host/os/os.h"

namespace host::checksuite {

namespace {

using Clock = std::chrono::steady_clock;

// Later problems are dropped once the list is full, so the ones kept are the earliest, which are
// nearest to the cause.
constexpr size_t kProblems = 4;

std::string StateText(DeviceStreamState state) { return StreamStateName(state); }

}  // namespace

// Two limits are in use: bound_ caps a single handshake or a step of Close, while stall_ caps how
// long a wait may go on without progress.
Rig::Rig(const PipelineConfig& base, std::chrono::milliseconds stall)
    : base_(base), stall_(stall), bound_(base.EffectiveHandshakeTimeout()) {}

// Close ran: the camera's sinks, which capture this, are gone.
Rig::~Rig() = default;

// The rig is owned by a shared_ptr before Build runs, since Close may call shared_from_this. A
// failed Build also goes through Close, which copes with members that were not yet created; the
// error text is already set by then.
std::shared_ptr<Rig> Rig::Create(const PipelineConfig& base, std::chrono::milliseconds stall, std::string* error) {
    std::shared_ptr<Rig> rig(new Rig(base, stall));
    const HRESULT hr = rig->Build(error);
    if (FAILED(hr)) {
        rig->Close();
        return nullptr;
    }
    return rig;
}

// Each step stops the build at its first failure and leaves the cleanup to Create. The order
// matters: the attribute store needs the camera, InitializeTransform needs the store, and the
// stream count is read from the initialized transform.
HRESULT Rig::Build(std::string* error) {
    auto fail = [&](const std::string& what, HRESULT hr) {
        *error = what + " failed with " + HrText(hr);
        // A step can fail with a success code, as when the factory returns S_OK but leaves
        // transform_ null. E_FAIL then makes sure that Create sees a failure.
        return FAILED(hr) ? hr : E_FAIL;
    };
    HRESULT hr = VirtualCamera::Create(base_.profile, camera_.GetAddressOf());
    if (FAILED(hr)) return fail("creating the virtual camera", hr);
    // Paced, so that a stopped stream does not spin and the samples held stay few.
    camera_->SetPacing(1000);
    hr = base_.createTransform ? base_.createTransform(transform_.GetAddressOf()) : E_INVALIDARG;
    if (FAILED(hr) || !transform_) return fail("creating the transform", hr);
    // The result is not checked, so a transform without IMFShutdown still builds. The event
    // generator below is mandatory, because the pump has nothing to read without it.
    transform_->QueryInterface(IID_IMFShutdown, shutdown_.ReleaseAndGetVoidAddressOf());
    hr = transform_->QueryInterface(IID_IMFMediaEventGenerator, generator_.ReleaseAndGetVoidAddressOf());
    if (FAILED(hr)) return fail("QueryInterface(IMFMediaEventGenerator)", hr);
    {
        os::FaultSuspend suspend;
        hr = MFCreateAttributes(attributes_.GetAddressOf(), 1);
        if (SUCCEEDED(hr))
            hr = attributes_->SetUnknown(MF_DEVICEMFT_CONNECTED_FILTER_KSCONTROL, static_cast<IKsControl*>(camera_.Get()));
    }
    if (FAILED(hr)) return fail("building the pipeline's attribute store", hr);
    hr = transform_->InitializeTransform(attributes_.Get());
    if (FAILED(hr)) return fail("InitializeTransform", hr);

    // Outputs in the order of the source's ordinary streams with a type the transform keeps.
    std::vector<DWORD> bound;
    // Streams whose types are all YUY2 get no output, and custom streams go to customs_ instead.
    // With stream 0 offering NV12, 1 only YUY2, 2 custom and 3 offering MJPG, bound becomes {0,
    // 3}, so output 1 is paired with input 3.
    for (const auto& s : base_.profile.streams) {
        if (s.IsCustom()) {
            customs_.push_back(s.id);
            continue;
        }
        if (std::any_of(s.types.begin(), s.types.end(),
                        [](const TypeSpec& t) { return !IsEqualGUID(t.subtype, MFVideoFormat_YUY2); }))
            bound.push_back(s.id);
    }
    DWORD inputs = 0, outputs = 0;
    hr = transform_->GetStreamCount(&inputs, &outputs);
    if (FAILED(hr)) return fail("GetStreamCount", hr);
    // The pairing goes by position and ends at the shorter list, so an output beyond the last
    // bound stream gets no entry.
    for (DWORD k = 0; k < outputs && k < bound.size(); ++k) {
        Output o;
        o.id = k;
        o.input = bound[k];
        // The number of types is not known beforehand: the first failing index, or a null type,
        // ends the list.
        for (DWORD i = 0;; ++i) {
            ComPtr<IMFMediaType> type;
            if (FAILED(transform_->GetOutputAvailableType(k, i, type.GetAddressOf())) || !type) break;
            o.types.push_back(type);
        }
        outputs_.push_back(std::move(o));
    }

    // The callbacks capture a raw pointer, as a shared one would make the rig own itself through
    // its members. Close therefore has to end the threads and clear the sinks before the rig may
    // go.
    Rig* self = this;
    model::InputAnswerer::Options answering;
    // A refusal (a policy) leaves the camera alone: the source did not change.
    answering.apply = [self](DWORD input, IMFMediaType* type, DeviceStreamState state) {
        return self->camera_->SetOutputStreamState(input, type, state, 0);
    };
    answering.afterAnswer = [self](const InputChangeAnswer& a, auto, auto) { self->Answered(a); };
    answerer_ = std::make_unique<model::InputAnswerer>(transform_.Get(), std::move(answering));
    model::Collector::Options collecting;
    collecting.streams = [self](std::vector<uint64_t>* tags) { return self->Collecting(tags); };
    collecting.sample = [self](DWORD output, IMFSample* sample, uint64_t call) { self->OnSample(output, sample, call); };
    collecting.done = [self](const model::Collector::Call& call) { self->Collected(call); };
    collector_ = std::make_unique<model::Collector>(transform_.Get(), std::move(collecting));

    // Sinks and pump come last: their callbacks use outputs_, answerer_ and collector_, and
    // outputs_ is read without a lock because it no longer changes from here on.
    camera_->SetFrameSink([self](DWORD stream, IMFSample* sample) { return self->OnFrame(stream, sample); });
    camera_->SetReturnSink([self](DWORD, IMFSample* sample) { self->OnReturned(sample); });
    pump_ = std::thread([self] { self->Pump(); });
    return S_OK;
}

// ---- Answers ------------------------------------------------------------------------------------

void Rig::Hold(DWORD input) { answerer_->SetPolicy(input, model::AnswerPolicy::Hold()); }

// On the caller's thread: the pump may be blocked in the transform on purpose.
void Rig::Release(DWORD input) { answerer_->Release(input); }

void Rig::RefuseNext(DWORD input, HRESULT status, std::chrono::milliseconds delay) {
    answerer_->SetNextPolicy(input, model::AnswerPolicy::Refuse(status, DWORD(delay.count())));
}

void Rig::OnAskOnce(DWORD input, std::function<void()> fn) { answerer_->OnNextAsk(input, std::move(fn)); }

// The closure holds its own reference on the type, so it does not depend on the caller's pointer
// staying valid. Answered ignores unasked answers, which leaves the returned result for the caller
// to judge.
std::optional<HRESULT> Rig::AnswerUnasked(DWORD input, IMFMediaType* type, DeviceStreamState state) {
    ComPtr<IMFMediaType> t(type);
    return Call("SetInputStreamState(" + std::to_string(input) + ", " +
                    (type ? MediaTypeSummary(type) : std::string("no type")) + ", " + StateText(state) + ") unasked",
                [this, input, t, state](IMFDeviceTransform*) {
                    return answerer_->Invent(input, t.Get(), state, S_OK).setResult;
                });
}

uint64_t Rig::Asked(DWORD input) const { return answerer_->Books(input).asked; }

bool Rig::WaitAsked(DWORD input, uint64_t count) { return answerer_->WaitAsked(input, count, DWORD(bound_.count())); }

// Settled means that at least this many answers were given, no ask is open and the state last
// applied is not Run. With answers = 2, asked 3 and answered 2 keeps waiting; asked 3 and answered
// 3 passes once the stream is off Run. An input without books passes only for answers = 0.
bool Rig::WaitSettledOffRun(DWORD input, uint64_t answers) {
    if (Stalled()) return false;
    const bool settled = answerer_->WaitFor(
        [&](const std::map<DWORD, model::InputBooks>& books) {
            auto it = books.find(input);
            if (it == books.end()) return answers == 0;
            const model::InputBooks& b = it->second;
            return b.answered >= answers && b.answered == b.asked && b.applied != DeviceStreamState_Run;
        },
        DWORD(stall_.count()), true);
    if (!settled) {
        MutexLock lock(mutex_);
        // If the pump has ended, no further ask can arrive, so the failed wait is not put down to
        // a stall.
        if (!pumpDone_) stalled_ = true;
    }
    return settled;
}

uint64_t Rig::Created(DWORD output) const {
    MutexLock lock(mutex_);
    auto it = created_.find(output);
    return it == created_.end() ? 0 : it->second;
}

bool Rig::WaitCreated(DWORD output, uint64_t count) {
    MutexLock lock(mutex_);
    // The wait also ends when the pump does, so the count is tested again to tell success from an
    // ended pump.
    return changed_.WaitFor(lock, bound_, [&]() REQUIRES(mutex_) { return created_[output] >= count || pumpDone_; }) &&
           created_[output] >= count;
}

// Adds at most one problem per answer, with a failed query for the preferred state taking
// precedence over the failed set. Failures after shutdown are expected and are left out.
void Rig::Answered(const InputChangeAnswer& answer) {
    {
        MutexLock lock(mutex_);
        if (shutDown_ || answer.unasked) return;
    }
    if (FAILED(answer.preferredResult))
        Problem("GetInputStreamPreferredState(" + std::to_string(answer.input) + ") returned " +
                HrText(answer.preferredResult));
    else if (FAILED(answer.setResult))
        Problem("SetInputStreamState(" + std::to_string(answer.input) + ", " + StateText(answer.state) +
                ") returned " + HrText(answer.setResult));
}

// ---- Events and output --------------------------------------------------------------------------

void Rig::Pump() {
    const HRESULT hr = model::ReadPolling(generator_.Get(), [this](const model::PipelineEvent& e) {
        if (e.IsInputChange()) {
            // mutex_ is not held here or around Announced, because the callbacks given to both
            // objects in Build lock it themselves.
            answerer_->Asked(e.stream);
        } else if (e.IsHaveOutput()) {
            collector_->Announced();
        } else if (e.IsStreamCreated() && e.stream) {
            {
                MutexLock lock(mutex_);
                ++created_[*e.stream];
            }
            changed_.NotifyAll();
        } else if (e.type == MEError) {
            Problem("the transform reported MEError with status " + HrText(e.status));
        }
        return true;
    }, quit_);
    {
        MutexLock lock(mutex_);
        if (FAILED(hr) && !shutDown_) ProblemLocked("GetEvent returned " + HrText(hr));
        // Set under the lock so that a waiter cannot test the flag and then miss the notification
        // below. It releases WaitCreated, WaitFor and Close.
        pumpDone_ = true;
    }
    answerer_->Close();  // nothing is asked any more: waits for asks end
    changed_.NotifyAll();
}

// Gives each collection a number and tags its streams with it, so that OnSample knows which call a
// sample came from. If call 8 starts while call 7 is still in progress, both go into overlapping_
// and are exempt from the order check.
std::vector<DWORD> Rig::Collecting(std::vector<uint64_t>* tags) {
    std::vector<DWORD> streams;
    for (const auto& o : outputs_) streams.push_back(o.id);
    if (streams.empty()) return streams;
    MutexLock lock(mutex_);
    const uint64_t call = ++collections_;
    // Calls that overlap hand their samples to the books in no order the transform chose.
    if (!collecting_.empty()) {
        overlapping_.insert(call);
        overlapping_.insert(collecting_.begin(), collecting_.end());
    }
    collecting_.insert(call);
    // Keyed by thread, which relies on Collected running on the same thread as the Collecting call
    // it belongs to.
    collectionOf_[std::this_thread::get_id()] = call;
    tags->assign(streams.size(), call);
    return streams;
}

// Checks a sample against its delivery record for order, staleness, closed gates and the
// discontinuity mark. A sample without a record is only counted.
void Rig::OnSample(DWORD output, IMFSample* sample, uint64_t call) {
    UINT32 mark = 0;
    const bool marked = SUCCEEDED(sample->GetUINT32(MFSampleExtension_Discontinuity, &mark)) && mark;
    MutexLock lock(mutex_);
    auto it = outstanding_.find(sample);
    if (it != outstanding_.end()) {
        const Record rec = it->second;
        // The record is copied and removed first, since the same sample pointer may be delivered
        // again later and must then start afresh.
        outstanding_.erase(it);
        const std::string which = "sample " + std::to_string(rec.seq) + " of input " + std::to_string(rec.input) +
                                  " came out of output " + std::to_string(output);
        // Kept per pair of output and input, and raised only. If 7 came out and then 5, 5 is
        // reported and the value stays 7, so a following 6 is reported too.
        uint64_t& last = lastOut_[{output, rec.input}];
        if (rec.seq < last && !overlapping_.count(call))
            ProblemLocked(which + " after sample " + std::to_string(last) +
                          ": hand samples out in the order they came in");
        last = std::max(last, rec.seq);
        // after is the epoch in which ProcessInput returned. For a change at epoch 5, a sample
        // with after = 4 was queued before it and is stale, while one with after = 5 may have been
        // queued later and passes. During ProcessInput it is UINT64_MAX, which never counts as
        // stale.
        if (auto st = staleBefore_.find(output); st != staleBefore_.end() && rec.after < st->second.epoch)
            ProblemLocked(which + " after " + st->second.change +
                          ", though it was queued before: a change, a stop or a flush must drop what its stream queued");
        // Only a delivery that lies wholly inside the gate counts. For a gate from 3 to 6, a
        // sample that entered at 3 and returned at 5 is reported; one that entered at 2, or
        // returned at 6, straddles an edge and passes.
        for (const auto& g : closed_)
            if (rec.epoch >= g.from && rec.after < g.to) ProblemLocked(which + ", though it was delivered " + g.why);
        // A marked sample meets the expectation whatever its epoch. An unmarked one from before
        // the change leaves it pending, and an unmarked one from after it is reported once and
        // ends it.
        if (auto d = discontinuity_.find(output); d != discontinuity_.end()) {
            if (marked) {
                discontinuity_.erase(d);
            } else if (rec.epoch >= d->second.epoch) {
                ProblemLocked(which + " as the first after " + d->second.change +
                              " without MFSampleExtension_Discontinuity: mark the first sample after each change");
                discontinuity_.erase(d);
            }
        }
    }
    ++out_[output];
    ++totalOut_;
}

// Closes the books of one collection and compares empty collections with the samples that can
// explain them. With 2 dropped and 1 still queued, three empty collections are accepted and the
// fourth is reported.
void Rig::Collected(const model::Collector::Call& call) {
    const uint64_t announced = collector_->Read().announced;
    {
        MutexLock lock(mutex_);
        // A map, not a thread-local: the clang build with CodeView cannot link an emulated one.
        const auto own = collectionOf_.find(std::this_thread::get_id());
        const uint64_t mine = own == collectionOf_.end() ? 0 : own->second;
        if (own != collectionOf_.end()) collectionOf_.erase(own);
        collecting_.erase(mine);
        overlapping_.erase(mine);
        if (FAILED(call.hr) && !shutDown_) ProblemLocked("ProcessOutput returned " + HrText(call.hr));
        // An announcement that finds nothing is sound only for a sample dropped after it was queued.
        if (call.collected == 0 && SUCCEEDED(call.hr) && ++emptyAnnouncements_ > dropped_ + outstanding_.size() &&
            !excessReported_) {
            excessReported_ = true;
            // Makes the waits in progress and the later ones give up at once instead of each
            // running into its own time limit.
            stalled_ = true;
            ProblemLocked(std::to_string(announced) + " METransformHaveOutput read, " +
                          std::to_string(emptyAnnouncements_) + " of them with no sample to collect, while only " +
                          std::to_string(dropped_ + outstanding_.size()) +
                          " samples were dropped or are still queued (" + std::to_string(totalOut_) +
                          " came out): queue exactly one METransformHaveOutput per sample queued");
        }
    }
    changed_.NotifyAll();
}

// Takes over the camera's reference on the sample: it is released here when the rig is closing,
// otherwise passed to ProcessInput. The result says whether the frame was handed over, so it is
// true even when ProcessInput fails.
bool Rig::OnFrame(DWORD input, IMFSample* sample) {
    uint64_t seq = 0;
    {
        MutexLock lock(mutex_);
        if (quit_ || shutDown_) {
            sample->Release();
            return false;
        }
        seq = ++seq_[input];
        // Recorded before ProcessInput, as the sample may come out on another thread before that
        // call returns. Inputs without an output, such as custom streams, are numbered but get no
        // record.
        if (OutputOf(input)) outstanding_[sample] = Record{input, seq, epoch_, UINT64_MAX};
    }
    changed_.NotifyAll();
    const HRESULT hr = transform_->ProcessInput(input, sample, 0);  // the camera's reference passes on
    // The lock was dropped for the call into the transform. From here the pointer serves only as a
    // key, since the reference behind it has been given away.
    MutexLock lock(mutex_);
    // Unless it came out (or went back) already; the pointer may even be a later delivery's.
    if (auto it = outstanding_.find(sample); it != outstanding_.end() && it->second.seq == seq && it->second.input == input)
        it->second.after = epoch_;
    if (FAILED(hr) && !shutDown_) ProblemLocked("ProcessInput(" + std::to_string(input) + ") returned " + HrText(hr));
    return true;
}

// A sample that still has a record here went home without coming out, so it counts as dropped. The
// allowance in Collected stays the same: 2 dropped and 3 queued become 3 and 2.
void Rig::OnReturned(IMFSample* sample) {
    {
        MutexLock lock(mutex_);
        auto it = outstanding_.find(sample);
        if (it == outstanding_.end()) return;
        outstanding_.erase(it);
        ++dropped_;
    }
    changed_.NotifyAll();
}

const Rig::Output* Rig::OutputOf(DWORD input) const {
    for (const auto& o : outputs_)
        if (o.input == input) return &o;
    return nullptr;
}

void Rig::PauseCollection() { collector_->Pause(); }

void Rig::ResumeCollection() { collector_->Resume(); }

// The limit applies to the time without progress, not to the whole wait: with a limit of 2000 ms,
// a count that moves every 500 ms may take as long as it needs. Both functions run with mutex_
// held. A stall is remembered and fails later waits immediately, whereas the end of the pump fails
// only this one.
bool Rig::WaitFor(const std::function<bool()>& done, const std::function<uint64_t()>& progress) {
    MutexLock lock(mutex_);
    if (stalled_) return false;
    uint64_t last = progress();
    auto moved = Clock::now();
    while (!done()) {
        if (stalled_ || pumpDone_) return false;
        // Wakes on every change of the books, or after a slice to look at the stall clock.
        changed_.WaitFor(lock, std::chrono::milliseconds(20));
        if (progress() != last) {
            last = progress();
            moved = Clock::now();
        } else if (Clock::now() - moved > stall_) {
            stalled_ = true;
            return false;
        }
    }
    return true;
}

bool Rig::WaitAnnounced(uint64_t count) {
    if (Stalled()) return false;
    if (collector_->WaitFor([&](const model::Collector::Books& b) { return b.deferred >= count; },
                            DWORD(stall_.count())))
        return true;
    MutexLock lock(mutex_);
    stalled_ = true;
    return false;
}

// Starts a new epoch and returns it as the dividing line for the expectations below. With a mark
// of 5, a delivery that finished earlier has after below 5, and one that starts later has epoch 5
// or more. One in progress at the mark has neither, so it is given the benefit of the doubt.
uint64_t Rig::Mark() {
    MutexLock lock(mutex_);
    return ++epoch_;
}

// Holds one expectation per output: a newer change replaces the older one, and its higher epoch
// covers the earlier samples as well.
void Rig::StaleBefore(DWORD output, uint64_t epoch, std::string change) {
    MutexLock lock(mutex_);
    staleBefore_[output] = Expectation{epoch, std::move(change)};
}

void Rig::ExpectDiscontinuity(DWORD output, uint64_t epoch, std::string change) {
    MutexLock lock(mutex_);
    discontinuity_[output] = Expectation{epoch, std::move(change)};
}

// The gate is open-ended until OpenGate sets its end. It stays in the list afterwards, because a
// sample delivered while it was closed may come out much later.
void Rig::CloseGate(uint64_t from, std::string why) {
    MutexLock lock(mutex_);
    closed_.push_back(Gate{from, UINT64_MAX, std::move(why)});
}

// Ends the newest gate only, so one gate has to be ended before the next is added.
void Rig::OpenGate(uint64_t to) {
    MutexLock lock(mutex_);
    if (!closed_.empty()) closed_.back().to = to;
}

uint64_t Rig::SamplesOut(DWORD output) const {
    MutexLock lock(mutex_);
    auto it = out_.find(output);
    return it == out_.end() ? 0 : it->second;
}

// from is an earlier reading of SamplesOut: with from = 12 and count = 3 the wait ends at 15.
// Samples on other outputs do not count as progress.
bool Rig::WaitOut(DWORD output, uint64_t from, uint64_t count) {
    return WaitFor([&]() REQUIRES(mutex_) { return out_[output] >= from + count; },
                   [&]() REQUIRES(mutex_) { return out_[output]; });
}

uint64_t Rig::Delivered(DWORD input) const {
    MutexLock lock(mutex_);
    auto it = seq_.find(input);
    return it == seq_.end() ? 0 : it->second;
}

bool Rig::WaitDelivered(DWORD input, uint64_t count) {
    return WaitFor([&]() REQUIRES(mutex_) { return seq_[input] >= count; },
                   [&]() REQUIRES(mutex_) { return seq_[input]; });
}

std::string Rig::Books() const {
    const uint64_t announced = collector_ ? collector_->Read().announced : 0;
    MutexLock lock(mutex_);
    return std::to_string(announced) + " METransformHaveOutput read, " + std::to_string(totalOut_) +
           " samples out, " + std::to_string(outstanding_.size()) + " still in the transform";
}

std::vector<std::string> Rig::Problems() const {
    MutexLock lock(mutex_);
    return problems_;
}

bool Rig::Stalled() const {
    MutexLock lock(mutex_);
    return stalled_;
}

bool Rig::Hung() const {
    MutexLock lock(mutex_);
    return hung_;
}

// For callers that do not hold mutex_; those that do use ProblemLocked.
void Rig::Problem(std::string text) {
    MutexLock lock(mutex_);
    ProblemLocked(std::move(text));
}

void Rig::ProblemLocked(std::string text) {
    if (problems_.size() < kProblems) problems_.push_back(std::move(text));
}

// Takes the rig apart from the outside in: shutdown, pump, camera delivery, workers, then the
// interfaces. It returns false if a thread is still stuck in the transform; the rig is then kept
// alive by a shared_ptr that is deliberately not freed, since that thread still uses its members.
bool Rig::Close() {
    if (Hung()) {
        // A worker is still inside the transform: the rig and its threads stay.
        new std::shared_ptr<Rig>(shared_from_this());
        return false;
    }
    if (transform_) Shutdown();
    quit_ = true;
    // What is held is never answered now.
    if (answerer_) answerer_->Close();
    if (pump_.joinable()) {
        // Waits for the flag first because a join has no time limit and would block for good on a
        // pump stuck in the transform.
        MutexLock lock(mutex_);
        if (!changed_.WaitFor(lock, bound_, [&]() REQUIRES(mutex_) { return pumpDone_; })) {
            // Still inside the transform: it and the rig stay alive for it.
            hung_ = true;
            pump_.detach();
            new std::shared_ptr<Rig>(shared_from_this());
            return false;
        }
        lock.Unlock();
        // The pump sets pumpDone_ before its last calls on the rig, so only the join shows that it
        // has finished with it.
        pump_.join();
    }
    if (camera_) camera_->StopDelivery();
    std::vector<std::thread> workers;
    {
        MutexLock lock(workMutex_);
        if (!workChanged_.WaitFor(lock, bound_, [&]() REQUIRES(workMutex_) { return busy_ == 0; })) {
            // workMutex_ is given up before mutex_ is taken, so the two are not nested here.
            lock.Unlock();
            MutexLock books(mutex_);
            hung_ = true;
            ProblemLocked("a call into the transform still had not returned " + std::to_string(bound_.count()) +
                          " ms after Shutdown");
            new std::shared_ptr<Rig>(shared_from_this());
            return false;
        }
        // Set only after busy_ has reached 0, and under the lock the workers wait with, so that
        // none of them misses it.
        stopWorkers_ = true;
        workChanged_.NotifyAll();
        // Joined outside the lock: a worker takes it on its way out.
        workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    // Every sample comes home once the transform is gone, and its return must still find the rig.
    generator_.Reset();
    shutdown_.Reset();
    attributes_.Reset();
    transform_.Reset();
    if (camera_) {
        if (!camera_->WaitSamplesHome(bound_)) {
            Problem("after Shutdown and the last Release the transform still holds samples: release every sample "
                    "by the last Release");
            // A late return would find the rig gone: it stays.
            new std::shared_ptr<Rig>(shared_from_this());
            // Samples that stay out are recorded as a problem, not as a hang, so this still
            // returns true unless a hang was noted.
            return !Hung();
        }
        // The sinks are cleared only now because OnReturned had to book the samples that came home
        // during the wait above.
        camera_->SetFrameSink(nullptr);
        camera_->SetReturnSink(nullptr);
    }
    return !Hung();
}

}  // namespace host::checksuite
