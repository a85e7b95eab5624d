// Runs where one thread of the team is held back each time it takes a piece
// of the shared work, as a thread the system deschedules is, so that the
// others take most of its pieces: every result is still the literal
// reference's, bit for bit, whichever thread stalls (the first, which also
// runs the serial steps, or another). Runs once per kernel path.
#include <fracenhance/adaptive_order.hpp>
#include <fracenhance/fractional_filter.hpp>
#include "equivalence/literal_reference.hpp"
#include "kernels/kernels.hpp"
#include "run_pipeline/enhance_in_tiles.hpp"
#include "run_pipeline/tool_settings.hpp"
#include "support/test_images.hpp"

#include <gtest/gtest.h>

#include <omp.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using namespace fracenhance;

namespace {

std::atomic<int> stalled_thread{-1};
std::atomic<int> stalls{0};

void hold_back_one_thread()
{
    if (omp_get_thread_num() == stalled_thread.load()) {
        stalls.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
}

// The hook installed for the life of a test case.
struct StalledThread {
    explicit StalledThread(int thread)
    {
        stalled_thread = thread;
        stalls = 0;
        kernels::set_piece_hook(hold_back_one_thread);
    }
    ~StalledThread() { kernels::set_piece_hook(nullptr); }
};

bool same_bits(const Plane& a, const reference::Plane& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(StalledThread, EveryResultIsTheReferences)
{
    // Enough rows for dozens of pieces in each shared loop: bands, stretch
    // pieces, column-sum pieces, median blocks and file tiles.
    const std::int32_t width = 1100, height = 1300;
    const Plane src = random_grey_plane(width, height, 77);
    BytePlane samples(src.size());
    for (std::size_t i = 0; i < src.size(); ++i)
        samples[i] = static_cast<std::uint8_t>(src[i]);
    const BytePlane fixed = with_threads(1, [&] { return reference::enhance_fixed(src, width, height, 0.6f, 9); });
    const BytePlane adaptive =
        with_threads(1, [&] { return reference::enhance_adaptive(src, width, height, 7, 0.3f, 0.9f, 9); });
    const reference::Plane variance = with_threads(1, [&] { return reference::local_variance(src, width, height, 7); });
    for (const int thread : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "thread " << thread << " stalls");
        const StalledThread stall(thread);
        with_threads(4, [&] {
            EXPECT_EQ(enhance_fixed(src, width, height, 0.6f, 9), fixed);
            EXPECT_EQ(enhance_fixed(Plane(src), width, height, 0.6f, 9), fixed);
            EXPECT_EQ(enhance_adaptive(src, width, height, 7, 0.3f, 0.9f, 9), adaptive);
            EXPECT_TRUE(same_bits(local_variance(src, width, height, 7), variance));
            EXPECT_EQ(cli::enhance_in_tiles(samples, width, height, 0.6f), fixed);
            EXPECT_EQ(cli::enhance_in_tiles(samples, width, height, 0.0f), adaptive);
            return 0;
        });
        // The hook ran: the stalled thread took some pieces, far from all.
        EXPECT_GT(stalls.load(), 0);
    }
}

} // namespace
