/*
 * Checks parse_strict's bounds and refusal texts. Repeated members at any depth, nesting past 64
 * levels and too many values are refused with a named reason; other failures give only a byte
 * offset. A request within the bounds parses to the same value nlohmann::json gives.
 */
#include "server/request_json.hpp"

#include <gtest/gtest.h>

namespace vorn::relay_server {
namespace {

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(ParseStrict, RefusesWhatNoRequestNeedsWithoutQuotingIt) {
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"repeated member, nested", R"({"a":{"k":1,"k":2}})", "JSON object has a repeated member"},
      {"65 levels", repeat("[", 65) + repeat("]", 65), "JSON nested too deeply"},
      {"many small objects", "[" + repeat("{},", 5000) + "{}]", "JSON has too many values"},
      {"object of objects",
       "{" +
           [] {
             std::string members;
             for (int i = 0; i < 5000; ++i)
               members += (i ? ",\"" : "\"") + std::to_string(i) + "\":{}";
             return members;
           }() +
           "}",
       "JSON has too many values"},
      {"number beyond double", R"({"secret":"k3y","n":1e400})", "Malformed JSON at byte 25"},
      {"two values", R"({} {})", "Malformed JSON at byte 4"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_strict(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error(), c.error) << c.name;
  }
}

TEST(ParseStrict, KeepsEveryValueOfAnOrdinaryRequest) {
  const std::string text =
      R"({"type":"x","data":{"a":[1,-2,3.5,true,null,"s",{}],"b":{"c":18446744073709551615}}})";
  auto parsed = parse_strict(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, nlohmann::json::parse(text));
  EXPECT_TRUE(parse_strict(repeat("[", 64) + repeat("]", 64)).has_value());
}

}  // namespace
}  // namespace vorn::relay_server
