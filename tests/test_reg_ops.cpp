// The register operations' exact access sequences, against a recording fake.
#include "fake_reg_io.h"
#include "reg_window.h"

#include <gtest/gtest.h>

namespace {

// Stays closed in every test here: the fake answers the loads and stores, so no mapping is needed.
const reg_window k_window = REG_WINDOW_CLOSED;
constexpr std::uint32_t R84 = REG84_OFFSET;
constexpr std::uint32_t RA0 = REGA0_OFFSET;

// A bare braced list has no type for EXPECT_EQ to deduce, so this makes it a vector.
std::vector<reg_access> seq(std::initializer_list<reg_access> l)
{
    return l;
}

TEST(RegOps, ReadBothLoadsReg84ThenRega0AndStoresNothing)
{
    // Two different values, so that swapped registers would show.
    fake_reset(0x11112222U, 0x33334444U);
    const reg_pair p = reg_window_read_both(&k_window);
    EXPECT_EQ(p.reg84, 0x11112222U);
    EXPECT_EQ(p.rega0, 0x33334444U);
    EXPECT_EQ(g_fake_accesses, seq({{'R', R84, 0x11112222U}, {'R', RA0, 0x33334444U}}));
}

TEST(RegOps, WriteDutyStoresBothThenReportsAFreshLoad)
{
    fake_reset(0, 0);
    // The duty is in the upper half and 100 minus it in the lower: 40 is 0x28, 60 is 0x3C.
    EXPECT_EQ(reg_window_write_duty(&k_window, 40), 0x0028003CU);
    EXPECT_EQ(g_fake_accesses,
              seq({{'W', R84, 0x0028003CU}, {'W', RA0, 0x0028003CU}, {'R', R84, 0x0028003CU}}));

    // A device that keeps only the upper half: the report is what it holds.
    fake_reset(0, 0);
    g_fake_keep_mask = 0xFFFF0000U;
    EXPECT_EQ(reg_window_write_duty(&k_window, 99), 0x00630000U);
    EXPECT_EQ(g_fake_accesses,
              seq({{'W', R84, 0x00630001U}, {'W', RA0, 0x00630001U}, {'R', R84, 0x00630000U}}));
}

TEST(RegOps, HoldWithReg84MatchingIsOneLoadEvenWhenRega0Differs)
{
    // 0x0032 is 50 in both halves, so REG84 already holds duty 50; REGA0 is neither read nor
    // repaired.
    fake_reset(0x00320032U, 0xBAD0BAD0U);
    EXPECT_FALSE(reg_window_hold_duty(&k_window, 50));
    EXPECT_EQ(g_fake_accesses, seq({{'R', R84, 0x00320032U}}));
    EXPECT_EQ(fake_value(RA0), 0xBAD0BAD0U);
}

TEST(RegOps, HoldWithReg84DifferingLoadsThenStoresReg84ThenRega0)
{
    // REGA0 already holds the word for duty 0 and is still stored: REG84 alone decides.
    fake_reset(0x00320032U, 0x00000064U);
    EXPECT_TRUE(reg_window_hold_duty(&k_window, 0));
    EXPECT_EQ(g_fake_accesses,
              seq({{'R', R84, 0x00320032U}, {'W', R84, 0x00000064U}, {'W', RA0, 0x00000064U}}));

    // Held now: the next hold is a single load.
    g_fake_accesses.clear();
    EXPECT_FALSE(reg_window_hold_duty(&k_window, 0));
    EXPECT_EQ(g_fake_accesses, seq({{'R', R84, 0x00000064U}}));
}

TEST(RegOps, HoldAgainstADeviceThatNeverKeepsTheWordWritesEveryTime)
{
    fake_reset(0, 0);
    // Duty 100 is 0x00640000, of which this mask keeps 0, so the load never matches.
    g_fake_keep_mask = 0x0000FFFFU;
    for (int i = 0; i < 3; ++i) {
        // Cleared each time, so that the size counts one call: a load and two stores.
        g_fake_accesses.clear();
        EXPECT_TRUE(reg_window_hold_duty(&k_window, 100));
        EXPECT_EQ(g_fake_accesses.size(), 3U);
    }
}

} // namespace
