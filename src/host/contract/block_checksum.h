// The block checksum of the content check, in the widest vector code the CPU runs: the baseline
// every x86-64 has, AVX2, or AVX-512 with its dot-product instructions (VNNI), chosen once at run
// time, so one build runs anywhere and reads frames about as fast as the memory gives them. Every
// path gives the same sums.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "host/contract/content.h"

namespace host {

inline constexpr size_t kBlockElements = SampleContent::kBlockBytes / 2;

// Each 16-bit element of a block has a factor of its own, odd, below 2^15, all of them different
// (the element's index times an odd number is a different number below 2^14 for each). Aligned
// for the vector loads.
alignas(64) inline constexpr std::array<int16_t, kBlockElements> kBlockFactors = [] {
    std::array<int16_t, kBlockElements> f{};
    for (uint32_t i = 0; i < kBlockElements; ++i) f[i] = int16_t((((i * 0x9e37u) & 0x3fffu) << 1) | 1u);
    return f;
}();

enum class ChecksumPath { Baseline, Avx2, Avx512 };  // from the narrowest

// The paths this CPU runs, the baseline first; and the widest of them, which BlockChecksum uses.
std::vector<ChecksumPath> ChecksumPaths();
ChecksumPath WidestChecksumPath();
const char* ChecksumPathName(ChecksumPath path);

// The checksums of one block of at most kBlockBytes on the given path (one the CPU lacks runs
// the baseline).
SampleContent::Block BlockChecksum(ChecksumPath path, const BYTE* bytes, size_t length);

}  // namespace host
