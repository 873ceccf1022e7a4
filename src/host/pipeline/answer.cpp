/*
 * Answers a transform's input-stream state requests and keeps per-input counts that other threads
 * wait on. Asked books a request and chooses its policy under lock_, then answers through Run,
 * Once and Book, unless the request is held for Release or ignored. Calls into the transform, the
 * source and the hooks are made with lock_ free, so other threads can book and wait meanwhile.
 * Each ask, answer and Close signals changed_, which makes WaitFor test its condition again.
 */
#include "host/pipeline/answer.h"

namespace host::model {

bool StepsSettled(const std::map<DWORD, InputBooks>& books, const std::map<DWORD, uint64_t>& before,
                  DeviceStreamState want, std::vector<DWORD>* late) {
    bool settled = true;
    for (const auto& [input, count] : before) {
        auto it = books.find(input);
        // The count must have grown, so an older answer that already carried the wanted state does
        // not pass. With 3 answers before, the fourth settles the input if it carries that state
        // or failed.
        const bool done = it != books.end() && it->second.answered > count &&
                          (it->second.lastState == want || it->second.lastFailed);
        if (done) continue;
        settled = false;
        // The loop goes on after the first miss so that the list is complete; entries are appended
        // to what the caller already had there.
        if (late) late->push_back(input);
    }
    return settled;
}

InputAnswerer::InputAnswerer(IMFDeviceTransform* transform, Options options)
    : transform_(transform), options_(std::move(options)) {}

void InputAnswerer::SetPolicy(DWORD input, AnswerPolicy policy) {
    AutoLock guard(lock_);
    policies_[input] = policy;
}

void InputAnswerer::SetDefaultPolicy(AnswerPolicy policy) {
    AutoLock guard(lock_);
    default_ = policy;
}

void InputAnswerer::SetNextPolicy(DWORD input, AnswerPolicy policy) {
    AutoLock guard(lock_);
    next_[input] = policy;
}

void InputAnswerer::OnNextAsk(DWORD input, std::function<void()> fn) {
    AutoLock guard(lock_);
    onAsk_[input] = std::move(fn);
}

AnswerPolicy InputAnswerer::PolicyFor(DWORD input) {
    if (auto it = next_.find(input); it != next_.end()) {
        const AnswerPolicy p = it->second;
        // Erased as it is read, so a one-time policy serves a single ask and takes precedence over
        // the standing one.
        next_.erase(it);
        return p;
    }
    if (auto it = policies_.find(input); it != policies_.end()) return it->second;
    return default_;
}

void InputAnswerer::Asked(std::optional<UINT32> stream, std::optional<AnswerPolicy> given) {
    if (!stream) return;
    const DWORD input = *stream;
    std::function<void()> hook;
    AnswerPolicy policy;
    {
        AutoLock guard(lock_);
        InputBooks& b = books_[input];
        ++b.asked;
        ++moves_;
        if (auto it = onAsk_.find(input); it != onAsk_.end()) {
            // Moved out under the lock and called after it is released, so the hook runs once and
            // may itself call this object.
            hook = std::move(it->second);
            onAsk_.erase(it);
        }
        // A closed answerer still books the ask but does not answer it. When a policy is given,
        // PolicyFor is not called, so a pending one-time policy stays for a later ask.
        policy = closed_ ? AnswerPolicy::Ignore() : given ? *given : PolicyFor(input);
        if (policy.action == AnswerPolicy::Action::Hold) {
            // Held in the same step as it is booked: whoever sees the ask can release it. A hold
            // says when, not how: it is answered when released.
            AnswerPolicy later = policy;
            later.action = AnswerPolicy::Action::Answer;
            held_.push_back(Ask{input, later});
            ++b.held;
        }
    }
    changed_.NotifyAll();
    if (hook) hook();
    // The hook above has run for these too, but beforeAnswer is reached only by asks answered
    // right here.
    if (policy.action == AnswerPolicy::Action::Hold || policy.action == AnswerPolicy::Action::Ignore) return;
    if (options_.beforeAnswer) options_.beforeAnswer(input);
    Run(input, policy);
}

size_t InputAnswerer::Release(DWORD input) {
    std::vector<Ask> release;
    {
        AutoLock guard(lock_);
        // Later asks of this input fall back to default_, unless a one-time policy is pending.
        policies_.erase(input);
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->input == input) {
                release.push_back(*it);
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
        books_[input].held = 0;
    }
    // Answered in the order they were asked. The preference is read only now, so the answer
    // carries what the transform prefers at release, not at the ask.
    for (const Ask& a : release) Run(a.input, a.policy);
    return release.size();
}

void InputAnswerer::Run(DWORD input, const AnswerPolicy& policy) {
    for (unsigned i = 0; i < policy.times; ++i) Once(input, policy);
}

// The one place the pipeline's answer is made.
InputChangeAnswer InputAnswerer::Once(DWORD input, const AnswerPolicy& policy) {
    const auto begin = std::chrono::steady_clock::now();
    InputChangeAnswer answer;
    answer.input = input;
    answer.preferredResult =
        transform_->GetInputStreamPreferredState(input, &answer.state, answer.type.ReleaseAndGetAddressOf());
    bool tookIt = false;
    const bool refused = policy.action == AnswerPolicy::Action::Refuse;
    // Set before the read, so a refusal's status is recorded even if the preference cannot be
    // read.
    if (refused) answer.applied = policy.status;
    if (FAILED(answer.preferredResult)) {
        // Without this flag SetInputStreamState is not called, and Result() gives the read's
        // failure.
        if (policy.reportPreferredFailure) {
            answer.setCalled = true;
            answer.setResult = transform_->SetInputStreamState(input, nullptr, answer.state, DWORD(answer.preferredResult));
        }
    } else {
        // The sleep follows the read, so the state and type sent afterwards may be older than the
        // transform's current preference.
        if (policy.delayMs) Sleep(policy.delayMs);
        if (!refused && options_.apply) answer.applied = options_.apply(input, answer.type.Get(), answer.state);
        // Depends on the source alone: it stays true if SetInputStreamState then fails, and false
        // for a refusal even with a success status.
        tookIt = !refused && SUCCEEDED(answer.applied);
        answer.setCalled = true;
        answer.setResult = transform_->SetInputStreamState(input, answer.type.Get(), answer.state, DWORD(answer.applied));
    }
    // Booked before afterAnswer runs, so a waiter can wake before that callback has finished.
    Book(answer, tookIt);
    if (options_.afterAnswer) options_.afterAnswer(answer, begin, std::chrono::steady_clock::now());
    return answer;
}

void InputAnswerer::Book(const InputChangeAnswer& answer, bool sourceTookIt) {
    {
        AutoLock guard(lock_);
        InputBooks& b = books_[answer.input];
        ++b.answered;
        ++moves_;
        b.lastState = answer.state;
        b.lastFailed = FAILED(answer.Result()) || FAILED(answer.applied);
        if (sourceTookIt) b.applied = answer.state;
        if (options_.keepAnswers) answers_.push_back(answer);
    }
    changed_.NotifyAll();
}

InputChangeAnswer InputAnswerer::AnswerNow(DWORD input, HRESULT status) {
    // Going through Refuse keeps the source untouched even for S_OK. A held ask stays in held_, so
    // Release would answer it again.
    return Once(input, AnswerPolicy::Refuse(status));
}

InputChangeAnswer InputAnswerer::Invent(DWORD input, IMFMediaType* type, DeviceStreamState state, HRESULT status) {
    const auto begin = std::chrono::steady_clock::now();
    InputChangeAnswer answer;
    answer.input = input;
    answer.unasked = true;
    answer.preferredResult = S_OK;
    answer.state = state;
    answer.type = type;
    answer.applied = status;
    answer.setCalled = true;
    answer.setResult = transform_->SetInputStreamState(input, type, state, DWORD(status));
    // Counts as an answer and sets lastState, so it can settle a wait, but leaves the source's
    // applied state alone.
    Book(answer, false);
    if (options_.afterAnswer) options_.afterAnswer(answer, begin, std::chrono::steady_clock::now());
    return answer;
}

void InputAnswerer::Close() {
    {
        AutoLock guard(lock_);
        closed_ = true;
        held_.clear();
        onAsk_.clear();
        for (auto& [id, b] : books_) b.held = 0;
    }
    changed_.NotifyAll();
}

InputBooks InputAnswerer::Books(DWORD input) const {
    AutoLock guard(lock_);
    auto it = books_.find(input);
    return it == books_.end() ? InputBooks{} : it->second;
}

std::map<DWORD, uint64_t> InputAnswerer::AnswerCounts(const std::vector<DWORD>& inputs) const {
    AutoLock guard(lock_);
    std::map<DWORD, uint64_t> counts;
    for (DWORD input : inputs) {
        auto it = books_.find(input);
        // An input not seen yet counts as 0, so its first answer is already an advance. Take the
        // counts before sending the message, or a quick answer is missed.
        counts[input] = it == books_.end() ? 0 : it->second.answered;
    }
    return counts;
}

bool InputAnswerer::WaitSteps(const std::map<DWORD, uint64_t>& before, DeviceStreamState want, DWORD ms,
                              std::vector<DWORD>* late) {
    // The condition runs again on each wake, so late is left out here; otherwise an input would be
    // listed repeatedly.
    const bool settled = WaitFor([&](const std::map<DWORD, InputBooks>& books) { return StepsSettled(books, before, want); }, ms);
    if (!settled && late) {
        AutoLock guard(lock_);
        // The lock was free in between, so an answer arriving just then can leave the list empty
        // although the result is false.
        StepsSettled(books_, before, want, late);
    }
    return settled;
}

std::vector<InputChangeAnswer> InputAnswerer::Answers() const {
    AutoLock guard(lock_);
    return answers_;
}

bool InputAnswerer::WaitAsked(DWORD input, uint64_t count, DWORD ms) {
    return WaitFor([&](const std::map<DWORD, InputBooks>& books) {
        auto it = books.find(input);
        return it != books.end() && it->second.asked >= count;
    }, ms);
}

bool InputAnswerer::WaitFor(const Condition& done, DWORD ms, bool stall) {
    AutoLock guard(lock_);
    ULONGLONG deadline = DeadlineIn(ms);
    uint64_t seen = moves_;
    while (!done(books_)) {
        // Tested after the condition, so a wait whose condition already holds succeeds even once
        // closed.
        if (closed_) return false;
        if (!changed_.WaitBefore(lock_, deadline)) return false;
        // Only a new ask or answer extends the time, not a bare wake-up. With ms = 2000, an ask at
        // 1500 moves the deadline to about 3500.
        if (stall && moves_ != seen) {
            seen = moves_;
            deadline = DeadlineIn(ms);
        }
    }
    return true;
}

}  // namespace host::model
