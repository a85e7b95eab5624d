// The exact median of the positive variances of a whole image from per-tile
// histograms of their bit patterns. Positive floats order like their bits,
// so the value at rank m / 2 is found bucket by bucket: its upper 16 bits
// from the first pass, its lower 16 from the second.
#include <fracenhance/tiled.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace fracenhance {

namespace {

std::uint32_t bits_of(float v)
{
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// Moves rank through the bins; returns the bin that holds it and leaves
// rank as the position inside that bin. rank < the histogram's total.
std::uint32_t bin_of_rank(const Histogram& h, std::uint64_t& rank)
{
    std::uint32_t b = 0;
    while (rank >= h[b])
        rank -= h[b++];
    return b;
}

void check_bins(const Histogram& h)
{
    if (h.size() != kHistogramBins)
        throw std::invalid_argument("a median histogram has 65536 bins");
}

} // namespace

Histogram upper_bits_histogram(const Plane& variance)
{
    Histogram h(kHistogramBins, 0);
    count_upper_bits(variance, h);
    return h;
}

// Neighbouring variances often share their upper bits: counted into one
// histogram, each increment of a run would wait for the one before it
// through memory. Four histograms, a value's by its index modulo four,
// break that chain; planes too small to repay clearing them take one.
constexpr std::size_t kWays = 4;
constexpr std::size_t kWaysFrom = std::size_t{1} << 20;
// Values per round of the four, so that no 32-bit count overflows.
constexpr std::size_t kWaysRound = std::size_t{1} << 30;

void count_upper_bits(const Plane& variance, Histogram& counts)
{
    check_bins(counts);
    const float* v = variance.data();
    const std::size_t n = variance.size();
    if (n < kWaysFrom) {
        for (std::size_t i = 0; i < n; ++i)
            if (v[i] > 0.0f)
                ++counts[bits_of(v[i]) >> 16];
        return;
    }
    std::vector<std::uint32_t> ways(kWays * kHistogramBins);
    for (std::size_t begin = 0; begin < n; begin += kWaysRound) {
        const std::size_t end = n - begin < kWaysRound ? n : begin + kWaysRound;
        std::fill(ways.begin(), ways.end(), 0u);
        std::size_t i = begin;
        for (; i + kWays <= end; i += kWays)
            for (std::size_t w = 0; w < kWays; ++w)
                if (v[i + w] > 0.0f)
                    ++ways[w * kHistogramBins + (bits_of(v[i + w]) >> 16)];
        for (; i < end; ++i)
            if (v[i] > 0.0f)
                ++ways[bits_of(v[i]) >> 16];
        for (std::size_t b = 0; b < kHistogramBins; ++b)
            counts[b] += std::uint64_t{ways[b]} + ways[kHistogramBins + b] + ways[2 * kHistogramBins + b] +
                         ways[3 * kHistogramBins + b];
    }
}

void add_histogram(Histogram& total, const Histogram& part)
{
    check_bins(total);
    check_bins(part);
    for (std::size_t b = 0; b < kHistogramBins; ++b)
        total[b] += part[b];
}

MedianBucket median_bucket(const Histogram& upper_total)
{
    check_bins(upper_total);
    std::uint64_t m = 0;
    for (const std::uint64_t c : upper_total)
        m += c;
    MedianBucket bucket;
    if (m == 0)
        return bucket;
    bucket.found = true;
    bucket.rank = m / 2; // the upper median: index m / 2 of the sorted values
    bucket.upper = bin_of_rank(upper_total, bucket.rank);
    return bucket;
}

Histogram lower_bits_histogram(const Plane& variance, const MedianBucket& bucket)
{
    Histogram h(kHistogramBins, 0);
    count_lower_bits(variance, bucket, h);
    return h;
}

void count_lower_bits(const Plane& variance, const MedianBucket& bucket, Histogram& counts)
{
    check_bins(counts);
    if (!bucket.found)
        return;
    for (const float v : variance) {
        const std::uint32_t bits = bits_of(v);
        if (v > 0.0f && bits >> 16 == bucket.upper)
            ++counts[bits & 0xFFFFu];
    }
}

float median_from_lower(const MedianBucket& bucket, const Histogram& lower_total)
{
    if (!bucket.found)
        return 1.0f;
    check_bins(lower_total);
    std::uint64_t total = 0;
    for (const std::uint64_t c : lower_total)
        total += c;
    if (bucket.rank >= total)
        throw std::invalid_argument("the second histogram does not hold the median's bucket");
    std::uint64_t rank = bucket.rank;
    const std::uint32_t bits = bucket.upper << 16 | bin_of_rank(lower_total, rank);
    float median;
    std::memcpy(&median, &bits, sizeof median);
    return median;
}

} // namespace fracenhance
