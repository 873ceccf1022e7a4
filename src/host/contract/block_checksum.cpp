#include "host/contract/block_checksum.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define DMFT_HOST_CHECKSUM_VECTORS 1
#endif

namespace host {

namespace {

using Block = SampleContent::Block;

// The caller's range is checked once (TakeContent reads no further than the buffer's maximum);
// checks on every element would stop the loops' vectorisation and make the sanitizer runs, which
// read every frame twice, many times slower.
#define DMFT_NO_SANITIZE __attribute__((no_sanitize("address", "thread", "undefined")))

// The kernels take one block: `length` is at most kBlockBytes (the callers below cut it).

// Both sums from byte `from` on (a multiple of four), one element or word at a time; the short
// last element or word counts its missing bytes as zero.
DMFT_NO_SANITIZE Block Tail(const BYTE* bytes, size_t length, size_t from, uint32_t weighted, uint32_t sum) {
    for (size_t at = from; at < length; at += 2) {
        uint16_t e = bytes[at];
        if (at + 1 < length) e = uint16_t(e | bytes[at + 1] << 8);
        weighted += uint32_t(int32_t(int16_t(e)) * int32_t(kBlockFactors[at / 2]));
    }
    for (size_t at = from; at < length; at += 4) {
        uint32_t w = 0;
        std::memcpy(&w, bytes + at, std::min<size_t>(4, length - at));
        sum += w;
    }
    return {weighted, sum};
}

// Plain loops, which the compiler turns into the vector code every x86-64 runs.
inline DMFT_NO_SANITIZE Block Baseline(const BYTE* bytes, size_t length) {
    const size_t whole = length / 4 * 4;
    uint32_t weighted = 0, sum = 0;
    const int16_t* factors = kBlockFactors.data();
    for (size_t i = 0; i < whole / 2; ++i) {
        int16_t e;
        std::memcpy(&e, bytes + 2 * i, 2);
        weighted += uint32_t(int32_t(e) * int32_t(factors[i]));
    }
    for (size_t k = 0; k < whole / 4; ++k) {
        uint32_t w;
        std::memcpy(&w, bytes + 4 * k, 4);
        sum += w;
    }
    return Tail(bytes, length, whole, weighted, sum);
}

#ifdef DMFT_HOST_CHECKSUM_VECTORS
// (GCC 12 takes the undefined pass-through operand of the AVX-512 extractions for an
// uninitialised read.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

// Keeps a loaded vector in its register: the compiler would otherwise read the payload again
// for its second use, and the loads, not the arithmetic, would set the pace.
__attribute__((target("avx2"))) inline void Once(__m256i& v) { __asm__("" : "+x"(v)); }
__attribute__((target("avx512f"))) inline void Once(__m512i& v) { __asm__("" : "+v"(v)); }

__attribute__((target("avx2"))) inline uint32_t Lanes(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
    return uint32_t(_mm_cvtsi128_si32(s));
}

// In vector adds, which wrap as the sums do (the library's reduction adds in signed integers).
__attribute__((target("avx512f"))) inline uint32_t Lanes(__m512i v) {
    return Lanes(_mm256_add_epi32(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1)));
}

// Each step multiplies sixteen elements by their factors and adds them in pairs (vpmaddwd) into
// the weighted lanes, and adds the same bytes as eight words into the plain lanes.
__attribute__((target("avx2"))) inline DMFT_NO_SANITIZE Block Avx2(const BYTE* bytes, size_t length) {
    const size_t whole = length / 64 * 64;
    const auto* factors = reinterpret_cast<const __m256i*>(kBlockFactors.data());
    __m256i weighted0 = _mm256_setzero_si256(), weighted1 = weighted0, sum0 = weighted0, sum1 = weighted0;
    for (size_t at = 0; at < whole; at += 64, factors += 2) {
        __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + at));
        __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + at + 32));
        Once(x0);
        Once(x1);
        weighted0 = _mm256_add_epi32(weighted0, _mm256_madd_epi16(x0, _mm256_load_si256(factors)));
        weighted1 = _mm256_add_epi32(weighted1, _mm256_madd_epi16(x1, _mm256_load_si256(factors + 1)));
        sum0 = _mm256_add_epi32(sum0, x0);
        sum1 = _mm256_add_epi32(sum1, x1);
    }
    return Tail(bytes, length, whole, Lanes(_mm256_add_epi32(weighted0, weighted1)),
                Lanes(_mm256_add_epi32(sum0, sum1)));
}

// The same with vectors twice as wide, and the multiply and the add in one instruction
// (vpdpwssd).
__attribute__((target("avx512f,avx512vnni"))) inline DMFT_NO_SANITIZE Block Avx512Vnni(const BYTE* bytes, size_t length) {
    const size_t whole = length / 128 * 128;
    const int16_t* factors = kBlockFactors.data();
    __m512i weighted0 = _mm512_setzero_si512(), weighted1 = weighted0, sum0 = weighted0, sum1 = weighted0;
    for (size_t at = 0; at < whole; at += 128, factors += 64) {
        __m512i x0 = _mm512_loadu_si512(bytes + at);
        __m512i x1 = _mm512_loadu_si512(bytes + at + 64);
        Once(x0);
        Once(x1);
        weighted0 = _mm512_dpwssd_epi32(weighted0, x0, _mm512_load_si512(factors));
        weighted1 = _mm512_dpwssd_epi32(weighted1, x1, _mm512_load_si512(factors + 32));
        sum0 = _mm512_add_epi32(sum0, x0);
        sum1 = _mm512_add_epi32(sum1, x1);
    }
    return Tail(bytes, length, whole, Lanes(_mm512_add_epi32(weighted0, weighted1)), Lanes(_mm512_add_epi32(sum0, sum1)));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

bool Has(ChecksumPath path) {
    switch (path) {
    case ChecksumPath::Baseline: return true;
    case ChecksumPath::Avx2:
    case ChecksumPath::Avx512:
#ifdef DMFT_HOST_CHECKSUM_VECTORS
        __builtin_cpu_init();
        return path == ChecksumPath::Avx2
                   ? __builtin_cpu_supports("avx2")
                   : __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vnni");
#else
        return false;
#endif
    }
    return false;
}

// Every block of a range in one call: a frame is a hundred blocks, and a call and a return per
// block would cost a tenth of the reading.
#define DMFT_CHECKSUM_BLOCKS(name, kernel, target)                                          \
    target DMFT_NO_SANITIZE void name(const BYTE* bytes, size_t length, Block* out) {      \
        for (size_t at = 0; at < length; at += SampleContent::kBlockBytes)                \
            *out++ = kernel(bytes + at, std::min(SampleContent::kBlockBytes, length - at)); \
    }
DMFT_CHECKSUM_BLOCKS(BaselineBlocks, Baseline, )
#ifdef DMFT_HOST_CHECKSUM_VECTORS
DMFT_CHECKSUM_BLOCKS(Avx2Blocks, Avx2, __attribute__((target("avx2"))))
DMFT_CHECKSUM_BLOCKS(Avx512VnniBlocks, Avx512Vnni, __attribute__((target("avx512f,avx512vnni"))))
#endif
#undef DMFT_CHECKSUM_BLOCKS

using Kernel = void (*)(const BYTE*, size_t, Block*);

Kernel KernelOf(ChecksumPath path) {
#ifdef DMFT_HOST_CHECKSUM_VECTORS
    if (path == ChecksumPath::Avx2) return Avx2Blocks;
    if (path == ChecksumPath::Avx512) return Avx512VnniBlocks;
#endif
    (void)path;
    return BaselineBlocks;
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
    case ChecksumPath::Avx512: return "avx512-vnni";
    }
    return "?";
}

Block BlockChecksum(ChecksumPath path, const BYTE* bytes, size_t length) {
    // Looked up once: the CPU's features do not change, and a block is read in tens of nanoseconds.
    static const std::array<Kernel, 3> kernels = [] {
        std::array<Kernel, 3> k{};
        for (ChecksumPath p : {ChecksumPath::Baseline, ChecksumPath::Avx2, ChecksumPath::Avx512})
            k[size_t(p)] = Has(p) ? KernelOf(p) : BaselineBlocks;
        return k;
    }();
    Block block{0, 0};
    kernels[size_t(path)](bytes, std::min(length, SampleContent::kBlockBytes), &block);
    return block;
}

void BlockChecksums(const BYTE* bytes, size_t length, Block* out) {
    static const Kernel kernel = KernelOf(WidestChecksumPath());
    kernel(bytes, length, out);
}

Block BlockChecksum(const BYTE* bytes, size_t length) {
    Block block{0, 0};
    BlockChecksums(bytes, std::min(length, SampleContent::kBlockBytes), &block);
    return block;
}

}  // namespace host
