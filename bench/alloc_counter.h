// A counting allocator for the benchmark executable. It replaces the global operator new/delete
// (and malloc/calloc/realloc, which it forwards to glibc) and, while a CountScope is open on the
// calling thread, counts each allocation made on that thread by the code that called it: the
// immediate caller's return address is looked up in the loaded objects, so an allocation made by
// the module's own code is told apart from one made inside the platform library.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

enum class AllocOwner : unsigned { Module, Platform, Other, Count };

struct AllocCounts {
    uint64_t byOwner[static_cast<unsigned>(AllocOwner::Count)] = {};
    uint64_t Total() const noexcept {
        uint64_t t = 0;
        for (uint64_t v : byOwner) t += v;
        return t;
    }
    uint64_t Of(AllocOwner o) const noexcept { return byOwner[static_cast<unsigned>(o)]; }
};

// Tells the counter which loaded objects are "the module" and "the platform": any address inside
// the object that contains the given address.
void SetModuleAddress(const void* anyAddressInModule);
void AddModuleAddress(const void* anyAddressInModule);
void SetPlatformAddress(const void* anyAddressInPlatform);

// Counts the calling thread's allocations for its lifetime (not nestable).
class CountScope {
public:
    CountScope() noexcept;
    ~CountScope();
    CountScope(const CountScope&) = delete;
    CountScope& operator=(const CountScope&) = delete;
    const AllocCounts& Counts() const noexcept { return counts_; }

private:
    AllocCounts counts_;
};

}  // namespace bench
