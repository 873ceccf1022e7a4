// The block checksum of the content check, in the widest vector code the CPU runs: the baseline
// every x86-64 has, AVX2 or AVX-512, chosen once at run time, so one build runs anywhere and reads frames
// about as fast as the memory gives them. Every path gives the same sums.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "host/contract/content.h"

namespace host {

inline constexpr size_t kBlockWords = SampleContent::kBlockBytes / 4;

// Each 32-bit word of a block has an odd factor of its own, all of them different.
inline constexpr std::array<uint32_t, kBlockWords> kBlockFactors = [] {
    std::array<uint32_t, kBlockWords> f{};
    for (uint32_t j = 0; j < kBlockWords; ++j) f[j] = ((j * 0x9e3779b1u) & 0x7fffffffu) * 2 + 1;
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
