/*
 * Keeps books on the samples inside a media transform and reports breaches of its streaming
 * contract as violations. Delivered opens a record; Collect closes it when the sample comes out,
 * Returned when the transform lets go of it unseen. A change or flush raises its output's
 * generation in a Begins call and settles it in a Returned call, which decides what is stale, what
 * may be dropped and where a discontinuity is due. Events are paired with those changes, and the
 * closing methods report what is still open. The methods take no lock, so calls from several
 * threads need one outside.
 */
#include "host/contract/checker.h"

#include <new>

namespace host {

namespace {

std::string N(uint64_t v) { return std::to_string(v); }

}  // namespace

const char* ViolationName(ViolationKind kind) {
    switch (kind) {
    case ViolationKind::LostSample: return "lost sample";
    case ViolationKind::UnknownSample: return "unknown or repeated sample";
    case ViolationKind::WrongStream: return "sample on the wrong stream";
    case ViolationKind::OutOfOrder: return "sample out of order";
    case ViolationKind::StaleSample: return "sample from before a change or flush";
    case ViolationKind::MissingDiscontinuity: return "missing discontinuity";
    case ViolationKind::UnexpectedDiscontinuity: return "unexpected discontinuity";
    case ViolationKind::MissingTimestamp: return "sample without time stamp";
    case ViolationKind::KeptSample: return "dropped sample still referenced";
    case ViolationKind::WrongEventStream: return "event for the wrong stream";
    case ViolationKind::MissingStreamCreated: return "missing MEDeviceStreamCreated";
    case ViolationKind::StateMismatch: return "stream state differs";
    case ViolationKind::StreamLayout: return "streams or types differ from the source";
    case ViolationKind::HandshakeTimeout: return "handshake timeout";
    case ViolationKind::Stall: return "streaming stalled";
    case ViolationKind::CallFailed: return "call failed";
    case ViolationKind::ErrorEvent: return "MEError event";
    case ViolationKind::Leak: return "leak";
    case ViolationKind::ExcessAnnouncement: return "excess announcement";
    case ViolationKind::ContentChanged: return "sample content changed";
    // There is no default label, so the compiler can warn about a kind without a name. Count
    // itself is no violation.
    case ViolationKind::Count: break;
    }
    return "?";
}

ContractChecker::ContractChecker(std::function<void(const Violation&)> onViolation)
    : onViolation_(std::move(onViolation)) {}

void ContractChecker::Add(ViolationKind kind, std::string detail) {
    const size_t k = size_t(kind);
    // The callback hears of every violation and must run before `detail` is moved away. Only the
    // first kDetailsPerKind of a kind are stored, while the count goes on.
    if (onViolation_) onViolation_({kind, detail});
    if (counts_[k]++ < kDetailsPerKind) details_.push_back({kind, std::move(detail)});
}

uint64_t ContractChecker::Total() const {
    uint64_t n = 0;
    for (uint64_t c : counts_) n += c;
    return n;
}

void ContractChecker::AddOutput(DWORD output, std::optional<DWORD> input) {
    OutputBooks books;
    books.input = input;
    outputs_.emplace_back(output, std::move(books));
}

ContractChecker::OutputBooks* ContractChecker::Find(DWORD output) {
    // Output ids are normally their positions: one look per sample on the flat-out path.
    if (output < outputs_.size() && outputs_[output].first == output) return &outputs_[output].second;
    for (auto& [id, books] : outputs_)
        if (id == output) return &books;
    return nullptr;
}

const ContractChecker::OutputBooks* ContractChecker::Find(DWORD output) const {
    return const_cast<ContractChecker*>(this)->Find(output);
}

// Collect takes this limit as an argument instead of reading it from the books. A caller can thus
// read it before collecting, and a change that returns in between is not held against the sample.
uint64_t ContractChecker::StaleBefore(DWORD output) const {
    const OutputBooks* out = Find(output);
    return out ? out->staleBefore : 0;
}

// Closes a single record and keeps due_ and inTransform in step with it. The count belongs to the
// output the sample was delivered for, even if it came out on another.
void ContractChecker::Erase(std::unordered_map<SampleKey, Outstanding>::iterator it) {
    if (it->second.mustArrive) --due_;
    if (OutputBooks* out = Find(it->second.output); out && out->inTransform) --out->inTransform;
    outstanding_.erase(it);
}

// What an output has in the transform is no longer due: a change, flush or stop begins.
void ContractChecker::ReleaseDue(DWORD output, bool stopping) {
    for (auto& [sample, rec] : outstanding_) {
        if (rec.output != output) continue;
        // due_ is the number of records with mustArrive set, so the two change together. A second
        // release finds the flag cleared and subtracts nothing.
        if (rec.mustArrive) {
            rec.mustArrive = false;
            --due_;
        }
        if (stopping) rec.atStop = true;
    }
}

// ---- Samples ------------------------------------------------------------------------------------

std::optional<uint64_t> ContractChecker::Delivered(SampleKey sample, DWORD input, DWORD output, uint64_t seq,
                                                   size_t format, bool running, Clock::time_point at,
                                                   std::optional<SampleContent> content) {
    OutputBooks* out = Find(output);
    if (!out) return std::nullopt;
    // Only a sample delivered while streaming runs with the gate open has to come out; others may
    // be dropped without a violation.
    const bool due = running && gateOpen_;
    try {
        // The record is made before the counters move, so running out of memory leaves the books
        // as they were. Comparing completedGen with gen tells whether a change is under way: with
        // gen 3 and completedGen 2 the third has begun but not returned, and the sample does not
        // count as delivered after it.
        outstanding_.emplace(sample, Outstanding{input, output, seq, out->gen, format, due, out->completedGen == out->gen,
                                                 false, at, std::move(content)});
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    if (due) ++due_;
    return ++out->inTransform;
}

std::optional<ContractChecker::Collected> ContractChecker::Collect(DWORD output, SampleKey sample, bool marked,
                                                                   bool timed, uint64_t staleBefore,
                                                                   const SampleContent* content) {
    OutputBooks* out = Find(output);
    auto it = outstanding_.find(sample);
    if (!out || it == outstanding_.end()) {
        Add(ViolationKind::UnknownSample,
            "output " + N(output) + " handed out a sample that is no object delivered and not yet handed out");
        return std::nullopt;
    }
    // The record is closed before the checks, so a sample that breaks a rule is still accounted
    // for, and handing it out again is reported as unknown. The checks below are independent: one
    // sample can cause several violations.
    const Outstanding rec = std::move(it->second);
    Erase(it);
    ++collected_;
    // Built only for a violation: this runs for every sample.
    auto where = [&] { return "output " + N(output) + ": sample " + N(rec.seq); };
    if (rec.output != output)
        Add(ViolationKind::WrongStream,
            "sample " + N(rec.seq) + " of input " + N(rec.input) + " came out on output " + N(output));
    // lastSeqOut only moves forward. If 5 is followed by 3, the 3 is reported and the mark stays
    // at 5, so 6 is in order again.
    if (rec.seq <= out->lastSeqOut)
        Add(ViolationKind::OutOfOrder, where() + " after sample " + N(out->lastSeqOut));
    else
        out->lastSeqOut = rec.seq;
    // After change 4 has succeeded the limit is 4: a sample of generation 3 is stale, one of
    // generation 4 is not.
    if (rec.gen < staleBefore) Add(ViolationKind::StaleSample, where() + " was queued before the last change or flush");
    // With a discontinuity pending for generation 5, a leftover sample of generation 4 owes no
    // mark, and one it carries is reported as unexpected.
    if (out->pendingDiscontinuity && rec.gen >= *out->pendingDiscontinuity) {
        // A sample delivered while the change was under way may have left before the transform
        // made it; one delivered after the change returned is the first after it.
        if (marked) {
            out->pendingDiscontinuity.reset();
        } else if (rec.afterChange) {
            Add(ViolationKind::MissingDiscontinuity, where() + " is the first after a change but carries no discontinuity");
            // Cleared after the report too, so one missing mark is not reported again for each
            // sample that follows.
            out->pendingDiscontinuity.reset();
        }
    } else if (marked) {
        Add(ViolationKind::UnexpectedDiscontinuity, where());
    }
    if (!timed) Add(ViolationKind::MissingTimestamp, where());
    // Compared only if the content was taken both on delivery and on collection.
    if (content && rec.content)
        if (auto difference = ContentDifference(*rec.content, *content))
            Add(ViolationKind::ContentChanged, where() + ": " + *difference);
    return Collected{rec.input, rec.seq, rec.format, rec.in, out->inTransform};
}

// If a sample never came out, the transform dropped it, which only a change, flush or stop allows.
std::optional<ContractChecker::Released> ContractChecker::Returned(SampleKey sample) {
    auto it = outstanding_.find(sample);
    // A sample already collected has no record any more, so its return is normal and yields
    // nothing.
    if (it == outstanding_.end()) return std::nullopt;
    const Outstanding& rec = it->second;
    // Copied out before Erase, which destroys the record that `rec` refers to.
    const Released released{rec.output, rec.format, rec.atStop};
    // EmptyAnnouncement counts these as announcements that may rightly find nothing.
    ++releasedUnseen_;
    if (rec.mustArrive)
        Add(ViolationKind::LostSample, "input " + N(rec.input) + ": sample " + N(rec.seq) +
                                           " was released by the transform without coming out of output " +
                                           N(rec.output));
    Erase(it);
    return released;
}

void ContractChecker::UnboundSampleDropped(DWORD input, uint64_t seq, bool kept) {
    if (kept)
        Add(ViolationKind::KeptSample,
            "input " + N(input) + ": sample " + N(seq) + " is still referenced by the transform after ProcessInput");
}

// ---- Control calls ------------------------------------------------------------------------------

uint64_t ContractChecker::ChangeBegins(DWORD output, bool repeat, bool stopping) {
    // The generation returned must be handed back to ChangeReturned as `change`. An unknown output
    // gives 0.
    OutputBooks* out = Find(output);
    if (!out) return 0;
    // Raised before the change runs, so that samples delivered meanwhile already belong to the new
    // generation. Going from 2 to 3, such a sample gets 3 and is not stale when staleBefore
    // becomes 3.
    const uint64_t gen = ++out->gen;
    ReleaseDue(output, stopping);  // the change flushes what is queued
    // A repeat still raises the generation and releases what is queued, but owes neither a
    // discontinuity nor a created event.
    if (!repeat) {
        out->pendingDiscontinuity = gen;
        ++out->changesUnderWay;
    }
    // From here on only the input behind this output may report a state change; the previous set
    // is replaced.
    pendingInputs_.clear();
    if (out->input) pendingInputs_.insert(*out->input);
    return gen;
}

void ContractChecker::ChangeReturned(DWORD output, uint64_t change, bool repeat, bool succeeded,
                                     const std::string& what) {
    OutputBooks* out = Find(output);
    if (!out) return;
    // Set on failure as well, since the change is no longer under way. staleBefore moves only on
    // success: after a failed change the queued samples may still come out, though they are no
    // longer due.
    out->completedGen = change;
    if (succeeded) out->staleBefore = change;
    if (!repeat) {
        // The change's event may have come already, or may still come: either way it is paired
        // with this change, in order; a failed change is owed none.
        --out->changesUnderWay;
        // An event that came during the call is used up here; otherwise a successful change is
        // owed one, and its description is kept for CloseCreatedEvents.
        if (out->createdEarly > 0) {
            --out->createdEarly;
        } else if (succeeded) {
            ++out->createdOwed;
            out->owedBy.push_back(what);
        }
    }
    if (!succeeded) {
        // Withdrawn only if it is still this change's own; a later change may have put its
        // generation there.
        if (out->pendingDiscontinuity == change) out->pendingDiscontinuity.reset();
        pendingInputs_.clear();
    }
}

// A successful change leaves its input open to events after returning, because the event may come
// later. This call ends that time.
void ContractChecker::ChangeOver() { pendingInputs_.clear(); }

// Raises the generation and releases the queue as a change does, but asks for no discontinuity and
// no created event, and leaves the expected input events alone.
uint64_t ContractChecker::FlushBegins(DWORD output) {
    OutputBooks* out = Find(output);
    if (!out) return 0;
    ReleaseDue(output, false);
    return ++out->gen;
}

void ContractChecker::FlushReturned(DWORD output, uint64_t flush, bool succeeded) {
    OutputBooks* out = Find(output);
    if (!out) return;
    out->completedGen = flush;
    // A failed flush leaves the limit alone, so samples queued before it may still come out
    // without being stale.
    if (succeeded) out->staleBefore = flush;
}

// Serves both start and stop; `customs` lists the inputs whose state change events are expected
// until StreamingReturned.
void ContractChecker::StreamingBegins(bool begin, const std::vector<DWORD>& customs) {
    pendingInputs_ = std::set<DWORD>(customs.begin(), customs.end());
    if (!begin) {
        // The closed gate drops what arrives from now on; what is queued may still come out, but
        // need not.
        gateOpen_ = false;
        for (const auto& [id, books] : outputs_) ReleaseDue(id, false);
    }
}

void ContractChecker::StreamingReturned(bool begin, bool succeeded) {
    pendingInputs_.clear();
    // The gate opens only once a start has succeeded but closes as soon as a stop begins, so
    // samples delivered during either call are not due. A failed stop does not open it again.
    if (begin && succeeded) gateOpen_ = true;
}

// Takes the duty to arrive from every sample without starting a new generation. The records stay,
// so the samples can still be collected, and those never let go of are found by ReleasedTransform.
void ContractChecker::AbandonQueued() {
    for (auto& [sample, rec] : outstanding_) {
        if (!rec.mustArrive) continue;
        rec.mustArrive = false;
        --due_;
    }
}

// ---- Events -------------------------------------------------------------------------------------

bool ContractChecker::InputChangeEvent(std::optional<UINT32> input) {
    // The result tells whether the event names an input at all. An input that no change concerns
    // is reported, yet still gives true.
    if (!input) {
        Add(ViolationKind::WrongEventStream, "METransformInputStreamStateChanged without a stream identifier");
        return false;
    }
    if (!pendingInputs_.count(*input))
        Add(ViolationKind::WrongEventStream,
            "METransformInputStreamStateChanged for input " + N(*input) + ", which no change concerns");
    return true;
}

// Pairs the event with the oldest change of its output that has not had one, however late it
// comes; an event that no change of its output can explain is a violation.
bool ContractChecker::StreamCreatedEvent(std::optional<UINT32> output) {
    OutputBooks* out = output ? Find(*output) : nullptr;
    if (!out) {
        Add(ViolationKind::WrongEventStream,
            output ? "MEDeviceStreamCreated for output " + N(*output) + ", which the transform does not have"
                   : "MEDeviceStreamCreated without a stream identifier");
        return false;
    }
    // Debts of returned changes come first. owedBy loses its oldest entry along with the count, so
    // the descriptions left are those of changes still waiting.
    if (out->createdOwed > 0) {
        --out->createdOwed;
        if (!out->owedBy.empty()) out->owedBy.erase(out->owedBy.begin());
    } else if (out->changesUnderWay > out->createdEarly) {
        // The change has not returned yet, so the event is noted for ChangeReturned to use up.
        // There can be no more early events than changes under way: with one change, a second
        // early event is a violation.
        ++out->createdEarly;
    } else {
        Add(ViolationKind::WrongEventStream, "MEDeviceStreamCreated for output " + N(*output) + ", which no change concerns");
        return false;
    }
    return true;
}

// True while a returned change still waits for its event; changes still under way do not count.
bool ContractChecker::CreatedOwed() const {
    for (const auto& [id, books] : outputs_)
        if (books.createdOwed) return true;
    return false;
}

void ContractChecker::CloseCreatedEvents() {
    for (auto& [id, books] : outputs_) {
        for (const auto& what : books.owedBy)
            Add(ViolationKind::MissingStreamCreated, what + " completed without MEDeviceStreamCreated");
        // Emptied after reporting, so a second call does not report the same changes again.
        books.owedBy.clear();
        books.createdOwed = 0;
    }
}

// ---- The end ------------------------------------------------------------------------------------

void ContractChecker::DueLost() {
    // Samples stuck with nobody told of them: the usual cause is a missing announcement, so the
    // first one says how the books stand.
    std::string books = " (" + N(due_) + " stuck, " + Books() + "): queue one METransformHaveOutput per sample queued";
    // The text above is built before this loop, because the loop counts due_ down.
    for (auto& [sample, rec] : outstanding_) {
        if (!rec.mustArrive) continue;
        // The record stays but is no longer due, so if the transform releases the sample later,
        // Returned does not report it lost a second time.
        rec.mustArrive = false;
        --due_;
        Add(ViolationKind::LostSample, "input " + N(rec.input) + ": sample " + N(rec.seq) +
                                           " never came out of output " + N(rec.output) + books);
        books.clear();
    }
}

std::string ContractChecker::Books() const {
    return N(announcements_) + " METransformHaveOutput read, " + N(collected_) + " samples came out";
}

// An announcement that finds nothing is sound only for a sample dropped after it was queued: one
// the transform let go of, or still lets go of. More than those grows with the run.
bool ContractChecker::EmptyAnnouncement() {
    // With two samples released unseen and one still inside, three empty announcements are
    // explained and the fourth is reported.
    ++emptyAnnouncements_;
    const uint64_t explained = releasedUnseen_ + outstanding_.size();
    // Reported once only: after the first violation of this kind the count goes on, but the result
    // stays false.
    if (emptyAnnouncements_ <= explained || counts_[size_t(ViolationKind::ExcessAnnouncement)]) return false;
    Add(ViolationKind::ExcessAnnouncement,
        N(announcements_) + " METransformHaveOutput read, " + N(emptyAnnouncements_) +
            " of them with no sample to collect, while only " + N(explained) +
            " samples were dropped or are still in the transform; " + N(collected_) +
            " came out: queue exactly one METransformHaveOutput per sample queued");
    return true;
}

// Call it after the transform has been released: whatever still has a record then is a leak, due
// or not.
void ContractChecker::ReleasedTransform() {
    for (const auto& [sample, rec] : outstanding_)
        Add(ViolationKind::Leak, "input " + N(rec.input) + ": sample " + N(rec.seq) +
                                     " is still referenced after the transform's release");
    outstanding_.clear();
    // The records were cleared in one go, not through Erase, so the counters it would have lowered
    // are reset by hand.
    due_ = 0;
    for (auto& [id, books] : outputs_) books.inTransform = 0;
}

}  // namespace host
