/*
 * Tests record reading with Item, a record of a name, an unsigned count, an optional signed delta
 * and a list of tags. read_item parses one text into each document kind and reads it twice, once
 * showing and once hiding the found value. Each case can therefore check the problem, expected
 * kind, path and member for both readers, plus the two wordings. A second test drives read_checked
 * with a check that records member names. It shows that a refused member stops reading before
 * later members are type-checked.
 */
#include "json/record.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::json {
namespace {

struct Item {
  std::string name;
  std::uint64_t count = 0;
  std::optional<std::int64_t> delta;
  std::vector<std::string> tags;

  // The declared order (name, count, delta, tags) is the order in which members are read, checked
  // and written.
  static constexpr auto json_layout() {
    return layout("Item", field("name", &Item::name), field("count", &Item::count),
                  field("delta", &Item::delta), field("tags", &Item::tags));
  }
};

// The failure of reading text as an Item, from both kinds of document, with
// the found value shown and hidden.
struct Outcome {
  ReadFailure shown;
  ReadFailure hidden;
};

template <Document J>
std::optional<Outcome> read_item(std::string_view text) {
  // J::parse throws on malformed text; every case here is well-formed JSON, so only the record
  // reading can fail.
  const J document = J::parse(text);
  Item item;
  Reader shown;
  Reader hidden(Found::hidden);
  // The same item takes both reads, so the second read overwrites whatever the first had filled
  // in.
  const bool read_shown = read_value(document, item, shown);
  const bool read_hidden = read_value(document, item, hidden);
  // Hiding the found value changes only the wording, never whether the read succeeds.
  EXPECT_EQ(read_shown, read_hidden) << text;
  if (read_shown) return std::nullopt;
  return Outcome{shown.failure(), hidden.failure()};
}

TEST(RecordReading, FailuresSayWhatAndWhereAndHideTheValueWhenAsked) {
  // A failure at the root has an empty path. A bad count gives the path {"count"}, and an object
  // as the second tag gives {"tags", 1}. member is set only for missing_member.
  const struct {
    const char* text;
    ReadProblem problem;
    Expected expected;
    std::vector<PathStep> path;
    std::string_view member;
    std::string shown;
    std::string hidden;
  } cases[] = {
      {R"("k3y")",
       ReadProblem::wrong_type,
       Expected::object,
       {},
       {},
       R"(invalid type: string "k3y", expected an Item object)",
       "invalid type: expected an Item object"},
      {R"({"count":1,"tags":[]})",
       ReadProblem::missing_member,
       Expected::other,
       {},
       "name",
       "missing field `name`",
       "missing field `name`"},
      {R"({"name":"k3y","count":-1,"tags":[]})",
       ReadProblem::out_of_range,
       Expected::u64,
       {"count"},
       {},
       "invalid value: integer `-1`, expected an unsigned 64-bit integer",
       "invalid value: expected an unsigned 64-bit integer"},
      {R"({"name":"n","count":1,"delta":"k3y","tags":[]})",
       ReadProblem::wrong_type,
       Expected::i64,
       {"delta"},
       {},
       R"(invalid type: string "k3y", expected a signed 64-bit integer)",
       "invalid type: expected a signed 64-bit integer"},
      {R"({"name":"n","count":1,"tags":["a",{"k3y":1}]})",
       ReadProblem::wrong_type,
       Expected::string,
       {"tags", std::size_t{1}},
       {},
       "invalid type: object, expected a string",
       "invalid type: expected a string"},
  };
  for (const auto& c : cases) {
    // The expectations must hold alike for the ordered and the plain document.
    for (const auto& outcome : {read_item<Json>(c.text), read_item<nlohmann::json>(c.text)}) {
      ASSERT_TRUE(outcome) << c.text;
      for (const ReadFailure& failure : {outcome->shown, outcome->hidden}) {
        EXPECT_EQ(failure.problem, c.problem) << c.text;
        EXPECT_EQ(failure.expected, c.expected) << c.text;
        EXPECT_EQ(failure.path, c.path) << c.text;
        EXPECT_EQ(failure.member, c.member) << c.text;
      }
      EXPECT_EQ(outcome->shown.description, c.shown);
      EXPECT_EQ(outcome->hidden.description, c.hidden);
    }
  }
  // A null delta reads as nullopt, so the whole read succeeds and read_item returns no outcome.
  EXPECT_FALSE(read_item<Json>(R"({"name":"n","count":1,"delta":null,"tags":[]})"));
}

// A record's own rule on one member is judged before later members are read,
// so the first fault in declared order is the one reported.
TEST(RecordReading, ChecksRunAfterEachMemberInDeclaredOrder) {
  // Both name (empty) and count (a string) are wrong, so the test can show which fault is reported
  // first.
  const auto document = Json::parse(R"({"name":"","count":"many","tags":[]})");
  Item item;
  Reader reader;
  std::vector<std::string_view> checked;
  const bool read = read_checked(document, item, reader, [&](std::string_view name) {
    checked.push_back(name);
    // reader.fail returns false, so the check passes unless the member is name and name is empty.
    return name != "name" || !item.name.empty() || reader.fail("empty name");
  });
  EXPECT_FALSE(read);
  // The && fold stopped after name, so count's wrong type was never read or reported.
  EXPECT_EQ(checked, std::vector<std::string_view>{"name"});
  EXPECT_EQ(reader.failure().problem, ReadProblem::invalid);
  EXPECT_EQ(reader.failure().description, "empty name");

  // The extra member x is ignored. delta is absent, so it is reset to nullopt, yet the check still
  // runs for it.
  const auto good = nlohmann::json::parse(R"({"name":"n","count":2,"tags":["t"],"x":1})");
  checked.clear();
  ASSERT_TRUE(read_checked(good, item, reader, [&](std::string_view name) {
    checked.push_back(name);
    return true;
  }));
  EXPECT_EQ(checked, (std::vector<std::string_view>{"name", "count", "delta", "tags"}));
  EXPECT_EQ(item.count, 2u);
  EXPECT_EQ(item.delta, std::nullopt);
}

}  // namespace
}  // namespace vorn::json
