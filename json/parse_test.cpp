/*
 * Checks that parse refuses the same inputs, with the same problem, whether it builds a plain or
 * an ordered document and whether it runs with the default offsets or with Offsets::syntax_only.
 * The cases cover a depth of 64 against 65 levels, a repeated member, the value limit, a leading
 * byte order mark, trailing text and invalid UTF-8.
 */
#include "json/parse.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vorn::json {
namespace {

// Both sides read with the same reader: whatever one refuses, the other does,
// whichever kind of value it builds.
TEST(StrictReading, BothValueKindsRefuseTheSame) {
  struct Case {
    const char* name;
    std::string text;
    // Per the two limit cases, the containing array counts as a value: [1,2,3] is four values and
    // reads under a limit of 4, while [1,2,3,4] is five and is refused.
    std::size_t max_values;
    std::optional<ParseProblem> problem;  // nullopt: reads
  };
  const Case cases[] = {
      {"64 levels", std::string(64, '[') + std::string(64, ']'), any_number_of_values,
       std::nullopt},
      {"65 levels", std::string(65, '[') + std::string(65, ']'), any_number_of_values,
       ParseProblem::too_deep},
      {"repeated member, nested", R"({"a":{"k":1,"k":2}})", any_number_of_values,
       ParseProblem::duplicate_member},
      {"same name at two levels", R"({"a":1,"b":{"a":2}})", any_number_of_values, std::nullopt},
      {"values up to the limit", "[1,2,3]", 4, std::nullopt},
      {"values beyond the limit", "[1,2,3,4]", 4, ParseProblem::too_many_values},
      {"byte order mark", "\xEF\xBB\xBF{}", any_number_of_values, ParseProblem::syntax},
      {"two values", "{} {}", any_number_of_values, ParseProblem::syntax},
      {"invalid UTF-8", "{\"a\":\"\xff\"}", any_number_of_values, ParseProblem::syntax},
  };
  for (const Case& c : cases) {
    const auto plain = parse<nlohmann::json>(c.text, c.max_values);
    const auto ordered = parse<nlohmann::ordered_json>(c.text, c.max_values);
    // Parses as plain JSON again, but with syntax_only offsets, so the case table checks a third
    // reader alongside the two value kinds.
    const auto untracked = parse<nlohmann::json>(c.text, c.max_values, Offsets::syntax_only);
    if (!c.problem) {
      EXPECT_TRUE(plain && ordered && untracked) << c.name;
      continue;
    }
    ASSERT_FALSE(plain) << c.name;
    ASSERT_FALSE(ordered) << c.name;
    ASSERT_FALSE(untracked) << c.name;
    EXPECT_EQ(plain.error().problem, *c.problem) << c.name;
    EXPECT_EQ(ordered.error().problem, *c.problem) << c.name;
    EXPECT_EQ(untracked.error().problem, *c.problem) << c.name;
    // The plain and ordered readers must report the same offset for every problem, not only the
    // same kind.
    EXPECT_EQ(plain.error().offset, ordered.error().offset) << c.name;
    // The syntax_only reader is held to the same offset only for syntax problems; for the other
    // problems only its kind of problem is compared.
    if (*c.problem == ParseProblem::syntax) {
      EXPECT_EQ(untracked.error().offset, plain.error().offset) << c.name;
    }
  }
}

}  // namespace
}  // namespace vorn::json
