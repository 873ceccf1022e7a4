// A fixed-size histogram of durations in nanoseconds: constant memory and O(1) recording at any
// run length, percentiles within 1/16 (6.25 %) of the true value. Buckets are log-linear: each
// power of two is split into 16 equal steps; values below 16 ns are exact. Not thread-safe.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace host {

class LatencyHistogram {
public:
    static constexpr unsigned kSubBits = 4;
    static constexpr unsigned kSub = 1u << kSubBits;
    static constexpr unsigned kBuckets = (64 - kSubBits + 1) * kSub;

    void Record(int64_t ns) {
        const uint64_t v = ns < 0 ? 0 : uint64_t(ns);
        ++counts_[Index(v)];
        ++count_;
        if (count_ == 1 || v < min_) min_ = v;
        if (v > max_) max_ = v;
    }
    void Merge(const LatencyHistogram& other) {
        if (!other.count_) return;
        for (unsigned i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
        if (!count_ || other.min_ < min_) min_ = other.min_;
        if (other.max_ > max_) max_ = other.max_;
        count_ += other.count_;
    }

    uint64_t Count() const { return count_; }
    int64_t Min() const { return int64_t(min_); }
    int64_t Max() const { return int64_t(max_); }
    // Nearest-rank percentile (p in [0, 1]): the upper edge of the bucket holding that rank,
    // never above the largest value recorded; 0 when empty.
    int64_t Percentile(double p) const {
        if (!count_) return 0;
        if (p >= 1.0) return int64_t(max_);
        uint64_t rank = uint64_t(p * double(count_) + 0.999999999);
        if (rank < 1) rank = 1;
        uint64_t seen = 0;
        for (unsigned i = 0; i < kBuckets; ++i) {
            seen += counts_[i];
            if (seen >= rank) {
                const uint64_t upper = UpperEdge(i);
                return int64_t(upper < max_ ? upper : max_);
            }
        }
        return int64_t(max_);
    }

private:
    static unsigned Index(uint64_t v) {
        if (v < kSub) return unsigned(v);
        const unsigned top = 63 - unsigned(std::countl_zero(v));  // >= kSubBits
        const unsigned shift = top - kSubBits;
        return (shift + 1) * kSub + unsigned((v >> shift) - kSub);
    }
    static uint64_t UpperEdge(unsigned index) {
        if (index < kSub) return index;
        const unsigned shift = index / kSub - 1;
        const uint64_t low = (uint64_t(kSub) + index % kSub) << shift;
        return low + ((uint64_t(1) << shift) - 1);
    }

    std::array<uint64_t, kBuckets> counts_{};
    uint64_t count_ = 0;
    uint64_t min_ = 0;
    uint64_t max_ = 0;
};

}  // namespace host
