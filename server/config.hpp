#pragma once
// Command-line settings of vorn-relay.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/relay_service.hpp"

namespace vorn::relay_server {

/// Everything the relay can be told on its command line.
struct Config {
  std::vector<std::string> listen = {"127.0.0.1:12000", "127.0.0.1:12001"};
  std::string db_path;
  /// Where log lines go; empty: standard error.
  std::string log_file;
  /// The configuration file read before the flags; empty: none.
  std::string config_file;
  std::size_t max_connections = 256;
  std::size_t max_connections_per_peer = 64;
  /// Names (HOST:PORT) that version-2 polls may be signed for; empty: the listen addresses.
  std::vector<std::string> public_origins;
  /// Version-2 polls held at once, in all and per network address (each also at most three
  /// quarters of the matching connection limit).
  std::size_t max_held_polls = 1024;
  std::size_t max_held_polls_per_peer = 48;
  ServiceLimits limits;
  bool show_help = false;
};

/// Reads the arguments (program name excluded) over `start`; `default_db` fills the database path
/// when neither gives one. A first --listen replaces the addresses `start` had.
std::expected<Config, std::string> parse_arguments(std::span<const std::string_view> args,
                                                   std::string default_db, Config start = {});

/// The settings in a configuration file's text, as the flags they stand for: one `name = value`
/// a line, names as the flags' without "--", blank lines and lines starting with '#' ignored.
std::expected<std::vector<std::string>, std::string> config_file_flags(std::string_view text);

/// Reads the arguments and, when they name one with --config, that file first: flags win over it.
std::expected<Config, std::string> load_config(std::span<const std::string_view> args,
                                               std::string default_db);

/// The default database path from XDG_STATE_HOME and HOME (either may be absent).
std::expected<std::string, std::string> default_db_path(
    std::optional<std::string_view> xdg_state_home, std::optional<std::string_view> home);

/// The --help text.
std::string usage();

}  // namespace vorn::relay_server
