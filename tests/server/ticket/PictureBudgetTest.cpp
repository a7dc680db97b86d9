/*
 * Drives one budget through reservations that are granted, refused at once, made to wait, or timed
 * out, checking the bytes in use along the way. A reservation holds its bytes and its decoder slot
 * until it is overwritten with an empty one, which is what lets a waiting thread go on.
 */
#include "PictureBudget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace pexolin {
namespace {

using namespace std::chrono_literals;

TEST(PictureBudget, OnePictureNeverTakesMoreThanItsShare)
{
    // Four shares are free, so only the per-picture limit can refuse here; one byte over 512 MiB
    // is reported rounded up, as 513.
    PictureBudget budget(4 * PictureBudget::perPicture, 4, 1s);
    auto const refused = budget.reserve(PictureBudget::perPicture + 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the picture needs 513 MiB, more than the 512 MiB allowed");

    auto reservation = budget.reserve(100);
    ASSERT_TRUE(reservation);
    EXPECT_FALSE(reservation->growTo(PictureBudget::perPicture + 1));
    EXPECT_EQ(reservation->bytes(), 100u) << "a refused growth keeps what was held";
    EXPECT_TRUE(reservation->growTo(1000));
    EXPECT_EQ(budget.inUse(), 1000u);
}

TEST(PictureBudget, DecodersWaitTheirTurnForMemoryAndSlots)
{
    // The 20s limit far outlasts the 100ms checks, so a waiting reservation is still pending when
    // its turn comes.
    PictureBudget budget(1000, 2, 20s);
    auto first = budget.reserve(600);
    ASSERT_TRUE(first);

    // Does not fit beside the first: waits until it is released.
    auto second = std::async(std::launch::async, [&] { return budget.reserve(600); });
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
    *first = {};
    auto granted = second.get();
    ASSERT_TRUE(granted);
    EXPECT_EQ(budget.inUse(), 600u);

    // Two decoders at most, whatever memory is left.
    auto small = budget.reserve(1);
    ASSERT_TRUE(small);
    // Only 601 of 1000 bytes are held, so the slot count alone blocks this one.
    auto third = std::async(std::launch::async, [&] { return budget.reserve(1); });
    EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
    *small = {};
    EXPECT_TRUE(third.get());
}

TEST(PictureBudget, AWaitThatRunsOutIsAFailureNotAHang)
{
    PictureBudget budget(1000, 1, 50ms);
    auto held = budget.reserve(10);
    ASSERT_TRUE(held);
    auto const refused = budget.reserve(10);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "other pictures held the decoding memory for too long");
    EXPECT_EQ(budget.inUse(), 10u);
}

}
}
