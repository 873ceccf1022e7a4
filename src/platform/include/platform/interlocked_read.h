// Reads of values that only interlocked operations write.
#pragma once

// A plain load with acquire ordering: it sees every write the last interlocked writer made before
// its write, as an interlocked compare-exchange used as a read would, without a locked
// read-modify-write on the value's cache line.
inline LONG LoadAcquire(LONG const volatile* value) noexcept {
#if defined(DMFT_EXPLORE)
    PlatformSchedInterlocked(value);  // a scheduling point of the controlled build
#endif
    return __atomic_load_n(value, __ATOMIC_ACQUIRE);
}
