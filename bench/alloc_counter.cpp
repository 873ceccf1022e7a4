/*
 * Replaces the heap entry points and charges each call to the loaded object its caller lies in. An
 * allocating function here takes its own return address, Count turns that into a load base and
 * raises one slot of the AllocCounts owned by the thread's open CountScope, and the request goes
 * on to a __libc_ function. With no scope open the thread pointer is null and nothing is looked
 * up. The module and platform bases must be set before a scope opens, or their allocations land in
 * Other.
 */
#include "alloc_counter.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <new>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace bench {
namespace {

constexpr int kMaxModules = 4;
std::atomic<const void*> g_moduleBases[kMaxModules];
std::atomic<const void*> g_platformBase{nullptr};

thread_local AllocCounts* t_counts = nullptr;
thread_local bool t_inCount = false;  // dladdr may allocate: do not count our own look-ups

const void* BaseOf(const void* address) {
    Dl_info info{};
    if (!dladdr(address, &info)) return nullptr;
    return info.dli_fbase;
}

inline void Count(const void* caller) noexcept {
    AllocCounts* counts = t_counts;
    if (!counts || t_inCount) return;
    // If dladdr allocates, it comes back into Count through malloc; the flag makes that inner call
    // return at once, which also prevents endless recursion.
    t_inCount = true;
    const void* base = BaseOf(caller);
    AllocOwner owner = AllocOwner::Other;
    // Unused slots hold null, so a caller found in no object must skip the comparisons or it would
    // match an empty slot and count as Module.
    if (base) {
        if (base == g_platformBase.load(std::memory_order_relaxed)) owner = AllocOwner::Platform;
        for (const auto& m : g_moduleBases)
            if (base == m.load(std::memory_order_relaxed)) owner = AllocOwner::Module;
    }
    ++counts->byOwner[static_cast<unsigned>(owner)];
    t_inCount = false;
}

void* AllocOrNull(size_t size, const void* caller) noexcept {
    Count(caller);
    // Goes to __libc_malloc and not malloc, which would count the request twice. Size 0 becomes 1
    // because operator new must return a non-null pointer on success.
    return __libc_malloc(size ? size : 1);
}

void* AllocOrThrow(size_t size, const void* caller) {
    void* p = AllocOrNull(size, caller);
    if (!p) throw std::bad_alloc();
    return p;
}

void* AlignedOrNull(size_t size, std::align_val_t align, const void* caller) noexcept {
    Count(caller);
    return __libc_memalign(static_cast<size_t>(align), size ? size : 1);
}

}  // namespace

void SetModuleAddress(const void* address) {
    for (auto& m : g_moduleBases) m.store(nullptr);
    AddModuleAddress(address);
}

void AddModuleAddress(const void* address) {
    const void* base = BaseOf(address);
    for (auto& m : g_moduleBases) {
        const void* expected = nullptr;
        // Stops at a slot that already has this base or at the first empty one it can claim, so a
        // repeated module takes one slot. With all four taken by other modules the address is not
        // recorded.
        if (m.load() == base || m.compare_exchange_strong(expected, base)) return;
    }
}

void SetPlatformAddress(const void* address) { g_platformBase.store(BaseOf(address)); }

CountScope::CountScope() noexcept { t_counts = &counts_; }
CountScope::~CountScope() { t_counts = nullptr; }

}  // namespace bench

// Must be expanded in the replaced function itself: in a shared helper, level 0 could be an
// address in this file and not the real caller's.
#define BENCH_CALLER() __builtin_return_address(0)

void* operator new(size_t size) { return bench::AllocOrThrow(size, BENCH_CALLER()); }
void* operator new[](size_t size) { return bench::AllocOrThrow(size, BENCH_CALLER()); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return bench::AllocOrNull(size, BENCH_CALLER()); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return bench::AllocOrNull(size, BENCH_CALLER()); }
void* operator new(size_t size, std::align_val_t align) {
    void* p = bench::AlignedOrNull(size, align, BENCH_CALLER());
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t size, std::align_val_t align) {
    void* p = bench::AlignedOrNull(size, align, BENCH_CALLER());
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new(size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return bench::AlignedOrNull(size, align, BENCH_CALLER());
}
void* operator new[](size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return bench::AlignedOrNull(size, align, BENCH_CALLER());
}

// glibc's free also accepts memory from memalign, so the aligned and plain forms share it. Frees
// are not counted.
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t) noexcept { __libc_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { __libc_free(p); }

// C allocations too, so that code calling malloc directly is not missed.
extern "C" {
void* malloc(size_t size) {
    bench::Count(BENCH_CALLER());
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    bench::Count(BENCH_CALLER());
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
    bench::Count(BENCH_CALLER());
    return __libc_realloc(p, size);
}
void free(void* p) { __libc_free(p); }
}
