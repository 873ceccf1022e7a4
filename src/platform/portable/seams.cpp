// Test seams: the fault injector, the live-object counters and the debugger stand-in.
#include "internal.h"

#include <functional>
#include <mutex>
#include <vector>

namespace plat {
// Indexed by the ObjectKind value; ObjectKind::Count only gives the size.
std::atomic<long> g_live[static_cast<unsigned>(ObjectKind::Count)];
std::atomic<long> g_liveKernelEvents;
}  // namespace plat

namespace {
using platform::faults::Site;

// The count and both flags are atomic so that Check can return without the lock while nothing is
// armed. Once it sees a flag set, it tests it again under the lock before using the other fields.
struct FaultState {
    std::atomic<uint64_t> counted{0};  // fallible calls since the last reset
    std::atomic<bool> armed{false};
    std::mutex lock;  // guards the fields below and serialises arming against injection
    uint64_t armBase = 0;
    uint64_t nth = 0;
    bool persistent = false;
    bool firedOnce = false;
    HRESULT hr = E_OUTOFMEMORY;
    uint64_t injected = 0;
    std::optional<Site> firstSite;
    // The call hook: runs once, on the thread that makes the hookAt-th counted call.
    std::atomic<bool> hookArmed{false};
    uint64_t hookAt = 0;
    std::function<void()> hook;
};

FaultState& Faults() {
    static FaultState* state = new FaultState;  // outlives every static destructor that may still call in
    return *state;
}

// A depth rather than a flag, so that ScopedFaultSuspend objects can nest.
__attribute__((tls_model("initial-exec"))) thread_local int t_suspend = 0;

std::atomic<bool> g_debuggerPresent{false};
std::mutex g_debugLock;  // guards g_debugOutput
std::vector<std::wstring>* g_debugOutput = new std::vector<std::wstring>;
}  // namespace

namespace platform::faults {
// Numbers the call, runs a hook that is due, then returns S_OK or the armed failure. Calls on a
// suspended thread are not counted, so they neither shift a fault's position nor trigger the hook.
HRESULT Check(Site site) noexcept {
    if (t_suspend > 0) return S_OK;
    FaultState& f = Faults();
    const uint64_t index = f.counted.fetch_add(1, std::memory_order_relaxed) + 1;
    if (f.hookArmed.load(std::memory_order_acquire)) {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> guard(f.lock);
            if (f.hookArmed.load(std::memory_order_relaxed) && index == f.hookAt) {
                // Moved out under the lock so that it runs once; the slot is reset because a
                // moved-from std::function has unspecified content.
                hook = std::move(f.hook);
                f.hook = nullptr;
                f.hookArmed.store(false, std::memory_order_release);
            }
        }
        // Outside the lock: the hook may make platform calls of its own.
        if (hook) hook();
    }
    if (!f.armed.load(std::memory_order_acquire)) return S_OK;
    std::lock_guard<std::mutex> guard(f.lock);
    // A call may take its number before the fault is armed and get here afterwards. It must not
    // fail, and its index would make the unsigned subtraction below wrap.
    if (!f.armed.load(std::memory_order_relaxed) || index <= f.armBase) return S_OK;
    const uint64_t position = index - f.armBase;
    // With armBase 10 and nth 3, call 13 has position 3 and fails; a persistent fault also fails
    // call 14 and those after it.
    const bool fire = f.persistent ? position >= f.nth : (position == f.nth && !f.firedOnce);
    if (!fire) return S_OK;
    if (!f.persistent) {
        f.firedOnce = true;
        f.armed.store(false, std::memory_order_release);
    }
    ++f.injected;
    if (!f.firstSite) f.firstSite = site;
    return f.hr;
}
}  // namespace platform::faults

namespace platform::testing {

// Counts from the calls made so far and clears the previous fault's results. nth is 1-based, with
// 0 taken as 1.
void ArmFault(uint64_t nth, bool persistent, HRESULT hr) {
    FaultState& f = Faults();
    std::lock_guard<std::mutex> guard(f.lock);
    f.armBase = f.counted.load(std::memory_order_relaxed);
    f.nth = nth == 0 ? 1 : nth;
    f.persistent = persistent;
    f.firedOnce = false;
    f.hr = hr;
    f.injected = 0;
    f.firstSite.reset();
    f.armed.store(true, std::memory_order_release);
}

void SetCallHook(uint64_t nth, std::function<void()> hook) {
    FaultState& f = Faults();
    std::lock_guard<std::mutex> guard(f.lock);
    // An absolute call number: with 10 calls counted and nth 3, the hook is due on call 13.
    f.hookAt = f.counted.load(std::memory_order_relaxed) + (nth == 0 ? 1 : nth);
    f.hook = std::move(hook);
    // An empty function clears the hook.
    f.hookArmed.store(f.hook != nullptr, std::memory_order_release);
}

// Keeps the injected count and first site readable until the next ArmFault.
void DisarmFault() {
    FaultState& f = Faults();
    std::lock_guard<std::mutex> guard(f.lock);
    f.armed.store(false, std::memory_order_release);
}

uint64_t FallibleCallCount() { return Faults().counted.load(std::memory_order_relaxed); }

void ResetFallibleCallCount() {
    FaultState& f = Faults();
    std::lock_guard<std::mutex> guard(f.lock);
    // An armed fault keeps its position relative to the calls counted so far.
    const uint64_t before = f.counted.exchange(0, std::memory_order_relaxed);
    f.armBase = f.armBase > before ? f.armBase - before : 0;
    // A hook due on call 15 when 12 are counted moves to call 3. One already passed gets 0, which
    // matches no call because indexes start at 1.
    f.hookAt = f.hookAt > before ? f.hookAt - before : 0;
}

uint64_t InjectedFailureCount() {
    FaultState& f = Faults();
    std::lock_guard<std::mutex> guard(f.lock);
    return f.injected;
}

std::optional<faults::Site> FirstInjectedSite() {
    FaultState& f = Faults();
    std::lock_guard<std::mutex> guard(f.lock);
    return f.firstSite;
}

ScopedFaultSuspend::ScopedFaultSuspend() { ++t_suspend; }
ScopedFaultSuspend::~ScopedFaultSuspend() { --t_suspend; }

long LiveObjects(ObjectKind kind) {
    return kind < ObjectKind::Count ? plat::g_live[static_cast<unsigned>(kind)].load() : 0;
}

// Reads the counters one by one, so the sum is not a snapshot while other threads change them.
// Kernel events are counted separately.
long LiveObjectsTotal() {
    long total = 0;
    for (const auto& c : plat::g_live) total += c.load();
    return total;
}

long LiveKernelEvents() { return plat::g_liveKernelEvents.load(); }

void SetDebuggerPresent(bool present) { g_debuggerPresent.store(present); }

std::vector<std::wstring> TakeDebugOutput() {
    std::lock_guard<std::mutex> guard(g_debugLock);
    std::vector<std::wstring> out;
    // Leaves the stored list empty, so each line is handed out once.
    out.swap(*g_debugOutput);
    return out;
}

}  // namespace platform::testing

extern "C" {
BOOL IsDebuggerPresent() { return g_debuggerPresent.load() ? TRUE : FALSE; }

void OutputDebugStringW(LPCWSTR text) {
    std::lock_guard<std::mutex> guard(g_debugLock);
    // Constructing a std::wstring from null is undefined, so null is recorded as an empty line.
    g_debugOutput->emplace_back(text ? text : L"");
}
}
