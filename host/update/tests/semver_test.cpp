/*
 * Tests parse_semver and compare: each adjacent pair of a ladder is checked in both directions,
 * build metadata must not affect equality, and a list of texts must fail to parse.
 */
#include "host/update/semver.hpp"

#include <gtest/gtest.h>

namespace vorn::host::update {
namespace {

TEST(SemVer, OrdersAsSemanticVersioningSays) {
  // Each is strictly lower than the next.
  const char* ladder[] = {
      "0.1.0",        "0.1.1",         "0.2.0-alpha", "0.2.0-alpha.1", "0.2.0-alpha.beta",
      "0.2.0-beta.2", "0.2.0-beta.11", "0.2.0-rc.1",  "0.2.0",         "0.10.0",
      "1.0.0",        "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ladder); ++i) {
    const auto a = parse_semver(ladder[i]), b = parse_semver(ladder[i + 1]);
    ASSERT_TRUE(a && b) << ladder[i] << " " << ladder[i + 1];
    EXPECT_EQ(compare(*a, *b), std::strong_ordering::less) << ladder[i] << " < " << ladder[i + 1];
    EXPECT_EQ(compare(*b, *a), std::strong_ordering::greater);
  }
  // The leading "v" and the build metadata are both dropped, so the two versions compare equal.
  EXPECT_EQ(compare(*parse_semver("v1.2.3+build.7"), *parse_semver("1.2.3")),
            std::strong_ordering::equal);
}

TEST(SemVer, RefusesWhatIsNotAVersion) {
  for (const char* text :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+",
        " 1.2.3", "1.2.3 ", "-1.2.3", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semver(text)) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace vorn::host::update
