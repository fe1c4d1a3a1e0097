/*
 * Tests the three UTF-8 helpers: lossy decoding against named byte vectors, the length held back
 * for chunked reads, and white-space trimming. Each parameterized case is shown by its name.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

// name labels the generated test and its failure output; bytes is the decoder's input and text
// what must follow the prefix.
struct DecodeCase {
  const char* name;
  std::string bytes;
  std::string text;
};
// gtest calls this PrintTo to show a failing case by its name instead of dumping its raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name;
}

class Utf8Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8Decode, ReplacesEachMaximalInvalidSubpart) {
  // The prefix checks that decoding appends to what out already holds rather than replacing it.
  std::string out = "kept:";
  append_utf8_lossy(out, GetParam().bytes);
  EXPECT_EQ(out, "kept:" + GetParam().text);
}

// r is U+FFFD in UTF-8, the replacement each invalid subpart becomes.
const std::string r = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Vectors, Utf8Decode,
    ::testing::Values(
        DecodeCase{"empty", "", ""},
        DecodeCase{"ascii_with_nul", std::string("a\0b", 3), std::string("a\0b", 3)},
        DecodeCase{"valid_multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                   "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        DecodeCase{"lone_continuation", "a\x80z", "a" + r + "z"},
        DecodeCase{"overlong_c0", "\xC0\xAF", r + r},
        DecodeCase{"overlong_e0", "\xE0\x80\xAF", r + r + r},
        DecodeCase{"surrogate", "\xED\xA0\x80", r + r + r},
        DecodeCase{"above_max", "\xF4\x90\x80\x80", r + r + r + r},
        DecodeCase{"invalid_lead_f5", "\xF5\x80", r + r},
        // A truncated sequence is one replacement, and the byte that broke it starts afresh.
        DecodeCase{"truncated_then_ascii", "\xE2\x82z", r + "z"},
        DecodeCase{"truncated_four_byte", "\xF0\x9F\x98", r},
        DecodeCase{"truncated_then_valid", "\xF0\x9F\xC3\xA9", r + "\xC3\xA9"},
        // The WHATWG example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
        DecodeCase{"whatwg_sample", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                   "a" + r + r + r + "b" + r + "c" + r + r + "d"},
        DecodeCase{"ff_fe", "\xFF\xFE", r + r}),
    [](const auto& tested) { return std::string(tested.param.name); });

// Only a tail that could still become a valid sequence is held. "\xF0\x9F" gives 2, but "\xF0\x80"
// gives 0, because 0x80 is below F0's lower bound of 0x90. "x\xE2\x82\xAC" gives 0, because E2
// needs only 2 continuation bytes and 3 are already there.
TEST(Utf8Suffix, HoldsBackOnlyAValidUnfinishedSequence) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},          {"abc", 0},           {"x\xE2", 1},
      {"x\xE2\x82", 2}, {"x\xE2\x82\xAC", 0}, {"\xF0\x9F\x98", 3},
      {"\xF0\x9F", 2},  {"\xF0\x80", 0},  // overlong start
      {"\xED\xA0", 0},  {"\x80", 0},          {"a\xBF\xBF", 0},
      {"\xFF", 0},      {"\xC3", 1},          {"\xC3\xA9", 0},
      {"\xF4\x90", 0},  // above U+10FFFF
  };
  for (const auto& [bytes, held] : cases) EXPECT_EQ(unfinished_utf8_suffix(bytes), held) << bytes;
}

struct TrimCase {
  const char* name;
  std::string text;
  std::string trimmed;
};
void PrintTo(const TrimCase& c, std::ostream* os) {
  *os << c.name;
}

class Utf8Trim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Utf8Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_unicode_whitespace(GetParam().text), GetParam().trimmed);
}

// U+200B (E2 80 8B) lies just past the E2 80 80 to 8A range of spaces, so it is not trimmed. A
// trailing space after U+FFFD goes, while the replacement's three bytes stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Trim,
    ::testing::Values(TrimCase{"ascii", " \t\r\n{}\n\n", "{}"},
                      TrimCase{"only_line_feeds", "\n\n\n", ""},
                      TrimCase{"nbsp_and_ideographic", "\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8\xC2\x85",
                               "x"},
                      TrimCase{"inner_kept", " a b ", "a b"},
                      TrimCase{"zero_width_space_is_not_white", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
                      TrimCase{"vertical_tab_and_form_feed", "\x0B\x0Cx\x0B", "x"},
                      TrimCase{"replacement_kept", r + " ", r}),
    [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace vorn
