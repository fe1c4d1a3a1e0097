/*
 * Opens addresses and reveals files through the desktop. open_url checks the address with
 * opener_url_allowed, then launches the default handler on what mail_fields_only returns.
 * reveal_item_in_dir accepts only an absolute, existing path under the root given to make_opener.
 * It first asks the file manager over D-Bus to select the item and, when that fails, opens the
 * item's folder with the default handler.
 */
#include "host/platform/opener.hpp"

#include "host/platform/gtk/glib_ptr.hpp"

#include <algorithm>
#include <filesystem>
#include <gio/gio.h>

namespace vorn::host::platform {

namespace {

// Upper bound on the blocking ShowItems call, in milliseconds: the calling thread waits up to five
// seconds for the file manager.
constexpr int file_manager_timeout_ms = 5000;

std::expected<void, std::string> launch_default(const char* uri) {
  gtk::ErrorSlot error;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, error.out())) {
    return std::unexpected("Failed to open " + std::string(uri) + ": " + error.message());
  }
  return {};
}

// Inside `root` once both are resolved: ".." and links cannot lead out.
bool inside(const std::filesystem::path& root, const std::filesystem::path& item) {
  std::error_code ec;
  // If either path cannot be resolved, the item is refused rather than compared as unresolved
  // text.
  const auto resolved_root = std::filesystem::weakly_canonical(root, ec);
  if (ec) return false;
  const auto resolved = std::filesystem::weakly_canonical(item, ec);
  if (ec) return false;
  const auto last =
      std::mismatch(resolved_root.begin(), resolved_root.end(), resolved.begin(), resolved.end());
  // The paths are compared component by component. With root /data/app, the path /data/app/x/y
  // matches every root component and passes. The path /data/apps/x differs at the second component
  // and fails. The root itself passes.
  return last.first == resolved_root.end();
}

class DesktopOpener final : public Opener {
 public:
  explicit DesktopOpener(std::filesystem::path reveal_root) : m_root(std::move(reveal_root)) {}

  std::expected<void, std::string> open_url(std::string_view url) override {
    // Checked here as well as in the permission table: vorn-cli and any
    // other caller reach the opener without that table.
    if (!opener_url_allowed(url)) {
      return std::unexpected("Not allowed to open url " + std::string(url) +
                             ": only http, https, mailto and tel addresses may be opened");
    }
    return launch_default(mail_fields_only(url).c_str());
  }

  std::expected<void, std::string> reveal_item_in_dir(std::string_view path) override {
    const std::filesystem::path item(path);
    // A relative path is refused up front, because resolving it would depend on the current
    // directory.
    if (!item.is_absolute() || !inside(m_root, item)) {
      return std::unexpected("Cannot reveal " + std::string(path) +
                             ": only files in the application's data folder can be revealed");
    }
    std::error_code ec;
    if (!std::filesystem::exists(item, ec)) {
      return std::unexpected("Cannot reveal " + std::string(path) + ": no such file or folder");
    }
    const gtk::GObjectPtr<GFile> file(g_file_new_for_path(item.c_str()));
    const gtk::GCharPtr uri(g_file_get_uri(file.get()));
    // Fallback order: file manager selection first, then the containing folder, then the item
    // itself when it has no parent, as for /.
    if (show_in_file_manager(uri.get())) return {};
    const gtk::GObjectPtr<GFile> parent(g_file_get_parent(file.get()));
    if (!parent) return launch_default(uri.get());
    const gtk::GCharPtr parent_uri(g_file_get_uri(parent.get()));
    return launch_default(parent_uri.get());
  }

 private:
  // The freedesktop file manager interface selects the item in its folder.
  static bool show_in_file_manager(const char* uri) {
    gtk::ErrorSlot error;
    const gtk::GObjectPtr<GDBusConnection> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!bus) return false;
    const char* uris[] = {uri, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, file_manager_timeout_ms, nullptr, error.out());
    // A null reply covers a missing session service, a refused call and the timeout; the caller
    // then falls back.
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

  std::filesystem::path m_root;
};

}  // namespace

std::unique_ptr<Opener> make_opener(std::filesystem::path reveal_root) {
  return std::make_unique<DesktopOpener>(std::move(reveal_root));
}

}  // namespace vorn::host::platform
