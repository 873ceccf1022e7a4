// The content check against the memory it reads: the host's take of a frame's content (checksum
// per block, on the widest vector path the CPU runs, and on the baseline path every x86-64 runs)
// next to a plain read of the same frames, all in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "host/contract/block_checksum.h"
#include "host/contract/content.h"
#include "suite.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define DMFT_BENCH_AVX2 1
#endif

namespace bench {

namespace {

// As many frames as a camera's pool holds, of 640x480 NV12, with bytes that are not all alike.
struct Frames {
    Frames() {
        std::mt19937_64 random(7);
        for (auto& sample : samples) {
            ComPtr<IMFMediaBuffer> buffer;
            Check(MFCreateMemoryBuffer(kContentFrameBytes, buffer.GetAddressOf()), "MFCreateMemoryBuffer");
            Check(MFCreateSample(sample.GetAddressOf()), "MFCreateSample");
            Check(sample->AddBuffer(buffer.Get()), "AddBuffer");
            BYTE* bytes = nullptr;
            Check(buffer->Lock(&bytes, nullptr, nullptr), "Lock");
            for (DWORD i = 0; i < kContentFrameBytes; i += 8) {
                const uint64_t v = random();
                std::memcpy(bytes + i, &v, 8);
            }
            buffer->Unlock();
            Check(buffer->SetCurrentLength(kContentFrameBytes), "SetCurrentLength");
        }
    }
    ComPtr<IMFSample> samples[8];
};

Frames& TheFrames() {
    static Frames frames;
    return frames;
}

uint64_t SumScalar(const BYTE* bytes, size_t length) {
    uint64_t sum = 0;
    for (size_t i = 0; i + 8 <= length; i += 8) {
        uint64_t v;
        std::memcpy(&v, bytes + i, 8);
        sum += v;
    }
    return sum;
}

#ifdef DMFT_BENCH_AVX2
// Four loads of 32 bytes a step into four sums: as fast as one core reads.
__attribute__((target("avx2"))) uint64_t SumAvx2(const BYTE* bytes, size_t length) {
    __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
    size_t i = 0;
    for (; i + 128 <= length; i += 128) {
        s0 = _mm256_add_epi64(s0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i)));
        s1 = _mm256_add_epi64(s1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i + 32)));
        s2 = _mm256_add_epi64(s2, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i + 64)));
        s3 = _mm256_add_epi64(s3, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i + 96)));
    }
    const __m256i s = _mm256_add_epi64(_mm256_add_epi64(s0, s1), _mm256_add_epi64(s2, s3));
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), s);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3] + SumScalar(bytes + i, length - i);
}
#endif

// Each iteration reads one frame's bytes under its buffer's lock, as the content check locks it.
template <class Read>
void EachLockedFrame(benchmark::State& state, Read read) {
    Frames& frames = TheFrames();
    size_t next = 0;
    for (auto _ : state) {
        IMFSample* sample = frames.samples[next++ % std::size(frames.samples)].Get();
        ComPtr<IMFMediaBuffer> buffer;
        sample->GetBufferByIndex(0, buffer.GetAddressOf());
        BYTE* bytes = nullptr;
        DWORD max = 0, current = 0;
        buffer->Lock(&bytes, &max, &current);
        benchmark::DoNotOptimize(read(bytes, size_t(current)));
        buffer->Unlock();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kContentFrameBytes);
}

// The plain read: every byte of the frame.
void PlainRead(benchmark::State& state) {
#ifdef DMFT_BENCH_AVX2
    const bool avx2 = __builtin_cpu_supports("avx2");
    EachLockedFrame(state, [&](const BYTE* bytes, size_t length) {
        return avx2 ? SumAvx2(bytes, length) : SumScalar(bytes, length);
    });
#else
    EachLockedFrame(state, [](const BYTE* bytes, size_t length) { return SumScalar(bytes, length); });
#endif
}

// The host's content take of a frame, as the driver runs it at delivery and at collection.
void ContentCheck(benchmark::State& state) {
    Frames& frames = TheFrames();
    host::SampleContent content;
    size_t next = 0;
    for (auto _ : state) {
        if (!host::TakeContent(frames.samples[next++ % std::size(frames.samples)].Get(), &content)) {
            state.SkipWithError("TakeContent failed");
            break;
        }
        benchmark::DoNotOptimize(content.blocks.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kContentFrameBytes);
}

// The checksums of every block of a frame on one path, without the rest of the take.
void ChecksumOnPath(benchmark::State& state, host::ChecksumPath path) {
    EachLockedFrame(state, [&](const BYTE* bytes, size_t length) {
        uint64_t all = 0;
        for (size_t at = 0; at < length; at += host::SampleContent::kBlockBytes)
            all += host::BlockChecksum(path, bytes + at, std::min<size_t>(host::SampleContent::kBlockBytes, length - at))
                       .weighted;
        return all;
    });
}

}  // namespace

void RegisterContent(bool brief, int repetitions) {
    auto timed = [&](benchmark::internal::Benchmark* b) {
        b->Repetitions(brief ? 1 : repetitions)->MinTime(brief ? 0.002 : 0.25)->UseRealTime()->Unit(benchmark::kNanosecond);
    };
    timed(benchmark::RegisterBenchmark("content/plain-read", PlainRead));
    timed(benchmark::RegisterBenchmark("content/check", ContentCheck));
    for (host::ChecksumPath path : host::ChecksumPaths())
        timed(benchmark::RegisterBenchmark((std::string("content/checksum-") + host::ChecksumPathName(path)).c_str(),
                                           ChecksumOnPath, path));
}

}  // namespace bench
