#include "host/relay_origins.hpp"

#include "host/platform/key_value_files.hpp"
#include "json/record.hpp"
#include "json/parse.hpp"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>

namespace vorn::host {

namespace {

using json = nlohmann::ordered_json;

bool same_host(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

std::optional<std::vector<std::string>> read_list(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  std::string text;
  bool read = false;
  if (std::filesystem::is_regular_file(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    read = !in.bad();
  }
  // Only ever written as a list of texts: anything else is damage, and a
  // list read in part would quietly narrow the relays the window may reach.
  const auto value = vorn::json::parse_text(text);
  std::vector<std::string> list;
  vorn::json::Reader reader;
  if (!read || !value || !vorn::json::read_value(*value, list, reader)) {
    std::cerr << "vorn: " << file.filename().string()
              << " is damaged; the built-in relay origins apply\n";
    return std::nullopt;
  }
  return list;
}

}  // namespace

std::optional<RelayOrigin> split_origin(std::string_view origin) {
  const auto colon = origin.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::uint32_t port = 0;
  std::size_t digits = 0;
  for (const char c : origin.substr(colon + 1)) {
    if (c < '0' || c > '9') break;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return std::nullopt;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return RelayOrigin{std::string(origin.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

RelayOrigins::RelayOrigins(std::filesystem::path file, std::vector<std::string> defaults)
    : m_file(std::move(file)), m_origins(read_list(m_file).value_or(std::move(defaults))) {}

std::expected<void, std::string> RelayOrigins::set(std::vector<std::string> origins) {
  const std::lock_guard lock(m_mutex);
  const json list(origins);
  if (auto written = platform::write_file_atomically(m_file, list.dump()); !written)
    return std::unexpected(written.error());
  m_origins = std::move(origins);
  return {};
}

std::vector<std::string> RelayOrigins::list() const {
  const std::lock_guard lock(m_mutex);
  return m_origins;
}

std::expected<void, std::string> RelayOrigins::check(const json& args) const {
  // Read with the relay commands' own reader, so that whatever they would
  // connect to is what is checked here; what they cannot read they refuse.
  std::string name;
  std::uint16_t port = 0;
  const auto read = [&args](std::string_view key, auto& out) {
    const auto found = args.is_object() ? args.find(key) : args.end();
    vorn::json::Reader reader;
    return found != args.end() && vorn::json::read_value(*found, out, reader);
  };
  if (!read("host", name) || !read("port", port)) return {};
  const std::lock_guard lock(m_mutex);
  const bool configured = std::ranges::any_of(m_origins, [&](const std::string& origin) {
    const auto split = split_origin(origin);
    return split && split->port == port && same_host(split->host, name);
  });
  if (configured) return {};
  // The name is the page's own text: shown as JSON so that it cannot forge a line.
  return std::unexpected("Not allowed to connect to " +
                         json(name).dump(-1, ' ', false, json::error_handler_t::replace) +
                         " port " + std::to_string(port) +
                         ": it is not one of the configured relay origins");
}

}  // namespace vorn::host
