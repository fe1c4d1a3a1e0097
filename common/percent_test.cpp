/*
 * Checks percent_decode against a table of inputs and expected outputs. Valid escapes in either
 * letter case become bytes, while a lone or short `%` or a non-hexadecimal digit stays literal.
 */
#include "common/percent.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

struct Case {
  std::string_view in;
  std::string_view out;
};

class PercentDecode : public testing::TestWithParam<Case> {};

TEST_P(PercentDecode, DecodesValidEscapesAndKeepsTheRest) {
  EXPECT_EQ(percent_decode(GetParam().in), GetParam().out);
}

// Decoding runs once over the text, so "%2541" gives "%41" and not "A". "%00" gives a real NUL
// byte, which is why the expected value is a sized string_view.
INSTANTIATE_TEST_SUITE_P(Cases, PercentDecode,
                         testing::Values(Case{"", ""}, Case{"plain", "plain"}, Case{"a%20b", "a b"},
                                         Case{"%41%6a%6A", "Ajj"}, Case{"%", "%"}, Case{"%4", "%4"},
                                         Case{"%4g", "%4g"}, Case{"end%41", "endA"},
                                         Case{"%2541", "%41"},
                                         Case{"%00x", std::string_view("\0x", 2)}));

}  // namespace
}  // namespace vorn
