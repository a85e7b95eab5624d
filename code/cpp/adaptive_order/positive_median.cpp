// The upper median of the positive variances, by selection rather than a
// full sort.
#include <fracenhance/adaptive_order.hpp>

#include "adaptive_order/median_sample.hpp"
#include "kernels/kernels.hpp"
#include "kernels/strips.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace fracenhance {

using kernels::AdaptiveKernels;
using kernels::adaptive_kernels;
using kernels::kPlaneBlock;

namespace {

// Two values of a sample about its median, lo <= hi, and the share of the
// sample strictly between them; not usable when the sample holds fewer than
// 64 positive values.
struct MedianBracket {
    float lo = 0.0f, hi = 0.0f;
    double sampled_between = 0.0;
    bool usable = false;
};

inline void add_counts(kernels::BracketCounts& all, const kernels::BracketCounts& part)
{
    all.below += part.below;
    all.at_lo += part.at_lo;
    all.between += part.between;
    all.at_hi += part.at_hi;
    all.above += part.above;
}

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

MedianBracket bracket_of_sample(std::vector<float> sample)
{
    sample.erase(std::remove_if(sample.begin(), sample.end(), [](float x) { return !(x > 0.0f); }), sample.end());
    MedianBracket bracket;
    if (sample.size() < 64)
        return bracket;
    // Two selections instead of a sort: the values at the two ranks are
    // those of the sorted sample.
    const auto middle = static_cast<std::ptrdiff_t>(sample.size() / 2);
    const auto margin = static_cast<std::ptrdiff_t>(3 * std::sqrt(static_cast<double>(sample.size())) + 16);
    const auto low = sample.begin() + std::max<std::ptrdiff_t>(0, middle - margin);
    const auto high =
        sample.begin() + std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(sample.size()) - 1, middle + margin);
    std::nth_element(sample.begin(), high, sample.end());
    std::nth_element(sample.begin(), low, high);
    bracket.lo = *low;
    bracket.hi = *high;
    const float lo = bracket.lo, hi = bracket.hi;
    const auto inside = std::count_if(sample.begin(), sample.end(), [&](float x) { return x > lo && x < hi; });
    bracket.sampled_between = static_cast<double>(inside) / static_cast<double>(sample.size());
    bracket.usable = true;
    return bracket;
}

// Below this many values a loop runs on one thread.
constexpr std::uint64_t kSerialWork = 1 << 20;

std::uint32_t bits_of(float x)
{
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

// Many values strictly between the bracket's ends, which are positive, are
// narrowed to one of 4096 buckets of their bit patterns before the
// selection: positive floats order like their patterns.
constexpr std::size_t kSelectDirectly = 1 << 16;
constexpr std::uint32_t kBuckets = 1 << 12;

struct Buckets {
    std::uint32_t first = 0, shift = 0;
    std::uint32_t of(float x) const { return (bits_of(x) - first) >> shift; }
};

Buckets buckets_of(const MedianBracket& bracket)
{
    Buckets buckets;
    buckets.first = bits_of(bracket.lo) + 1;
    const std::uint32_t span = bits_of(bracket.hi) - buckets.first;
    while ((span >> buckets.shift) >= kBuckets)
        ++buckets.shift;
    return buckets;
}

void count_buckets(const float* values, std::size_t size, const Buckets& buckets, std::uint64_t* counts)
{
    for (std::size_t i = 0; i < size; ++i)
        ++counts[buckets.of(values[i])];
}

// The bucket holding the rank, from the counts of several parts
// (counts[p * kBuckets + bucket]); leaves the rank within it.
std::uint32_t bucket_of_rank(const std::vector<std::uint64_t>& counts, std::uint64_t& rank)
{
    const std::size_t parts = counts.size() / kBuckets;
    for (std::uint32_t bucket = 0;; ++bucket) {
        std::uint64_t in_bucket = 0;
        for (std::size_t p = 0; p < parts; ++p)
            in_bucket += counts[p * kBuckets + bucket];
        if (rank < in_bucket)
            return bucket;
        rank -= in_bucket;
    }
}

template <class Values>
float select_rank(Values& values, std::uint64_t rank)
{
    const auto nth = values.begin() + static_cast<std::ptrdiff_t>(rank);
    std::nth_element(values.begin(), nth, values.end());
    return *nth;
}

// The value at the rank among values strictly between the bracket's ends,
// in one plane (reordered); many are first narrowed to one bucket, counted
// in parallel.
float value_of_rank(Plane& values, std::uint64_t rank, const MedianBracket& bracket)
{
    if (values.size() > kSelectDirectly) {
        const Buckets buckets = buckets_of(bracket);
        const auto threads = static_cast<std::size_t>(omp_get_max_threads());
        std::vector<std::uint64_t> counts(threads * kBuckets, 0);
        const auto count = static_cast<std::int64_t>(values.size());
#pragma omp parallel if (values.size() > kSerialWork)
        {
            std::uint64_t* mine = counts.data() + static_cast<std::size_t>(omp_get_thread_num()) * kBuckets;
#pragma omp for schedule(static)
            for (std::int64_t i = 0; i < count; ++i)
                ++mine[buckets.of(values[static_cast<std::size_t>(i)])];
        }
        const std::uint32_t bucket = bucket_of_rank(counts, rank);
        values.erase(std::remove_if(values.begin(), values.end(), [&](float x) { return buckets.of(x) != bucket; }),
                     values.end());
    }
    return select_rank(values, rank);
}

// The same value from the values each thread collected, at
// collected[t * room] .. + filled[t * 8], and their bucket counts, which
// the threads took while the values were in their caches (counts is
// reused). Many values: the chosen bucket's patterns are counted again
// into finer buckets, each thread over its own values, until a bucket is
// one pattern; no value is copied. Few: copied and selected among.
float value_of_rank_collected(const Plane& collected, std::size_t room, const std::vector<std::size_t>& filled,
                              std::vector<std::uint64_t>& counts, std::uint64_t total, std::uint64_t rank,
                              const MedianBracket& bracket)
{
    const std::size_t threads = counts.size() / kBuckets;
    const auto piece = [&](std::size_t t) { return collected.data() + t * room; };
    if (total <= kSelectDirectly) {
        std::vector<float> chosen;
        for (std::size_t t = 0; t < threads; ++t)
            chosen.insert(chosen.end(), piece(t), piece(t) + filled[t * 8]);
        return select_rank(chosen, rank);
    }
    Buckets buckets = buckets_of(bracket);
    for (;;) {
        const std::uint32_t bucket = bucket_of_rank(counts, rank);
        const std::uint32_t base = buckets.first + (bucket << buckets.shift);
        if (buckets.shift == 0) {
            float value;
            std::memcpy(&value, &base, sizeof value);
            return value;
        }
        // The patterns base .. base + 2^width - 1, in finer buckets.
        const std::uint32_t width = buckets.shift;
        buckets = Buckets{base, width > 12 ? width - 12 : 0};
        std::fill(counts.begin(), counts.end(), 0);
#pragma omp parallel for schedule(static)
        for (std::int64_t t = 0; t < static_cast<std::int64_t>(threads); ++t) {
            const auto i = static_cast<std::size_t>(t);
            std::uint64_t* mine = counts.data() + i * kBuckets;
            const float* values = piece(i);
            for (std::size_t k = 0; k < filled[i * 8]; ++k)
                if ((bits_of(values[k]) - base) >> width == 0)
                    ++mine[buckets.of(values[k])];
        }
    }
}

// The upper median of the positive values of v[0 .. n - 1] from their
// counts about the bracket, select_between(rank) giving the value at the
// rank among those strictly inside it; from histograms over v when it lies
// outside the bracket.
template <class SelectBetween>
float median_in_bracket(const float* v, std::size_t n, const MedianBracket& bracket,
                        const kernels::BracketCounts& all, const SelectBetween& select_between)
{
    const std::uint64_t m = all.below + all.at_lo + all.between + all.at_hi + all.above;
    std::uint64_t rank = m / 2;
    if (rank < all.below)
        return median_by_histograms(v, n);
    rank -= all.below;
    if (rank < all.at_lo)
        return bracket.lo;
    rank -= all.at_lo;
    if (rank < all.between)
        return select_between(rank);
    rank -= all.between;
    if (rank < all.at_hi)
        return bracket.hi;
    return median_by_histograms(v, n);
}

} // namespace

// The same value, usually in one pass: a sample brackets the median
// between two of its values lo <= hi; one parallel pass counts the
// positive values below lo, equal to lo, equal to hi and above hi, and
// collects the few strictly between, among which the selection is exact.
// When the median falls outside the bracket (an unlucky sample), the
// histogram passes decide.
float median_with_sample(const float* v, std::size_t n, std::vector<float> sample)
{
    const MedianBracket bracket = bracket_of_sample(std::move(sample));
    if (!bracket.usable)
        return median_by_histograms(v, n);
    const float lo = bracket.lo, hi = bracket.hi;

    // One pass counts the values and collects those between lo and hi,
    // each thread into its own room, which three times the sample's share
    // fills rarely, and counts its collected values into buckets; a thread that
    // runs out stops collecting, and a second pass copies them. Nothing is
    // allocated inside the parallel loops: an exception there would end the
    // program instead of reaching the caller.
    const AdaptiveKernels& kernels = adaptive_kernels();
    const auto count = static_cast<std::int64_t>(n);
    const std::int64_t blocks = (count + kPlaneBlock - 1) / kPlaneBlock;
    const auto threads = static_cast<std::size_t>(omp_get_max_threads());
    // The blocks are handed out as threads come for them, so a thread may
    // take several times its share when others are kept waiting.
    const double expected = bracket.sampled_between * static_cast<double>(n) / static_cast<double>(threads);
    const std::size_t room = static_cast<std::size_t>(3.0 * expected) + static_cast<std::size_t>(kPlaneBlock);
    Plane collected(threads * room);
    std::vector<kernels::BracketCounts> parts(static_cast<std::size_t>(blocks));
    std::vector<std::size_t> filled(threads * 8, 0);
    std::vector<std::uint8_t> full(threads * 64, 0);
    const Buckets buckets = buckets_of(bracket);
    std::vector<std::uint64_t> counts(threads * kBuckets, 0);
#pragma omp parallel
    {
        const auto t = static_cast<std::size_t>(omp_get_thread_num());
        float* mine = collected.data() + t * room;
        std::size_t& used = filled[t * 8];
#pragma omp for schedule(dynamic, 4)
        for (std::int64_t b = 0; b < blocks; ++b) {
            if (b % 4 == 0)
                kernels::piece_taken();
            const std::int64_t begin = b * kPlaneBlock, end = std::min(count, begin + kPlaneBlock);
            const auto size = static_cast<std::int32_t>(end - begin);
            kernels::BracketCounts& part = parts[static_cast<std::size_t>(b)];
            if (room - used >= static_cast<std::size_t>(size))
                used += static_cast<std::size_t>(kernels.tally_bracket(v + begin, size, lo, hi, part, mine + used));
            else {
                full[t * 64] = 1;
                kernels.count_bracket(v + begin, size, lo, hi, part);
            }
        }
        // The thread's values counted into buckets while in its cache, for
        // the selection among them.
        if (full[t * 64] == 0)
            count_buckets(mine, used, buckets, counts.data() + t * kBuckets);
    }
    kernels::BracketCounts all;
    std::vector<std::size_t> offsets(static_cast<std::size_t>(blocks));
    for (std::int64_t b = 0; b < blocks; ++b) {
        offsets[static_cast<std::size_t>(b)] = static_cast<std::size_t>(all.between);
        add_counts(all, parts[static_cast<std::size_t>(b)]);
    }
    if (std::none_of(full.begin(), full.end(), [](std::uint8_t f) { return f != 0; }))
        return median_in_bracket(v, n, bracket, all, [&](std::uint64_t rank) {
            return value_of_rank_collected(collected, room, filled, counts, all.between, rank, bracket);
        });
    // A thread ran out of room: the values between are copied again.
    Plane between(static_cast<std::size_t>(all.between)); // every value is written below
#pragma omp parallel for schedule(static)
    for (std::int64_t b = 0; b < blocks; ++b) {
        if (parts[static_cast<std::size_t>(b)].between == 0)
            continue;
        const std::int64_t begin = b * kPlaneBlock, end = std::min(count, begin + kPlaneBlock);
        kernels.copy_between(v + begin, static_cast<std::int32_t>(end - begin), lo, hi,
                             between.data() + offsets[static_cast<std::size_t>(b)]);
    }
    return median_in_bracket(v, n, bracket, all,
                             [&](std::uint64_t rank) { return value_of_rank(between, rank, bracket); });
}

float positive_median(const Plane& variance)
{
    // Each read of the sample misses the caches, so the threads share them.
    const std::size_t n = variance.size();
    std::vector<float> sample(n > 0 ? kMedianSample : 0);
    const auto samples = static_cast<std::int64_t>(sample.size());
#pragma omp parallel for schedule(static)
    for (std::int64_t j = 0; j < samples; ++j)
        sample[static_cast<std::size_t>(j)] = variance[sample_position(j, n)];
    return median_with_sample(variance.data(), n, std::move(sample));
}

} // namespace fracenhance
