// Kernel pieces of the stand-in: critical sections, events, last error, threads, modules, messages.
#include "internal.h"
#include "sched.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/futex.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace {
// Initial-exec: the platform library is loaded with the process, so these cost one %fs-relative
// load instead of a __tls_get_addr call (critical sections read the thread identifier).
__attribute__((tls_model("initial-exec"))) thread_local DWORD t_lastError = 0;
__attribute__((tls_model("initial-exec"))) thread_local DWORD t_threadId = 0;

// ---- Critical sections ----------------------------------------------------------------------
// Re-entrant, as on the platform: the owner's thread identifier and a recursion count in the
// struct, and behind impl a lock word (0 free, 1 held, 2 held with sleepers). Uncontended, Enter
// and Leave are one atomic operation each; a contended Enter spins for a while before it sleeps
// on a futex, as the platform's critical sections do, since the locks it guards are held briefly.
constexpr int kSpinCount = 200;

inline DWORD SelfId() {
    if (t_threadId == 0) t_threadId = static_cast<DWORD>(::syscall(SYS_gettid));
    return t_threadId;
}

std::atomic<uint32_t>* Word(LPCRITICAL_SECTION cs) { return static_cast<std::atomic<uint32_t>*>(cs->impl); }

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void FutexWait(std::atomic<uint32_t>* word, uint32_t value) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}
void FutexWake(std::atomic<uint32_t>* word) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void AcquireWord(std::atomic<uint32_t>* word) {
    uint32_t expected = 0;
    if (word->compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
    for (int i = 0; i < kSpinCount; ++i) {
        CpuRelax();
        if (word->load(std::memory_order_relaxed) != 0) continue;
        expected = 0;
        if (word->compare_exchange_weak(expected, 1, std::memory_order_acquire)) return;
    }
    uint32_t c = word->exchange(2, std::memory_order_acquire);
    while (c != 0) {
        FutexWait(word, 2);
        c = word->exchange(2, std::memory_order_acquire);
    }
}

// ---- Events ---------------------------------------------------------------------------------
struct KernelEvent {
    explicit KernelEvent(bool manual, bool initial) : manualReset(manual), signaled(initial) {
        plat::g_liveKernelEvents.fetch_add(1, std::memory_order_relaxed);
    }
    ~KernelEvent() { plat::g_liveKernelEvents.fetch_sub(1, std::memory_order_relaxed); }
    std::mutex lock;  // guards signaled, waiters and releases
    std::condition_variable changed;
    const bool manualReset;
    bool signaled;
    // Auto-reset: as on the platform, each SetEvent that finds a thread waiting releases exactly
    // one of them (handed over as a release, so that no other waiter can take it twice); only
    // a SetEvent that finds nobody waiting leaves the event set.
    int waiters = 0;
    int releases = 0;
};

struct HandleTable {
    std::mutex lock;  // guards events and next
    std::unordered_map<HANDLE, std::shared_ptr<KernelEvent>> events;
    uintptr_t next = 0x1000;
};

HandleTable& Handles() {
    static HandleTable* table = new HandleTable;  // handles may be closed during static destruction
    return *table;
}

std::shared_ptr<KernelEvent> FindEvent(HANDLE h) {
    HandleTable& t = Handles();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.events.find(h);
    return it == t.events.end() ? nullptr : it->second;
}

#if defined(DMFT_EXPLORE)
// A wait of a controlled thread: the same results, with the scheduler deciding when it ends and
// whether a finite wait times out. The event's state is read only while no other controlled
// thread runs.
DWORD ControlledWait(HANDLE h, KernelEvent& e, DWORD milliseconds) {
    using plat::sched::PointKind;
    KernelEvent* ev = &e;
    {
        std::lock_guard<std::mutex> guard(e.lock);
        ++e.waiters;  // for manual-reset events only KernelEventWaiters reads it
    }
    if (e.manualReset) {
        auto ready = [ev] { return ev->signaled; };
        bool woken = true;
        if (milliseconds == INFINITE) {
            plat::sched::WaitUntil(PointKind::EventWait, h, ready);
        } else if (milliseconds == 0) {
            plat::sched::At(PointKind::EventWait, h);
            woken = ready();
        } else {
            woken = plat::sched::WaitUntilOrTimeOut(PointKind::EventWait, h, ready);
        }
        std::lock_guard<std::mutex> guard(e.lock);
        --e.waiters;
        return woken ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }
    auto ready = [ev] { return ev->releases > 0 || ev->signaled; };
    if (milliseconds == INFINITE) {
        plat::sched::WaitUntil(PointKind::EventWait, h, ready);
    } else if (milliseconds == 0) {
        plat::sched::At(PointKind::EventWait, h);
    } else {
        plat::sched::WaitUntilOrTimeOut(PointKind::EventWait, h, ready);
    }
    std::lock_guard<std::mutex> guard(e.lock);
    --e.waiters;
    if (e.releases > 0) {
        --e.releases;
        return WAIT_OBJECT_0;
    }
    if (e.signaled) {
        e.signaled = false;
        return WAIT_OBJECT_0;
    }
    return WAIT_TIMEOUT;
}
#endif

// ---- System message texts -------------------------------------------------------------------
struct MessageText {
    HRESULT hr;
    const wchar_t* text;
};
// The texts the platform's FormatMessageW gives for the codes the module meets. Media Foundation
// codes have no system text (they live in the Media Foundation message table).
constexpr MessageText kMessages[] = {
    {S_OK, L"The operation completed successfully."},
    {(HRESULT)0x80070002L, L"The system cannot find the file specified."},
    {E_ACCESSDENIED, L"Access is denied."},
    {E_HANDLE, L"The handle is invalid."},
    {(HRESULT)0x80070008L, L"Not enough memory resources are available to process this command."},
    {E_OUTOFMEMORY, L"Not enough memory resources are available to complete this operation."},
    {E_INVALIDARG, L"The parameter is incorrect."},
    {(HRESULT)0x8007007AL, L"The data area passed to a system call is too small."},
    {(HRESULT)0x8007007EL, L"The specified module could not be found."},
    {(HRESULT)0x800700EAL, L"More data is available."},
    {(HRESULT)0x80070103L, L"No more data is available."},
    {(HRESULT)0x80070492L, L"Element not found."},
    {E_UNEXPECTED, L"Catastrophic failure"},
    {E_NOTIMPL, L"Not implemented"},
    {E_NOINTERFACE, L"No such interface supported"},
    {E_POINTER, L"Invalid pointer"},
    {E_ABORT, L"Operation aborted"},
    {E_FAIL, L"Unspecified error"},
    {CLASS_E_NOAGGREGATION, L"Class does not support aggregation (or class object is remote)"},
    {CLASS_E_CLASSNOTAVAILABLE, L"ClassFactory cannot supply requested class"},
    {REGDB_E_CLASSNOTREG, L"Class not registered"},
};
}  // namespace

namespace platform::testing {
long KernelEventWaiters(HANDLE h) {
    auto e = FindEvent(h);
    if (!e) return 0;
    std::lock_guard<std::mutex> guard(e->lock);
    return e->waiters;
}
}  // namespace platform::testing

extern "C" {

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    cs->impl = new std::atomic<uint32_t>(0);
    cs->recursionCount = 0;
    cs->owningThread = 0;
}

BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD, DWORD) {
    InitializeCriticalSection(cs);
    return TRUE;
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    delete Word(cs);
    cs->impl = nullptr;
}

// owningThread is written by the owner only and read by others only to compare it with their own
// identifier, which it can never equal unless they own the section.
void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    const DWORD self = SelfId();
    auto* owner = reinterpret_cast<std::atomic<DWORD>*>(&cs->owningThread);
    if (owner->load(std::memory_order_relaxed) == self) {
        ++cs->recursionCount;
        return;
    }
#if defined(DMFT_EXPLORE)
    if (plat::sched::Controlled()) {
        plat::sched::WaitUntil(plat::sched::PointKind::CsEnter, cs,
                               [cs] { return Word(cs)->load(std::memory_order_relaxed) == 0; });
    }
#endif
    AcquireWord(Word(cs));
    owner->store(self, std::memory_order_relaxed);
    cs->recursionCount = 1;
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    const DWORD self = SelfId();
    auto* owner = reinterpret_cast<std::atomic<DWORD>*>(&cs->owningThread);
    if (owner->load(std::memory_order_relaxed) == self) {
        ++cs->recursionCount;
        return TRUE;
    }
    PLAT_SCHED_AT(CsEnter, cs);
    uint32_t expected = 0;
    if (!Word(cs)->compare_exchange_strong(expected, 1, std::memory_order_acquire)) return FALSE;
    owner->store(self, std::memory_order_relaxed);
    cs->recursionCount = 1;
    return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    if (--cs->recursionCount > 0) return;
    reinterpret_cast<std::atomic<DWORD>*>(&cs->owningThread)->store(0, std::memory_order_relaxed);
    if (Word(cs)->exchange(0, std::memory_order_release) == 2) FutexWake(Word(cs));
    PLAT_SCHED_AT(CsLeave, cs);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR) {
    const HRESULT fault = platform::faults::Check(platform::faults::Site::KernelObject);
    if (FAILED(fault)) {
        SetLastError((fault & 0x1FFF0000) == (FACILITY_WIN32 << 16) ? HRESULT_CODE(fault) : ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto event = std::make_shared<KernelEvent>(manualReset != FALSE, initialState != FALSE);
    HandleTable& t = Handles();
    std::lock_guard<std::mutex> guard(t.lock);
    t.next += 4;  // handle values are never reused, so a stale handle stays invalid
    HANDLE h = reinterpret_cast<HANDLE>(t.next);
    t.events.emplace(h, std::move(event));
    return h;
}

BOOL SetEvent(HANDLE h) {
    PLAT_SCHED_AT(EventSet, h);
    auto e = FindEvent(h);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> guard(e->lock);
        if (e->manualReset) {
            e->signaled = true;
        } else if (e->waiters > e->releases) {
            ++e->releases;
        } else {
            e->signaled = true;
            return TRUE;
        }
    }
    e->changed.notify_all();
    return TRUE;
}

BOOL ResetEvent(HANDLE h) {
    PLAT_SCHED_AT(EventReset, h);
    auto e = FindEvent(h);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(e->lock);
    e->signaled = false;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) {
    auto e = FindEvent(h);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
#if defined(DMFT_EXPLORE)
    if (plat::sched::Controlled()) return ControlledWait(h, *e, milliseconds);
#endif
    std::unique_lock<std::mutex> guard(e->lock);
    if (e->manualReset) {
        auto ready = [&] { return e->signaled; };
        // Counted for KernelEventWaiters only: SetEvent reads waiters for auto-reset events.
        ++e->waiters;
        bool woken = true;
        if (milliseconds == INFINITE) {
            e->changed.wait(guard, ready);
        } else {
            woken = e->changed.wait_for(guard, std::chrono::milliseconds(milliseconds), ready);
        }
        --e->waiters;
        return woken ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }
    if (e->signaled) {
        e->signaled = false;
        return WAIT_OBJECT_0;
    }
    ++e->waiters;
    auto released = [&] { return e->releases > 0; };
    bool woken = true;
    if (milliseconds == INFINITE) {
        e->changed.wait(guard, released);
    } else {
        woken = e->changed.wait_for(guard, std::chrono::milliseconds(milliseconds), released);
    }
    --e->waiters;
    if (!woken) return WAIT_TIMEOUT;
    --e->releases;
    return WAIT_OBJECT_0;
}

BOOL CloseHandle(HANDLE h) {
    std::shared_ptr<KernelEvent> closing;  // destroyed after the table lock is left
    HandleTable& t = Handles();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.events.find(h);
    if (it == t.events.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    closing = std::move(it->second);
    t.events.erase(it);
    return TRUE;
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

DWORD GetCurrentThreadId() {
    if (t_threadId == 0) t_threadId = static_cast<DWORD>(::syscall(SYS_gettid));
    return t_threadId;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

void Sleep(DWORD milliseconds) {
#if defined(DMFT_EXPLORE)
    // Time does not pass in a controlled run; another thread may go first.
    if (plat::sched::Controlled()) return plat::sched::At(plat::sched::PointKind::Sleep, nullptr);
#endif
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

ULONGLONG GetTickCount64() {
    return static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    std::string path;
    if (!module) {
        char buf[4096];
        const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        path.assign(buf, static_cast<size_t>(n));
    } else {
        Dl_info info{};
        if (!::dladdr(reinterpret_cast<void*>(module), &info) || info.dli_fbase != static_cast<void*>(module) ||
            !info.dli_fname) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        path = info.dli_fname;
    }
    if (!fileName || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const std::wstring wide = plat::FromUtf8(path.data(), path.size());
    if (wide.size() >= size) {
        // As the platform does: the truncated name, terminated, the full size and the error.
        std::wmemcpy(fileName, wide.data(), size - 1);
        fileName[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::wmemcpy(fileName, wide.data(), wide.size());
    fileName[wide.size()] = 0;
    return static_cast<DWORD>(wide.size());
}

BOOL DisableThreadLibraryCalls(HMODULE module) {
    if (!module) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

DWORD FormatMessageW(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPWSTR buffer, DWORD size, void*) {
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Win32 error codes and their HRESULT form have the same text.
    const HRESULT hr = messageId <= 0xFFFF ? HRESULT_FROM_WIN32(messageId) : static_cast<HRESULT>(messageId);
    for (const MessageText& m : kMessages) {
        if (m.hr != hr) continue;
        std::wstring text = m.text;
        // Without a width limit the platform ends each message with a line break.
        if (!(flags & FORMAT_MESSAGE_MAX_WIDTH_MASK)) text += L"\r\n";
        if (text.size() >= size) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::wmemcpy(buffer, text.c_str(), text.size() + 1);
        return static_cast<DWORD>(text.size());
    }
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
}

void PlatformFailFast(unsigned int code) {
    std::fprintf(stderr, "fail-fast: code %u\n", code);
    std::fflush(stderr);
    std::abort();
}

}  // extern "C"
