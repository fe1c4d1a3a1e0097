#include "server/config.hpp"

#include <gtest/gtest.h>

namespace vorn::relay_server {
namespace {

std::expected<Config, std::string> parse(std::initializer_list<std::string_view> args) {
  const std::vector<std::string_view> list(args);
  return parse_arguments(list, "/state/vorn-relay/relay.db");
}

TEST(ParseArguments, DefaultsToTheTwoLocalPorts) {
  const auto config = parse({});
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->listen, (std::vector<std::string>{"127.0.0.1:12000", "127.0.0.1:12001"}));
  EXPECT_EQ(config->db_path, "/state/vorn-relay/relay.db");
  EXPECT_EQ(config->limits.poll_window_ms, 300000u);
}

TEST(ParseArguments, ListenReplacesTheDefaultsAndRepeats) {
  const auto config =
      parse({"--listen", "127.0.0.1:0", "--listen=[::1]:0", "--db", "/tmp/x.db", "--poll-batch=5",
             "--poll-window", "60", "--faucet-cap", "0", "--max-connections", "3"});
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->listen, (std::vector<std::string>{"127.0.0.1:0", "[::1]:0"}));
  EXPECT_EQ(config->db_path, "/tmp/x.db");
  EXPECT_EQ(config->limits.poll_batch, 5u);
  EXPECT_EQ(config->limits.poll_window_ms, 60000u);
  EXPECT_EQ(config->limits.faucet_cap, 0);
  EXPECT_EQ(config->max_connections, 3u);
}

TEST(ParseArguments, RefusesBadInput) {
  for (auto args : {std::vector<std::string_view>{"--poll-batch", "0"},
                    {"--poll-batch", "12x"},
                    {"--poll-batch"},
                    {"--max-connections", "-1"},
                    {"--frobnicate"},
                    {"--db", ""},
                    {"--faucet-cap", "1e3"}}) {
    EXPECT_FALSE(parse_arguments(args, "/d").has_value()) << args[0];
  }
}

TEST(DefaultDbPath, PrefersAnAbsoluteXdgStateHome) {
  EXPECT_EQ(default_db_path("/xdg", "/home/u"), "/xdg/vorn-relay/relay.db");
  EXPECT_EQ(default_db_path("relative", "/home/u"), "/home/u/.local/state/vorn-relay/relay.db");
  EXPECT_EQ(default_db_path(std::nullopt, "/home/u"), "/home/u/.local/state/vorn-relay/relay.db");
  EXPECT_FALSE(default_db_path(std::nullopt, std::nullopt).has_value());
}

}  // namespace
}  // namespace vorn::relay_server
