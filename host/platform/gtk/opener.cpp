#include "../opener.hpp"

#include "glib_ptr.hpp"
#include "permissions.hpp"

#include <filesystem>
#include <gio/gio.h>

namespace vorn::host::platform {

namespace {

constexpr int file_manager_timeout_ms = 5000;

std::expected<void, std::string> launch_default(const char* uri) {
  gtk::ErrorSlot error;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, error.out())) {
    return std::unexpected("Failed to open " + std::string(uri) + ": " + error.message());
  }
  return {};
}

class DesktopOpener final : public Opener {
 public:
  std::expected<void, std::string> open_url(std::string_view url) override {
    // Checked here as well as in the permission table: vorn-cli and any
    // other caller reach the opener without that table.
    if (!opener_url_allowed(url)) {
      return std::unexpected("Not allowed to open url " + std::string(url) +
                             ": only http, https, mailto and tel addresses may be opened");
    }
    return launch_default(std::string(url).c_str());
  }

  std::expected<void, std::string> reveal_item_in_dir(std::string_view path) override {
    const std::filesystem::path item(path);
    std::error_code ec;
    if (!item.is_absolute() || !std::filesystem::exists(item, ec)) {
      return std::unexpected("Cannot reveal " + std::string(path) + ": no such file or folder");
    }
    const gtk::GObjectPtr<GFile> file(g_file_new_for_path(item.c_str()));
    const gtk::GCharPtr uri(g_file_get_uri(file.get()));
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
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }
};

}  // namespace

std::unique_ptr<Opener> make_opener() {
  return std::make_unique<DesktopOpener>();
}

}  // namespace vorn::host::platform
