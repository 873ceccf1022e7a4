#include "host/contract/block_checksum.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define DMFT_HOST_CHECKSUM_AVX2 1
#endif

namespace host {

namespace {

using Block = SampleContent::Block;

// The last word of a block may be short: its missing bytes count as zero.
uint32_t Word(const BYTE* p, size_t available) {
    uint32_t w = 0;
    std::memcpy(&w, p, std::min<size_t>(4, available));
    return w;
}

// The words from `from` on, one at a time, and the short last one.
inline Block Tail(const BYTE* bytes, size_t length, size_t from, Block b) {
    const size_t words = std::min(kBlockWords, length / 4);
    for (size_t j = from; j < words; ++j) {
        uint32_t w;
        std::memcpy(&w, bytes + 4 * j, 4);
        b.weighted += uint64_t(w) * kBlockFactors[j];
        b.sum += w;
    }
    if (words < kBlockWords && words * 4 < length) {
        const uint32_t w = Word(bytes + 4 * words, length - 4 * words);
        b.weighted += uint64_t(w) * kBlockFactors[words];
        b.sum += w;
    }
    return b;
}

// The caller's range is checked once (TakeContent reads no further than the buffer's maximum);
// checks on every word would stop the loop's vectorisation and make the sanitizer runs, which
// read every frame twice, many times slower.
#define DMFT_NO_SANITIZE __attribute__((no_sanitize("address", "thread", "undefined")))

// A plain loop, which the compiler turns into the vector code every x86-64 runs.
DMFT_NO_SANITIZE Block Baseline(const BYTE* bytes, size_t length) {
    uint64_t weighted = 0, sum = 0;
    const size_t words = std::min(kBlockWords, length / 4);
    const uint32_t* factors = kBlockFactors.data();
    for (size_t j = 0; j < words; ++j) {
        uint32_t w;
        std::memcpy(&w, bytes + 4 * j, 4);
        weighted += uint64_t(w) * factors[j];
        sum += w;
    }
    return Tail(bytes, length, words, {weighted, sum});
}

#ifdef DMFT_HOST_CHECKSUM_AVX2
// The factors of the even and of the odd words, each in the low half of a 64-bit lane, as the
// vector multiplication of 32-bit halves takes them.
struct LaneFactors {
    alignas(64) uint64_t even[kBlockWords / 2];
    alignas(64) uint64_t odd[kBlockWords / 2];
};
constexpr LaneFactors kLaneFactors = [] {
    LaneFactors f{};
    for (size_t k = 0; k < kBlockWords / 2; ++k) {
        f.even[k] = kBlockFactors[2 * k];
        f.odd[k] = kBlockFactors[2 * k + 1];
    }
    return f;
}();

// The plain sum from the lanes' 64-bit sums and the odd words' sum: each lane adds its odd word
// times 2^32 to its even word, so the even words' sum is the lanes' sum less 2^32 times the odd.
inline Block Combine(uint64_t weighted, uint64_t lanes, uint64_t odd) { return {weighted, lanes - (odd << 32) + odd}; }

// Keeps a loaded vector in its register: the compiler would otherwise read the payload again
// for each use, and the loads, not the arithmetic, would set the pace.
__attribute__((target("avx2"))) inline void Once(__m256i& v) { __asm__("" : "+x"(v)); }
__attribute__((target("avx512f"))) inline void Once(__m512i& v) { __asm__("" : "+v"(v)); }

__attribute__((target("avx2"))) inline uint64_t Lanes(__m256i v) {
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return uint64_t(_mm_cvtsi128_si64(s)) + uint64_t(_mm_extract_epi64(s, 1));
}

// Each 64-bit lane holds two words: the even word's product comes from the lane's low half, the
// odd one's from the high half shifted down. Two vectors a step, so that the loop's own
// instructions do not hold the arithmetic back.
#define DMFT_CHECKSUM_STEP(load, loadAligned, add, mul, shift, at)    \
    do {                                                               \
        auto w = load(at);                                             \
        Once(w);                                                       \
        const auto wOdd = shift(w, 32);                                \
        weightedEven = add(weightedEven, mul(w, loadAligned(even)));   \
        weightedOdd = add(weightedOdd, mul(wOdd, loadAligned(odd)));   \
        lanes = add(lanes, w);                                         \
        oddSum = add(oddSum, wOdd);                                    \
    } while (0)

__attribute__((target("avx2"))) inline __m256i Load256(const BYTE* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
__attribute__((target("avx2"))) inline __m256i Load256Aligned(const uint64_t* p) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) DMFT_NO_SANITIZE Block Avx2(const BYTE* bytes, size_t length) {
    const size_t words = std::min(kBlockWords, length / 4);
    __m256i weightedEven = _mm256_setzero_si256(), weightedOdd = _mm256_setzero_si256();
    __m256i lanes = _mm256_setzero_si256(), oddSum = _mm256_setzero_si256();
    const uint64_t* even = kLaneFactors.even;
    const uint64_t* odd = kLaneFactors.odd;
    size_t j = 0;
    for (const BYTE* p = bytes; j + 16 <= words; j += 16, p += 64) {
        DMFT_CHECKSUM_STEP(Load256, Load256Aligned, _mm256_add_epi64, _mm256_mul_epu32, _mm256_srli_epi64, p);
        even += 4;
        odd += 4;
        DMFT_CHECKSUM_STEP(Load256, Load256Aligned, _mm256_add_epi64, _mm256_mul_epu32, _mm256_srli_epi64, p + 32);
        even += 4;
        odd += 4;
    }
    const Block b = Combine(Lanes(_mm256_add_epi64(weightedEven, weightedOdd)), Lanes(lanes), Lanes(oddSum));
    return Tail(bytes, length, j, b);
}

// The same with vectors twice as wide. (GCC 12 takes the masked intrinsics' undefined
// pass-through operand for an uninitialised read.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
__attribute__((target("avx512f"))) inline uint64_t Lanes(__m512i v) {
    alignas(64) uint64_t lane[8];
    _mm512_store_si512(lane, v);
    return lane[0] + lane[1] + lane[2] + lane[3] + lane[4] + lane[5] + lane[6] + lane[7];
}
__attribute__((target("avx512f"))) inline __m512i Load512(const BYTE* p) { return _mm512_loadu_si512(p); }
__attribute__((target("avx512f"))) inline __m512i Load512Aligned(const uint64_t* p) { return _mm512_load_si512(p); }

__attribute__((target("avx512f"))) DMFT_NO_SANITIZE Block Avx512(const BYTE* bytes, size_t length) {
    const size_t words = std::min(kBlockWords, length / 4);
    __m512i weightedEven = _mm512_setzero_si512(), weightedOdd = _mm512_setzero_si512();
    __m512i lanes = _mm512_setzero_si512(), oddSum = _mm512_setzero_si512();
    const uint64_t* even = kLaneFactors.even;
    const uint64_t* odd = kLaneFactors.odd;
    size_t j = 0;
    for (const BYTE* p = bytes; j + 32 <= words; j += 32, p += 128) {
        DMFT_CHECKSUM_STEP(Load512, Load512Aligned, _mm512_add_epi64, _mm512_mul_epu32, _mm512_srli_epi64, p);
        even += 8;
        odd += 8;
        DMFT_CHECKSUM_STEP(Load512, Load512Aligned, _mm512_add_epi64, _mm512_mul_epu32, _mm512_srli_epi64, p + 64);
        even += 8;
        odd += 8;
    }
    const Block b = Combine(Lanes(_mm512_add_epi64(weightedEven, weightedOdd)), Lanes(lanes), Lanes(oddSum));
    return Tail(bytes, length, j, b);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#undef DMFT_CHECKSUM_STEP
#endif

bool Has(ChecksumPath path) {
    switch (path) {
    case ChecksumPath::Baseline: return true;
    case ChecksumPath::Avx2:
    case ChecksumPath::Avx512:
#ifdef DMFT_HOST_CHECKSUM_AVX2
        __builtin_cpu_init();
        return path == ChecksumPath::Avx2 ? __builtin_cpu_supports("avx2") : __builtin_cpu_supports("avx512f");
#else
        return false;
#endif
    }
    return false;
}

using Kernel = Block (*)(const BYTE*, size_t);

Kernel KernelOf(ChecksumPath path) {
#ifdef DMFT_HOST_CHECKSUM_AVX2
    if (path == ChecksumPath::Avx2) return Avx2;
    if (path == ChecksumPath::Avx512) return Avx512;
#endif
    (void)path;
    return Baseline;
}

}  // namespace

std::vector<ChecksumPath> ChecksumPaths() {
    std::vector<ChecksumPath> paths;
    for (ChecksumPath p : {ChecksumPath::Baseline, ChecksumPath::Avx2, ChecksumPath::Avx512})
        if (Has(p)) paths.push_back(p);
    return paths;
}

ChecksumPath WidestChecksumPath() {
    static const ChecksumPath widest = [] {
        const auto paths = ChecksumPaths();
        return paths.back();
    }();
    return widest;
}

const char* ChecksumPathName(ChecksumPath path) {
    switch (path) {
    case ChecksumPath::Baseline: return "baseline";
    case ChecksumPath::Avx2: return "avx2";
    case ChecksumPath::Avx512: return "avx512";
    }
    return "?";
}

Block BlockChecksum(ChecksumPath path, const BYTE* bytes, size_t length) {
    return Has(path) ? KernelOf(path)(bytes, length) : Baseline(bytes, length);
}

Block BlockChecksum(const BYTE* bytes, size_t length) {
    static const Kernel kernel = KernelOf(WidestChecksumPath());
    return kernel(bytes, length);
}

}  // namespace host
