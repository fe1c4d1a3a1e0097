/*
 * Tests split_origin and RelayOrigins through their public calls: splitting a table of origin
 * texts, check() against configured hosts and ports, a saved list read by a new object on the same
 * file, damaged files falling back to the defaults, and a failed write leaving the list unchanged.
 * Each test works in its own TempDir, so an object starts with no file and keeps its defaults
 * unless the test writes one first.
 */
#include "host/relay_origins.hpp"

#include "host/platform/tests/test_temp_dir.hpp"

#include <gtest/gtest.h>

namespace vorn::host {
namespace {

using json = nlohmann::ordered_json;
using platform::testing::TempDir;

TEST(RelayOrigins, OriginsSplitAsThePageSplitsThem) {
  using Split = std::optional<RelayOrigin>;
  // The digit loop stops at the first non-digit, so "relay:12000abc" keeps 12000; for the long run
  // of nines the running value is 99999 after five digits, already above 65535, so split_origin
  // returns nullopt before the value could overflow.
  const std::pair<const char*, Split> cases[] = {
      {"relay.example:12000", Split{{"relay.example", 12000}}},
      {"relay:12000abc", Split{{"relay", 12000}}},
      {"relay:0", Split{{"relay", 0}}},
      {"relay:65535", Split{{"relay", 65535}}},
      {"relay:65536", std::nullopt},
      {"relay:99999999999999999999", std::nullopt},
      {"relay", std::nullopt},
      {"relay:", std::nullopt},
      {"relay:-1", std::nullopt},
      {"::1:12000", std::nullopt},  // no digits right after the first colon
  };
  for (const auto& [origin, expected] : cases) EXPECT_EQ(split_origin(origin), expected) << origin;
}

TEST(RelayOrigins, OnlyConfiguredHostsAndPortsPass) {
  TempDir dir;
  // No file exists yet, so these defaults apply; "Relay.Example" in the list still matches lower-
  // or mixed-case requests because same_host folds ASCII letters on both sides.
  const RelayOrigins origins(dir.path() / "origins.json", {"Relay.Example:12000", "10.0.0.1:7"});
  // "relay.example." fails because same_host compares the whole text letter by letter after case
  // folding, so a trailing dot makes a different host.
  const std::pair<json, bool> cases[] = {
      {{{"host", "relay.example"}, {"port", 12000}}, true},
      {{{"host", "RELAY.example"}, {"port", 12000}}, true},
      {{{"host", "10.0.0.1"}, {"port", 7}}, true},
      {{{"host", "relay.example"}, {"port", 12001}}, false},
      {{{"host", "127.0.0.1"}, {"port", 12000}}, false},
      {{{"host", "relay.example."}, {"port", 12000}}, false},
      {{{"host", "10.0.0.1"}, {"port", 22}}, false},
  };
  for (const auto& [args, passes] : cases) {
    const auto allowed = origins.check(args);
    EXPECT_EQ(allowed.has_value(), passes) << args.dump();
    if (!allowed) {
      // The refusal starts with a quote because check() writes the host as a JSON string.
      EXPECT_TRUE(allowed.error().starts_with("Not allowed to connect to \"")) << allowed.error();
      EXPECT_TRUE(allowed.error().ends_with(": it is not one of the configured relay origins"));
    }
  }
  // Arguments the relay commands cannot read are theirs to refuse.
  for (const auto& args : {json::object(), json{{"host", "x"}}, json{{"host", 1}, {"port", 2}},
                           json{{"host", "x"}, {"port", 70000}}}) {
    // None of these gives a string host and a port that fits 16 bits (no port, a numeric host,
    // 70000), so the reader fails and check() passes them without looking at the list.
    EXPECT_TRUE(origins.check(args)) << args.dump();
  }
}

TEST(RelayOrigins, TheSavedListIsReadAtTheNextStartAndAnEmptyListRefusesAll) {
  TempDir dir;
  const auto file = dir.path() / "origins.json";
  const std::vector<std::string> defaults{"127.0.0.1:12000"};
  // With no file present, read_list returns nullopt and the constructor keeps the defaults.
  EXPECT_EQ(RelayOrigins(file, defaults).list(), defaults);
  {
    RelayOrigins origins(file, defaults);
    // set() writes the file before updating memory; the block ends this object so the next one
    // learns the list only from the file.
    ASSERT_TRUE(origins.set({"relay.example:4000"}));
  }
  const RelayOrigins restarted(file, defaults);
  EXPECT_EQ(restarted.list(), std::vector<std::string>{"relay.example:4000"});
  // The default origin is refused: a saved list replaces the defaults rather than adding to them.
  EXPECT_FALSE(restarted.check({{"host", "127.0.0.1"}, {"port", 12000}}));

  RelayOrigins emptied(file, defaults);
  // An empty vector is saved as an empty JSON array, which reads back as a valid list rather than
  // as damage, so every origin is refused.
  ASSERT_TRUE(emptied.set({}));
  const RelayOrigins after(file, defaults);
  EXPECT_TRUE(after.list().empty());
  EXPECT_FALSE(after.check({{"host", "127.0.0.1"}, {"port", 12000}}));
}

TEST(RelayOrigins, ADamagedFileLeavesTheBuiltInOrigins) {
  TempDir dir;
  const std::vector<std::string> defaults{"127.0.0.1:12000"};
  // Truncated JSON, an object instead of a list, a list holding a number, and very deeply nested
  // arrays must all end in the defaults.
  for (const std::string& text :
       {std::string("{"), std::string("{}"), std::string(R"(["127.0.0.1:1",5])"),
        std::string(100'000, '[') + std::string(100'000, ']')}) {
    dir.write("origins.json", text);
    EXPECT_EQ(RelayOrigins(dir.path() / "origins.json", defaults).list(), defaults);
  }
}

TEST(RelayOrigins, AFailedWriteChangesNothing) {
  TempDir dir;
  // A folder in the way of the final rename.
  std::filesystem::create_directory(dir.path() / "origins.json");
  // exists() finds the directory but is_regular_file() does not, so read_list treats it as damage
  // and the defaults apply.
  RelayOrigins origins(dir.path() / "origins.json", {"127.0.0.1:12000"});
  // set() returns the write error, and m_origins is assigned only after a successful write, so the
  // defaults remain.
  EXPECT_FALSE(origins.set({"elsewhere:1"}));
  EXPECT_EQ(origins.list(), std::vector<std::string>{"127.0.0.1:12000"});
}

}  // namespace
}  // namespace vorn::host
