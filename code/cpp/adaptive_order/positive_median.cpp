// The upper median of the positive variances, by selection rather than a
// full sort.
#include <fracenhance/adaptive_order.hpp>

#include "kernels/kernels.hpp"
#include "kernels/strips.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace fracenhance {

using kernels::AdaptiveKernels;
using kernels::adaptive_kernels;
using kernels::kPlaneBlock;

namespace {

// The value at index floor(m / 2) of the m positive values sorted
// ascending, 1.0 when m = 0. Positive floats order like their bit
// patterns, so two histogram passes over the patterns (upper 16 bits, then
// the lower 16 within the chosen bucket) select it exactly, in parallel.
float median_by_histograms(const float* v, std::size_t n)
{
    constexpr std::size_t kBuckets = 1 << 16;
    const auto count = static_cast<std::int64_t>(n);
    const auto threads = static_cast<std::size_t>(omp_get_max_threads());
    std::vector<std::uint32_t> histograms(threads * kBuckets);

    const auto histogram = [&](auto bucket_of) {
        std::fill(histograms.begin(), histograms.end(), 0u);
#pragma omp parallel
        {
            std::uint32_t* mine = histograms.data() + static_cast<std::size_t>(omp_get_thread_num()) * kBuckets;
#pragma omp for schedule(static)
            for (std::int64_t i = 0; i < count; ++i) {
                std::uint32_t bits;
                std::memcpy(&bits, v + i, sizeof bits);
                const std::uint32_t bucket = bucket_of(v[i], bits);
                if (bucket < kBuckets)
                    ++mine[bucket];
            }
        }
        std::vector<std::uint64_t> total(kBuckets, 0);
        for (std::size_t t = 0; t < threads; ++t)
            for (std::size_t b = 0; b < kBuckets; ++b)
                total[b] += histograms[t * kBuckets + b];
        return total;
    };
    // Finds the bucket holding the rank; leaves the rank within it.
    const auto find = [](const std::vector<std::uint64_t>& total, std::uint64_t& rank) {
        std::uint32_t b = 0;
        while (rank >= total[b])
            rank -= total[b++];
        return b;
    };

    constexpr std::uint32_t kNone = 1u << 16;
    const std::vector<std::uint64_t> upper =
        histogram([](float x, std::uint32_t bits) { return x > 0.0f ? bits >> 16 : kNone; });
    std::uint64_t m = 0;
    for (const std::uint64_t c : upper)
        m += c;
    if (m == 0)
        return 1.0f;
    std::uint64_t rank = m / 2;
    const std::uint32_t high = find(upper, rank);
    const std::vector<std::uint64_t> lower = histogram([high](float x, std::uint32_t bits) {
        return x > 0.0f && bits >> 16 == high ? bits & 0xFFFFu : kNone;
    });
    const std::uint32_t bits = high << 16 | find(lower, rank);
    float median;
    std::memcpy(&median, &bits, sizeof median);
    return median;
}

// The same value, usually in one pass: a sample brackets the median
// between two of its values lo <= hi; one parallel pass counts the
// positive values below lo, equal to lo, equal to hi and above hi, and
// collects the few strictly between, among which the selection is exact.
// When the median falls outside the bracket (an unlucky sample), the
// histogram passes decide.
float median_of_positive(const float* v, std::size_t n)
{
    // Positions scattered by a multiplicative hash: a fixed stride would
    // alias with periodic images and sample one phase of them. Each read
    // misses the caches, so the threads share them.
    constexpr std::int64_t kSample = 1 << 15;
    std::vector<float> sample(n > 0 ? kSample : 0);
    const auto samples = static_cast<std::int64_t>(sample.size());
#pragma omp parallel for schedule(static)
    for (std::int64_t j = 0; j < samples; ++j)
        sample[static_cast<std::size_t>(j)] = v[(static_cast<std::uint64_t>(j) * 0x9E3779B97F4A7C15ull >> 11) % n];
    sample.erase(std::remove_if(sample.begin(), sample.end(), [](float x) { return !(x > 0.0f); }), sample.end());
    if (sample.size() < 64)
        return median_by_histograms(v, n);
    std::sort(sample.begin(), sample.end());
    const auto middle = static_cast<std::ptrdiff_t>(sample.size() / 2);
    const auto margin = static_cast<std::ptrdiff_t>(3 * std::sqrt(static_cast<double>(sample.size())) + 16);
    const float lo = sample[static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, middle - margin))];
    const float hi = sample[static_cast<std::size_t>(std::min<std::ptrdiff_t>(
        static_cast<std::ptrdiff_t>(sample.size()) - 1, middle + margin))];

    // Counted in vectors; then the few values between lo and hi are
    // copied, only from the blocks that hold any, each block to its own
    // place. Nothing is allocated inside the parallel loops: an exception
    // there would end the program instead of reaching the caller.
    const AdaptiveKernels& kernels = adaptive_kernels();
    const auto count = static_cast<std::int64_t>(n);
    const std::int64_t blocks = (count + kPlaneBlock - 1) / kPlaneBlock;
    std::vector<kernels::BracketCounts> parts(static_cast<std::size_t>(blocks));
#pragma omp parallel for schedule(static)
    for (std::int64_t b = 0; b < blocks; ++b) {
        const std::int64_t begin = b * kPlaneBlock, end = std::min(count, begin + kPlaneBlock);
        kernels.count_bracket(v + begin, static_cast<std::int32_t>(end - begin), lo, hi,
                              parts[static_cast<std::size_t>(b)]);
    }
    kernels::BracketCounts all;
    std::vector<std::size_t> offsets(static_cast<std::size_t>(blocks));
    for (std::int64_t b = 0; b < blocks; ++b) {
        const kernels::BracketCounts& c = parts[static_cast<std::size_t>(b)];
        offsets[static_cast<std::size_t>(b)] = static_cast<std::size_t>(all.between);
        all.below += c.below;
        all.at_lo += c.at_lo;
        all.between += c.between;
        all.at_hi += c.at_hi;
        all.above += c.above;
    }
    std::vector<float> between(static_cast<std::size_t>(all.between));
#pragma omp parallel for schedule(static)
    for (std::int64_t b = 0; b < blocks; ++b) {
        if (parts[static_cast<std::size_t>(b)].between == 0)
            continue;
        const std::int64_t begin = b * kPlaneBlock, end = std::min(count, begin + kPlaneBlock);
        kernels.copy_between(v + begin, static_cast<std::int32_t>(end - begin), lo, hi,
                             between.data() + offsets[static_cast<std::size_t>(b)]);
    }
    const std::uint64_t m = all.below + all.at_lo + all.between + all.at_hi + all.above;
    std::uint64_t rank = m / 2;
    if (rank < all.below)
        return median_by_histograms(v, n);
    rank -= all.below;
    if (rank < all.at_lo)
        return lo;
    rank -= all.at_lo;
    if (rank < all.between) {
        const auto nth = between.begin() + static_cast<std::ptrdiff_t>(rank);
        std::nth_element(between.begin(), nth, between.end());
        return *nth;
    }
    rank -= all.between;
    if (rank < all.at_hi)
        return hi;
    return median_by_histograms(v, n);
}

} // namespace

float positive_median(const Plane& variance)
{
    return median_of_positive(variance.data(), variance.size());
}

} // namespace fracenhance
