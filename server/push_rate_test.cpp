/*
 * Checks PushRate at 1000 bytes a second with a 4000-byte burst: one bucket for each network,
 * refusal when short, refill over time, and forgetting rested buckets.
 */
#include "server/push_rate.hpp"

#include <gtest/gtest.h>

namespace vorn::relay_server {
namespace {

TEST(PushRate, EachNetworkHasItsBurstThenItsRateAndIsForgottenWhenRested) {
  PushRate rate(1000, 4000);  // 1000 bytes a second, 4000 at once
  EXPECT_TRUE(rate.take("a", 3000, 0));
  // Only 1000 of the 4000 remain after the first take.
  EXPECT_FALSE(rate.take("a", 1500, 0));
  EXPECT_TRUE(rate.take("b", 4000, 0)) << "another network has its own bucket";
  EXPECT_TRUE(rate.take("a", 1500, 500));  // 1000 left + 500 refilled
  EXPECT_FALSE(rate.take("a", 1, 500));
  // At 3000 ms, a holds 2500 and b holds 3000, both below 4000, so both are kept.
  rate.forget_full(3000);
  EXPECT_EQ(rate.networks(), 2u);
  // By 10000 ms both have refilled to 4000 and are dropped.
  rate.forget_full(10'000);
  EXPECT_EQ(rate.networks(), 0u);
  EXPECT_TRUE(PushRate(0, 0).take("a", 1 << 30, 0)) << "0 is no limit";
}

}  // namespace
}  // namespace vorn::relay_server
