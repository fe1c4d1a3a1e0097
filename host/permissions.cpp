/*
 * Decides whether a page's facility command may run. A command is split at its first colon into a
 * facility and a name, and both must match a fixed table exactly. opener:open_url is also checked
 * for an allowed URL. main_window builds the table the main window's pages are held to.
 */
#include "host/permissions.hpp"

#include "host/platform/opener.hpp"

#include <algorithm>
#include <array>

namespace vorn::host {

// Each facility appears once here: check stops at the first entry whose facility matches, so a
// second entry for the same facility would never be consulted.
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
       {"conversations", "messages", "around", "search", "append", "mark_read", "mark_unread",
        "delete_conversation", "clear", "import", "waiting", "add_received", "drop", "contacts",
        "enqueue", "outbox", "mark", "draft", "set_draft"}},
      {"relays", {"set_origins"}},
      {"desktop", {"notify", "withdraw", "set_unread", "state"}},
      {"delivery", {"next", "device"}},
      {"backup", {"export", "import", "progress", "automatic", "set_automatic", "run_automatic"}},
  });
}

PermissionTable::PermissionTable(std::vector<PermissionEntry> entries)
    : m_entries(std::move(entries)) {}

std::expected<void, std::string> PermissionTable::check(std::string_view command,
                                                        const nlohmann::ordered_json& args) const {
  // Only the first colon splits, so "a:b:c" has facility "a" and name "b:c". A command with no
  // colon is outside this table and passes, as the test's push_envelope case shows.
  const auto colon = command.find(':');
  if (colon == std::string_view::npos) {
    return {};
  }
  const auto facility = command.substr(0, colon);
  const auto name = command.substr(colon + 1);
  // Matching is exact and case-sensitive, so "Process:restart" fails. An unknown facility and an
  // unknown name get the same refusal.
  const auto entry = std::ranges::find_if(
      m_entries, [facility](const PermissionEntry& e) { return e.facility == facility; });
  const bool listed =
      entry != m_entries.end() && std::ranges::find(entry->commands, name) != entry->commands.end();
  if (!listed) {
    return std::unexpected("Command " + std::string(command) +
                           " not allowed by the permission table");
  }
  // The URL check runs only once the table allows the command. Non-object args, a missing url or a
  // non-string url are refused just like a disallowed scheme.
  if (command == "opener:open_url") {
    const auto url = args.is_object() ? args.find("url") : args.end();
    if (url == args.end() || !url->is_string() ||
        !platform::opener_url_allowed(url->get_ref<const std::string&>())) {
      return std::unexpected(std::string(
          "Not allowed to open url: only http, https, mailto and tel addresses may be opened"));
    }
  }
  return {};
}

}  // namespace vorn::host
