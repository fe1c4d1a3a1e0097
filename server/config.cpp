/*
 * Builds the relay's Config from the command line and an optional settings file. load_config
 * parses the arguments once to find --config, turns each file line into a --name=value flag
 * through config_file_flags (which checks each line on its own), parses those into a Config, then
 * parses the arguments again on top of it so they win. parse_arguments holds every option's range
 * and its conversion into bytes or milliseconds; default_db_path picks the database file when none
 * is given.
 */
#include "server/config.hpp"

#include <charconv>
#include <cstdint>
#include <fstream>

namespace vorn::relay_server {
namespace {

// The burst a network may push at once, in seconds of its rate.
constexpr std::int64_t push_burst_seconds = 16;

// from_chars must consume the whole text, so "12x", " 12" and an empty text fail, as does a value
// outside [low, high]; the callers' ranges also keep their unit multiplications within int64.
std::optional<std::int64_t> read_number(std::string_view text, std::int64_t low,
                                        std::int64_t high) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
    return std::nullopt;
  return value;
}

}  // namespace

std::string usage() {
  return R"(Usage: vorn-relay [OPTIONS]

Relay server for Vorn: stores sealed envelopes until their recipient polls,
and keeps a small coin ledger. Every listening address serves the same store.

Options:
  --listen HOST:PORT          address to listen on; repeat for several
                              (default 127.0.0.1:12000 and 127.0.0.1:12001;
                              port 0 picks a free port; IPv6 as [::1]:PORT)
  --db PATH                   database file (default
                              $XDG_STATE_HOME/vorn-relay/relay.db, or
                              ~/.local/state/vorn-relay/relay.db), or a
                              PostgreSQL database that several relays
                              share: postgresql://USER@HOST/DBNAME (any
                              libpq URI)
  --config PATH               settings file read first, one `name = value`
                              a line with the names of these options
                              (listen = 0.0.0.0:12000); options given
                              here win over it
  --log-file PATH             append log lines to PATH instead of standard
                              error; SIGHUP reopens it (after rotation)
  --max-connections N         connections served at once; more are turned
                              away with an error (default 256)
  --max-connections-per-peer N
                              connections served at once for one network
                              (a /24 of IPv4, a /64 of IPv6; default 64)
  --public-origin HOST:PORT   a name clients reach this relay by, as they
                              write it in their relay list; version-2 polls
                              signed for any other name are refused; repeat
                              for several (default: the listen addresses)
  --max-held-polls N          version-2 polls held waiting at once (default
                              1024, and at most 3/4 of --max-connections)
  --max-held-polls-per-peer N held polls for one network, as above (default
                              48, and at most 3/4 of the per-peer limit)
  --device-retention-days N   how long a device that stopped polling still
                              holds back envelopes it has not acknowledged
                              (default 30)
  --poll-batch N              most envelopes in one poll answer (default 100)
  --poll-window SECONDS       how far a poll's signed time may be from the
                              relay's clock (default 300)
  --faucet-cap N              most coins the faucet grants one address per
                              24 hours (default 1000; 0 turns it off)
  --delivered-retention-days N
                              how long a delivered envelope's id is kept to
                              refuse it a second time (default 30); envelopes
                              signed longer ago than this are refused
  --mailbox-quota-mb N        most megabytes waiting for one recipient
                              (default 64)
  --envelope-expiry-days N    how long an undelivered envelope waits before
                              it is dropped (default 30; 0 keeps it forever)
  --disk-reserve-mb N         disk space held back beside the database and
                              given up when the disk fills, so delivered
                              envelopes can still be removed (default 32)
  --faucet-peer-cap N         most coins the faucet grants one network
                              (/24, /64) per 24 hours (default 5000; 0: no limit)
  --push-rate-kib N           envelope KiB one network (/24, /64) may push per
                              second, with 16 seconds' worth at once
                              (default 1024; 0: no limit)
  --faucet-daily-cap N        most coins the faucet grants in all per 24
                              hours (default 1000000; 0: no limit)
  --help                      show this text
)";
}

std::expected<std::string, std::string> default_db_path(
    std::optional<std::string_view> xdg_state_home, std::optional<std::string_view> home) {
  // Relative XDG values are to be ignored, as the base-directory rules say.
  if (xdg_state_home && xdg_state_home->starts_with('/'))
    return std::string(*xdg_state_home) + "/vorn-relay/relay.db";
  // An absolute XDG_STATE_HOME wins; otherwise a non-empty HOME is used; with neither, the caller
  // must give --db.
  if (home && !home->empty()) return std::string(*home) + "/.local/state/vorn-relay/relay.db";
  return std::unexpected("Neither XDG_STATE_HOME nor HOME is set; give --db PATH");
}

std::expected<Config, std::string> parse_arguments(std::span<const std::string_view> args,
                                                   std::string default_db, Config start) {
  Config config = std::move(start);
  bool listen_given = false;
  // A db path already in start, as from the settings file, counts as given, so default_db is used
  // only when neither source names one.
  bool db_given = !config.db_path.empty();
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view flag = args[i];
    std::optional<std::string_view> inline_value;
    if (const auto eq = flag.find('='); flag.starts_with("--") && eq != std::string_view::npos) {
      inline_value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    if (flag == "--help" || flag == "-h") {
      config.show_help = true;
      continue;
    }
    // Takes the inline value if any, otherwise consumes the next argument by advancing i, so "--db
    // --listen" gives --db the text "--listen".
    auto value = [&]() -> std::expected<std::string_view, std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return std::unexpected(std::string(flag) + " needs a value");
      return args[++i];
    };
    auto number = [&](std::int64_t low,
                      std::int64_t high) -> std::expected<std::int64_t, std::string> {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      auto n = read_number(*text, low, high);
      if (!n)
        return std::unexpected(std::string(flag) + " takes a whole number from " +
                               std::to_string(low) + " to " + std::to_string(high));
      return *n;
    };

    if (flag == "--listen") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      // The first --listen of this pass clears whatever list the Config started with, defaults or
      // the file's entries, so these addresses replace it; later ones append.
      if (!listen_given) config.listen.clear();
      listen_given = true;
      config.listen.emplace_back(*text);
    } else if (flag == "--public-origin") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      // The last colon splits host from port, so "[::1]:12000" passes; only their being non-empty
      // is required here.
      const auto colon = text->rfind(':');
      if (colon == std::string_view::npos || colon == 0 || colon + 1 == text->size())
        return std::unexpected("--public-origin must be HOST:PORT");
      config.public_origins.emplace_back(*text);
    } else if (flag == "--max-held-polls") {
      auto n = number(0, 1000000);
      if (!n) return std::unexpected(n.error());
      config.max_held_polls = static_cast<std::size_t>(*n);
    } else if (flag == "--max-held-polls-per-peer") {
      auto n = number(0, 1000000);
      if (!n) return std::unexpected(n.error());
      config.max_held_polls_per_peer = static_cast<std::size_t>(*n);
    } else if (flag == "--device-retention-days") {
      auto n = number(1, 3650);
      if (!n) return std::unexpected(n.error());
      // 30 days gives 30*24*3600*1000 = 2,592,000,000 ms.
      config.limits.device_retention_ms = *n * 24 * 3600 * 1000;
    } else if (flag == "--db") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      if (text->empty()) return std::unexpected("--db needs a path");
      config.db_path = *text;
      db_given = true;
    } else if (flag == "--log-file" || flag == "--config") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      if (text->empty()) return std::unexpected(std::string(flag) + " needs a path");
      (flag == "--log-file" ? config.log_file : config.config_file) = *text;
    } else if (flag == "--max-connections") {
      auto n = number(1, 100000);
      if (!n) return std::unexpected(n.error());
      config.max_connections = static_cast<std::size_t>(*n);
    } else if (flag == "--max-connections-per-peer") {
      auto n = number(1, 100000);
      if (!n) return std::unexpected(n.error());
      config.max_connections_per_peer = static_cast<std::size_t>(*n);
    } else if (flag == "--mailbox-quota-mb") {
      auto n = number(1, 1024 * 1024);
      if (!n) return std::unexpected(n.error());
      // 64 MB becomes 67,108,864 bytes.
      config.limits.mailbox_quota_bytes = *n * 1024 * 1024;
    } else if (flag == "--envelope-expiry-days") {
      auto n = number(0, 3650);
      if (!n) return std::unexpected(n.error());
      // 0 days gives 0 ms, which the usage text describes as keeping an envelope forever.
      config.limits.waiting_expiry_ms = *n * 24 * 3600 * 1000;
    } else if (flag == "--disk-reserve-mb") {
      auto n = number(0, 1024 * 1024);
      if (!n) return std::unexpected(n.error());
      config.limits.disk_reserve_bytes = *n * 1024 * 1024;
    } else if (flag == "--faucet-peer-cap") {
      auto n = number(0, INT64_MAX);
      if (!n) return std::unexpected(n.error());
      config.limits.faucet_peer_cap = *n;
    } else if (flag == "--push-rate-kib") {
      auto n = number(0, 1024 * 1024);
      if (!n) return std::unexpected(n.error());
      config.limits.push_rate_bytes = *n * 1024;
      // Rate and burst come from one value: 1024 KiB gives 1,048,576 bytes per second and a burst
      // of 16 times that, 16,777,216 bytes; 0 makes both 0.
      config.limits.push_burst_bytes = *n * 1024 * push_burst_seconds;
    } else if (flag == "--faucet-daily-cap") {
      auto n = number(0, INT64_MAX);
      if (!n) return std::unexpected(n.error());
      config.limits.faucet_daily_cap = *n;
    } else if (flag == "--poll-batch") {
      auto n = number(1, 10000);
      if (!n) return std::unexpected(n.error());
      config.limits.poll_batch = static_cast<std::size_t>(*n);
    } else if (flag == "--poll-window") {
      auto n = number(1, 7 * 24 * 3600);
      if (!n) return std::unexpected(n.error());
      // Widened before multiplying: 300 seconds becomes 300,000 ms.
      config.limits.poll_window_ms = static_cast<std::uint64_t>(*n) * 1000;
    } else if (flag == "--faucet-cap") {
      auto n = number(0, INT64_MAX);
      if (!n) return std::unexpected(n.error());
      config.limits.faucet_cap = *n;
    } else if (flag == "--delivered-retention-days") {
      auto n = number(0, 3650);
      if (!n) return std::unexpected(n.error());
      config.limits.delivered_retention_ms = *n * 24 * 3600 * 1000;
    } else {
      // Any unmatched argument, including a bare value with no flag, stops parsing with this
      // error.
      return std::unexpected("Unknown option " + std::string(flag) + " (see --help)");
    }
  }
  // Applied after the loop, so a --db anywhere in the arguments takes precedence.
  if (!db_given) config.db_path = std::move(default_db);
  return config;
}

std::expected<std::vector<std::string>, std::string> config_file_flags(std::string_view text) {
  constexpr std::string_view blanks = " \t\r";
  // Strips spaces, tabs and carriage returns at both ends; an all-blank text becomes empty.
  auto trim = [&](std::string_view s) {
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return std::string_view();
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
  };
  std::vector<std::string> flags;
  std::size_t number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = trim(text.substr(0, end));
    // A last line needs no newline, and a final newline ends the loop without an extra empty line.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (line.empty() || line.starts_with('#')) continue;
    const auto where = "line " + std::to_string(number) + ": ";
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::unexpected(where + "expected name = value");
    const auto name = trim(line.substr(0, eq));
    // A name already starting with '-' would make a flag with three dashes; help and config are
    // refused as names a file may not set.
    if (name.empty() || name.starts_with('-') || name == "help" || name == "config")
      return std::unexpected(where + "\"" + std::string(name) + "\" cannot be set here");
    // "  poll-batch = 50 " becomes "--poll-batch=50"; the value is trimmed and may be empty, in
    // which case options that need a path refuse it.
    flags.push_back("--" + std::string(name) + "=" + std::string(trim(line.substr(eq + 1))));
    // Each line is checked alone, so that an error names its line.
    const std::vector<std::string_view> one = {flags.back()};
    // The "-" database default only fills a Config that is thrown away; only whether this line
    // parses matters.
    if (auto checked = parse_arguments(one, "-"); !checked)
      return std::unexpected(where + checked.error());
  }
  return flags;
}

std::expected<Config, std::string> load_config(std::span<const std::string_view> args,
                                               std::string default_db) {
  auto flags = parse_arguments(args, default_db);
  // A parse error, no config file, or --help is returned as is, without reading any file.
  if (!flags || flags->config_file.empty() || flags->show_help) return flags;
  const auto& path = flags->config_file;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("Cannot read the configuration file " + path);
  // A settings file is a few lines; a huge one is a mistake, not something to read whole.
  constexpr std::streamsize most = 1024 * 1024;
  // Reads one byte past the limit, so a gcount above 1 MiB shows the file is too large without
  // reading it all.
  std::string text(static_cast<std::size_t>(most) + 1, '\0');
  in.read(text.data(), most + 1);
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad() || static_cast<std::streamsize>(text.size()) > most)
    return std::unexpected("Cannot read the configuration file " + path + " (over 1 MiB)");
  auto file_flags = config_file_flags(text);
  if (!file_flags) return std::unexpected(path + " " + file_flags.error());
  const std::vector<std::string_view> file_args(file_flags->begin(), file_flags->end());
  // An empty default keeps db_path empty unless the file sets db, so the final pass can tell
  // whether the file named a database.
  auto from_file = parse_arguments(file_args, "");
  if (!from_file) return std::unexpected(path + ": " + from_file.error());
  from_file->config_file = path;
  return parse_arguments(args, std::move(default_db), std::move(*from_file));
}

}  // namespace vorn::relay_server
