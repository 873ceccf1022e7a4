// The latency histogram: percentiles within its stated precision at any scale, exact at the
// ends, and merging the same as recording everything in one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "host/contract/histogram.h"
#include "host/output/report.h"

namespace {

TEST(LatencyHistogram, PercentilesWithinOneSixteenthOfTheExactOnes) {
    struct Case {
        const char* name;
        std::vector<int64_t> values;
    };
    // The fixed seed gives the same draws on each run with a given standard library, so a failure
    // can be reproduced.
    std::mt19937_64 rng(42);
    std::vector<int64_t> lognormal;
    // The median is e^11, about 59,874 ns; the 99th percentile lies near 2 ms, so the values
    // spread over several powers of two.
    std::lognormal_distribution<double> dist(11.0, 1.5);  // around 60 us, with a long tail
    for (int i = 0; i < 20000; ++i) lognormal.push_back(int64_t(dist(rng)));
    std::vector<int64_t> small;
    for (int i = 0; i < 16; ++i) small.push_back(i);
    // In the last case, the int64_t cast keeps 3600 * 1000000000 from overflowing int.
    const Case cases[] = {
        {"1 to 1000", [] { std::vector<int64_t> v; for (int i = 1; i <= 1000; ++i) v.push_back(i * 1000); return v; }()},
        {"long-tailed latencies", lognormal},
        {"below the first step: exact", small},
        {"one value", {123456789}},
        {"hours and nanoseconds", {1, int64_t(3600) * 1000000000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host::LatencyHistogram h;
        for (int64_t v : c.values) h.Record(v);
        EXPECT_EQ(h.Count(), c.values.size());
        EXPECT_EQ(h.Min(), *std::min_element(c.values.begin(), c.values.end()));
        EXPECT_EQ(h.Max(), *std::max_element(c.values.begin(), c.values.end()));
        for (double p : {0.01, 0.5, 0.9, 0.99, 1.0}) {
            // The reference comes from the raw values, with no buckets involved.
            const int64_t exact = host::Percentile(c.values, p);
            const int64_t got = h.Percentile(p);
            EXPECT_GE(got, exact) << p;  // the upper edge of the exact value's bucket
            // An exact 500000 allows at most 531251; the added 1 leaves room where a sixteenth is
            // less than one unit.
            EXPECT_LE(double(got - exact), double(exact) / 16.0 + 1.0) << p;
        }
    }
    // With nothing recorded, a percentile reads 0.
    EXPECT_EQ(host::LatencyHistogram().Percentile(0.5), 0);
}

TEST(LatencyHistogram, MergedEqualsRecordedTogether) {
    host::LatencyHistogram a, b, all;
    // The ranges don't overlap: a gets 0 to 18463, b 100000 to 554589, so after the merge the
    // minimum must come from a and the maximum from b.
    for (int i = 0; i < 500; ++i) {
        a.Record(i * 37);
        all.Record(i * 37);
        b.Record(100000 + i * 911);
        all.Record(100000 + i * 911);
    }
    a.Merge(b);
    EXPECT_EQ(a.Count(), all.Count());
    EXPECT_EQ(a.Min(), all.Min());
    EXPECT_EQ(a.Max(), all.Max());
    // No tolerance here: 0.1 falls among a's values, 0.75 and 0.99 among b's, and 0.5 where they
    // meet.
    for (double p : {0.1, 0.5, 0.75, 0.99}) EXPECT_EQ(a.Percentile(p), all.Percentile(p)) << p;
}

}  // namespace
