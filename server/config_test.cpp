/*
 * Tests for the relay's settings, run with GoogleTest: command-line parsing, the translation of
 * configuration-file lines into flags, the merging of a file with flags in load_config, and the
 * choice of default database path. Most tests compare whole results or exact error texts, so a
 * change to a message or a default fails here. The file test writes a real temporary file,
 * rewrites it for the error cases and removes it to check the missing-file message.
 */
#include "server/config.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace vorn::relay_server {
namespace {

std::expected<Config, std::string> parse(std::initializer_list<std::string_view> args) {
  const std::vector<std::string_view> list(args);
  // Every parse() call gets the same fallback path, so a test can see that db_path comes from it
  // when no --db is given.
  return parse_arguments(list, "/state/vorn-relay/relay.db");
}

TEST(ParseArguments, DefaultsToTheTwoLocalPorts) {
  const auto config = parse({});
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->listen, (std::vector<std::string>{"127.0.0.1:12000", "127.0.0.1:12001"}));
  EXPECT_EQ(config->db_path, "/state/vorn-relay/relay.db");
  // The default is in milliseconds; the next test shows the flag takes seconds, since
  // --poll-window 60 becomes 60000.
  EXPECT_EQ(config->limits.poll_window_ms, 300000u);
}

TEST(ParseArguments, ListenReplacesTheDefaultsAndRepeats) {
  // Mixes the "--name value" and "--name=value" forms. The first --listen drops both default
  // addresses, and the second then adds to the list.
  const auto config =
      parse({"--listen", "127.0.0.1:0", "--listen=[::1]:0", "--db", "/tmp/x.db", "--poll-batch=5",
             "--poll-window", "60", "--faucet-cap", "0", "--max-connections", "3"});
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->listen, (std::vector<std::string>{"127.0.0.1:0", "[::1]:0"}));
  EXPECT_EQ(config->db_path, "/tmp/x.db");
  EXPECT_EQ(config->limits.poll_batch, 5u);
  EXPECT_EQ(config->limits.poll_window_ms, 60000u);
  // A faucet cap of zero is accepted, while a poll batch of zero is refused below.
  EXPECT_EQ(config->limits.faucet_cap, 0);
  EXPECT_EQ(config->max_connections, 3u);
}

// Each argument list must fail: zero, trailing junk, a missing value, a negative count, an unknown
// flag, an empty path and exponent notation. args[0] names the failing case.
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

TEST(ConfigFile, LinesBecomeFlagsAndErrorsNameTheirLine) {
  // The text has a comment line, a blank line, padding spaces and a CRLF ending; all of it must
  // vanish from the resulting "--name=value" flags.
  auto flags = config_file_flags(
      "# a relay\n\n  listen = 0.0.0.0:12000 \r\nlisten=[::]:12000\nmax-connections = 9\n");
  ASSERT_TRUE(flags.has_value()) << flags.error();
  EXPECT_EQ(*flags, (std::vector<std::string>{"--listen=0.0.0.0:12000", "--listen=[::]:12000",
                                              "--max-connections=9"}));
  const std::pair<const char*, const char*> bad[] = {
      {"listen 0.0.0.0:1", "line 1: expected name = value"},
      {"\n\npoll-batch = 0", "line 3: --poll-batch takes a whole number from 1 to 10000"},
      {"frobnicate = 1", "line 1: Unknown option --frobnicate (see --help)"},
      {"config = /etc/other", "line 1: \"config\" cannot be set here"},
      {"help = yes", "line 1: \"help\" cannot be set here"},
      {"--db = /x", "line 1: \"--db\" cannot be set here"},
      {"db =", "line 1: --db needs a path"},
  };
  for (const auto& [text, error] : bad) {
    auto refused = config_file_flags(text);
    ASSERT_FALSE(refused.has_value()) << text;
    EXPECT_EQ(refused.error(), error);
  }
}

TEST(ConfigFile, FlagsWinOverTheFile) {
  // The process id in the file name keeps concurrent test runs from sharing one file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("vorn-relay-config-" + std::to_string(::getpid()) + ".conf");
  std::ofstream(path) << "listen = 0.0.0.0:12000\nlisten = [::]:12000\ndb = /var/lib/r.db\n"
                         "poll-batch = 7\nlog-file = /var/log/r.log\n";
  const std::string config_flag = "--config=" + path.string();
  struct Case {
    std::vector<std::string_view> args;
    std::vector<std::string> listen;
    std::string db;
    std::size_t poll_batch;
  };
  // The second case puts --listen before --config and still wins, so flags override the file
  // whatever their order. Settings the flags leave alone, such as db here, keep the file's values.
  const Case cases[] = {
      {{config_flag}, {"0.0.0.0:12000", "[::]:12000"}, "/var/lib/r.db", 7},
      {{"--listen", "127.0.0.1:1", config_flag, "--poll-batch", "3"},
       {"127.0.0.1:1"},
       "/var/lib/r.db",
       3},
      {{config_flag, "--db", "/other.db"}, {"0.0.0.0:12000", "[::]:12000"}, "/other.db", 7},
  };
  for (const auto& c : cases) {
    auto config = load_config(c.args, "/default.db");
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->listen, c.listen);
    EXPECT_EQ(config->db_path, c.db);
    EXPECT_EQ(config->limits.poll_batch, c.poll_batch);
    // No case sets --log-file, so each must keep the file's value.
    EXPECT_EQ(config->log_file, "/var/log/r.log");
  }
  std::ofstream(path) << "poll-batch = 7\npoll-window = forever\n";
  auto bad = load_config(std::vector<std::string_view>{config_flag}, "/d");
  ASSERT_FALSE(bad.has_value());
  // File errors are prefixed with the file's path before the line number.
  EXPECT_EQ(bad.error(),
            path.string() + " line 2: --poll-window takes a whole number from 1 to 604800");
  std::filesystem::remove(path);
  auto missing = load_config(std::vector<std::string_view>{config_flag}, "/d");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Cannot read the configuration file " + path.string());

  // Without --config, nothing is read and log_file stays empty.
  auto without = load_config(std::vector<std::string_view>{}, "/d");
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->db_path, "/d");
  EXPECT_EQ(without->log_file, "");
}

TEST(DefaultDbPath, PrefersAnAbsoluteXdgStateHome) {
  EXPECT_EQ(default_db_path("/xdg", "/home/u"), "/xdg/vorn-relay/relay.db");
  // A relative XDG_STATE_HOME is ignored in favour of HOME.
  EXPECT_EQ(default_db_path("relative", "/home/u"), "/home/u/.local/state/vorn-relay/relay.db");
  EXPECT_EQ(default_db_path(std::nullopt, "/home/u"), "/home/u/.local/state/vorn-relay/relay.db");
  EXPECT_FALSE(default_db_path(std::nullopt, std::nullopt).has_value());
}

}  // namespace
}  // namespace vorn::relay_server
