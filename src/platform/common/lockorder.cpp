// Run-time check of the system's lock order (debug builds): a thread may only acquire a ranked
// lock whose rank is above every ranked lock it already holds; re-entering a held lock is fine.
#include "platform/platform.h"

#if defined(DMFT_LOCK_ORDER_CHECKS)

#include <cstdio>
#include <cstdlib>

namespace platform::lockorder {

namespace {
// One entry per lock the thread holds, in order of first acquisition; depth counts re-entries. The
// table is thread-local and so needs no lock of its own.
struct Held {
    const void* lock;
    LockRank rank;
    unsigned depth;
};
constexpr size_t kMaxHeld = 64;
thread_local Held t_held[kMaxHeld];
thread_local size_t t_count = 0;

[[noreturn]] void Violation(const char* what, int acquiring, int held) {
    std::fprintf(stderr, "lock order violation: %s (acquiring rank %d while holding rank %d)\n", what, acquiring,
                 held);
    std::fflush(stderr);
    std::abort();
}
}  // namespace

void OnAcquire(const void* lock, LockRank rank) noexcept {
    // Re-entry returns before the rank test, which a held lock would fail against its own rank.
    for (size_t i = t_count; i-- > 0;) {
        if (t_held[i].lock == lock) {
            ++t_held[i].depth;
            return;
        }
    }
    if (rank != LockRank::Unranked) {
        // Tests every held lock, not just the latest: with ranks 1 and 3 held, rank 2 fails
        // against 3, and so does a second lock of rank 3.
        for (size_t i = 0; i < t_count; ++i) {
            if (t_held[i].rank != LockRank::Unranked && !(rank > t_held[i].rank))
                Violation("rank not above a held lock", static_cast<int>(rank), static_cast<int>(t_held[i].rank));
        }
    }
    if (t_count == kMaxHeld) Violation("too many locks held", static_cast<int>(rank), static_cast<int>(kMaxHeld));
    // Unranked locks are recorded too, so that HeldDepth and ExpectHeld can see them.
    t_held[t_count++] = Held{lock, rank, 1};
}

void OnRelease(const void* lock) noexcept {
    for (size_t i = t_count; i-- > 0;) {
        if (t_held[i].lock != lock) continue;
        if (--t_held[i].depth == 0) {
            // Locks may be released in any order. Closing the gap keeps the others in sequence:
            // releasing B from A, B, C leaves A, C.
            for (size_t k = i + 1; k < t_count; ++k) t_held[k - 1] = t_held[k];
            --t_count;
        }
        return;
    }
}

unsigned HeldDepth(const void* lock) noexcept {
    for (size_t i = t_count; i-- > 0;) {
        if (t_held[i].lock == lock) return t_held[i].depth;
    }
    return 0;
}

void ExpectHeld(const void* lock, unsigned depth, const char* what) noexcept {
    const unsigned held = HeldDepth(lock);
    // Depth 0 accepts any hold; another value must match exactly, so depth 1 fails for a lock
    // entered twice.
    if (depth == 0 ? held > 0 : held == depth) return;
    std::fprintf(stderr, "lock check failed: %s (held %u times)\n", what, held);
    std::fflush(stderr);
    std::abort();
}

}  // namespace platform::lockorder

#endif
