#include "permissions.hpp"

#include <algorithm>
#include <array>

namespace vorn::host {

PermissionTable PermissionTable::main_window() {
  return PermissionTable({
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"process", {"restart"}},
      {"store",
       {"load", "get_store", "set", "get", "has", "delete", "clear", "reset", "keys", "values",
        "entries", "length", "reload", "save"}},
      {"updater", {"check", "download", "install", "download_and_install"}},
      {"keychain", {"get", "set", "delete"}},
      {"history",
       {"conversations", "messages", "append", "mark_read", "delete_conversation", "clear",
        "import", "pending", "file", "drop"}},
      {"relays", {"set_origins"}},
  });
}

PermissionTable::PermissionTable(std::vector<PermissionEntry> entries)
    : m_entries(std::move(entries)) {}

bool opener_url_allowed(std::string_view url) {
  static constexpr std::array<std::string_view, 4> prefixes{"http://", "https://",
                                                            "mailto:", "tel:"};
  return std::ranges::any_of(prefixes, [url](std::string_view p) { return url.starts_with(p); });
}

namespace {

// The field name as a mail client reads it: percent-decoded, any case.
std::string field_name(std::string_view field) {
  const auto name = field.substr(0, field.find('='));
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string decoded;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '%' && i + 2 < name.size() && hex(name[i + 1]) >= 0 && hex(name[i + 2]) >= 0) {
      c = static_cast<char>(hex(name[i + 1]) * 16 + hex(name[i + 2]));
      i += 2;
    }
    decoded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return decoded;
}

}  // namespace

std::string mail_fields_only(std::string_view url) {
  if (!url.starts_with("mailto:")) return std::string(url);
  url = url.substr(0, url.find('#'));
  const auto question = url.find('?');
  std::string kept(url.substr(0, question));
  if (question == std::string_view::npos) return kept;
  static constexpr std::array<std::string_view, 4> allowed{"subject", "body", "cc", "bcc"};
  char separator = '?';
  std::string_view rest = url.substr(question + 1);
  for (;;) {
    const auto end = rest.find('&');
    const auto field = rest.substr(0, end);
    if (!field.empty() && std::ranges::find(allowed, field_name(field)) != allowed.end()) {
      kept += separator;
      kept += field;
      separator = '&';
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return kept;
}

std::expected<void, std::string> PermissionTable::check(std::string_view command,
                                                        const nlohmann::ordered_json& args) const {
  const auto colon = command.find(':');
  if (colon == std::string_view::npos) {
    return {};
  }
  const auto facility = command.substr(0, colon);
  const auto name = command.substr(colon + 1);
  const auto entry = std::ranges::find_if(
      m_entries, [facility](const PermissionEntry& e) { return e.facility == facility; });
  const bool listed =
      entry != m_entries.end() && std::ranges::find(entry->commands, name) != entry->commands.end();
  if (!listed) {
    return std::unexpected("Command " + std::string(command) +
                           " not allowed by the permission table");
  }
  if (command == "opener:open_url") {
    const auto url = args.is_object() ? args.find("url") : args.end();
    if (url == args.end() || !url->is_string() ||
        !opener_url_allowed(url->get_ref<const std::string&>())) {
      return std::unexpected(std::string(
          "Not allowed to open url: only http, https, mailto and tel addresses may be opened"));
    }
  }
  return {};
}

}  // namespace vorn::host
