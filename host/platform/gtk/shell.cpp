#include "host/platform/shell.hpp"

#include "host/platform/bridge.hpp"
#include "host/platform/data_dir.hpp"
#include "host/platform/gtk/automation.hpp"
#include "host/platform/gtk/bridge_transport.hpp"
#include "host/platform/gtk/desktop.hpp"
#include "host/platform/gtk/file_dialogs.hpp"
#include "host/platform/gtk/glib_ptr.hpp"
#include "host/platform/gtk/navigation_policy.hpp"
#include "host/platform/gtk/page_events.hpp"
#include "host/platform/gtk/network_filter.hpp"
#include "host/platform/gtk/permission_requests.hpp"
#include "host/platform/gtk/scheme_handler.hpp"
#include "host/platform/gtk/signal_connection.hpp"

#include <gtk/gtk.h>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>
#include <webkit2/webkit2.h>

namespace vorn::host::platform {

namespace {

using gtk::GObjectPtr;
using gtk::GtkDesktop;
using gtk::SignalConnection;

std::optional<GdkRGBA> parse_colour(const std::string& text) {
  GdkRGBA colour{};
  if (text.empty() || !gdk_rgba_parse(&colour, text.c_str())) return std::nullopt;
  return colour;
}

struct FeatureListUnref {
  void operator()(WebKitFeatureList* list) const { webkit_feature_list_unref(list); }
};

// Scrolling on a thread of its own keeps memory in the web process for each
// scroll that brings new content into view and never gives it back: an open
// chat grew by some 400 KB with every message that moved its list on
// (WebKitGTK 2.50). Scrolled on the page's own thread, about 50 KB.
void turn_off_threaded_scrolling(WebKitSettings* settings) {
#if WEBKIT_CHECK_VERSION(2, 42, 0)
  const std::unique_ptr<WebKitFeatureList, FeatureListUnref> all(
      webkit_settings_get_all_features());
  for (gsize i = 0; i < webkit_feature_list_get_length(all.get()); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(all.get(), i);
    if (std::string_view(webkit_feature_get_identifier(feature)) == "ThreadedScrolling")
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
#else
  (void)settings;
#endif
}

std::string entry_uri(const WindowConfig& window) {
  std::string uri(app_origin);
  uri += '/';
  if (window.page != "index.html") uri += window.page;
  return uri;
}

// The window and its web view, with the jobs attached to them. Signal
// handlers receive `this` or a part of it, so the shell stays where it was
// built and disconnects them all before the window goes.
class Shell {
 public:
  Shell(const ShellConfig& config, CommandSink commands, GtkApplication* application,
        GtkDesktop* desktop)
      : m_config(config), m_application(application), m_desktop(desktop) {
    build_web_context();
    m_content.reset(webkit_user_content_manager_new());
    build_web_view();
    m_bridge.emplace(m_content.get(), m_view.get(), commands);
    m_navigation.emplace(m_view.get(), std::move(commands));
    m_signals.push_back(gtk::answer_permission_requests(m_view.get()));
    m_signals.push_back(gtk::report_web_process_crashes(m_view.get()));
    if (m_config.automation)
      m_automation.emplace(m_web_context.get(), m_view.get(), m_config.product_name);
    build_window();
    m_file_dialogs.emplace(m_web_context.get(), m_view.get(), GTK_WINDOW(m_window),
                           m_config.test_save_folder);
    build_actions();
  }
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  Shell(Shell&&) = delete;
  Shell& operator=(Shell&&) = delete;

  ~Shell() {
    if (m_desktop != nullptr) m_desktop->detach();
    g_action_map_remove_action(G_ACTION_MAP(m_application), open_conversation_action);
    m_signals.clear();
    m_file_dialogs.reset();
    m_automation.reset();
    m_navigation.reset();
    m_bridge.reset();
    if (m_window != nullptr) gtk_widget_destroy(m_window);
  }

  void show() {
    // Before the first page loads, so that no request slips through.
    if (auto filter = gtk::compile_network_filter(cache_dir() / "content-filters")) {
      webkit_user_content_manager_add_filter(m_content.get(), filter->get());
    } else {
      std::cerr << "vorn: " << filter.error() << "\n";
    }
    webkit_web_view_load_uri(m_view.get(), entry_uri(m_config.window).c_str());
    gtk_widget_show_all(m_window);
    gtk_window_present(GTK_WINDOW(m_window));
  }

  // Another start of the program, or a click on a notification.
  void raise() {
    if (m_window != nullptr) gtk_window_present(GTK_WINDOW(m_window));
  }

 private:
  [[nodiscard]] std::filesystem::path cache_dir() const {
    return std::filesystem::path(g_get_user_cache_dir()) / m_config.identifier;
  }

  void build_web_context() {
    // Website data (localStorage) lives beside the store files so that it
    // survives restarts; caches go to the cache folder.
    const auto data_dir = app_data_dir(m_config.identifier) / "webview";
    const auto web_cache_dir = cache_dir() / "webview";
    m_data_manager.reset(webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                         "base-cache-directory",
                                                         web_cache_dir.c_str(), nullptr));
    m_web_context.reset(webkit_web_context_new_with_website_data_manager(m_data_manager.get()));
    webkit_web_context_set_cache_model(m_web_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    gtk::register_app_scheme(m_web_context.get(), m_config);
  }

  void build_web_view() {
    GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_media_stream(settings.get(), TRUE);  // the camera QR scanner
    webkit_settings_set_enable_mock_capture_devices(settings.get(), m_config.mock_cameras);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(),
                                                                m_config.automation);
    turn_off_threaded_scrolling(settings.get());
    auto* view =
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_web_context.get(),
                     "user-content-manager", m_content.get(), "settings", settings.get(),
                     "is-controlled-by-automation", m_config.automation ? TRUE : FALSE, nullptr);
    m_view.reset(WEBKIT_WEB_VIEW(g_object_ref_sink(view)));
    if (const auto background = parse_colour(m_config.window.background))
      webkit_web_view_set_background_color(m_view.get(), &*background);
    m_signals.emplace_back(m_view.get(), "close", G_CALLBACK(on_close), this);
  }

  void build_window() {
    const auto& config = m_config.window;
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* window = GTK_WINDOW(m_window);
    gtk_widget_set_name(m_window, config.label.c_str());
    gtk_window_set_role(window, config.label.c_str());
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    set_icon(window);
    paint_background();
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view.get()));
    gtk_window_set_application(window, m_application);
    m_signals.emplace_back(m_window, "destroy", G_CALLBACK(on_window_destroyed), this);
    m_signals.emplace_back(m_window, "notify::is-active", G_CALLBACK(on_active_changed), this);
    if (m_desktop != nullptr) m_desktop->attach(G_APPLICATION(m_application), window);
  }

  // A notification's click names its conversation; the page opens it.
  void build_actions() {
    const GObjectPtr<GSimpleAction> open(
        g_simple_action_new(open_conversation_action, G_VARIANT_TYPE_STRING));
    m_signals.emplace_back(open.get(), "activate", G_CALLBACK(on_open_conversation), this);
    g_action_map_add_action(G_ACTION_MAP(m_application), G_ACTION(open.get()));
  }

  static void on_open_conversation(GSimpleAction*, GVariant* parameter, gpointer self) {
    auto& shell = *static_cast<Shell*>(self);
    if (shell.m_window == nullptr) return;
    shell.raise();
    gtk::emit_page_event(shell.m_view.get(), {{"event", "open-conversation"},
                                              {"peer", g_variant_get_string(parameter, nullptr)}});
  }

  static void on_active_changed(GtkWindow* window, GParamSpec*, gpointer self) {
    auto& shell = *static_cast<Shell*>(self);
    const bool active = gtk_window_is_active(window) != FALSE;
    if (shell.m_desktop != nullptr) shell.m_desktop->set_focused(active);
    gtk::emit_page_event(shell.m_view.get(), {{"event", "focus"}, {"focused", active}});
  }

  // The theme's light window colour would show around and under the web view
  // while the web process starts.
  void paint_background() const {
    if (!parse_colour(m_config.window.background)) return;
    const GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
    const auto rule = "window { background-color: " + m_config.window.background + "; }";
    if (!gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr)) return;
    gtk_style_context_add_provider(gtk_widget_get_style_context(m_window),
                                   GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }

  void set_icon(GtkWindow* window) const {
    const auto& icon = m_config.icon;
    if (icon.empty()) return;
    const GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    const bool loaded = gdk_pixbuf_loader_write(loader.get(), icon.data(), icon.size(), nullptr) &&
                        gdk_pixbuf_loader_close(loader.get(), nullptr);
    if (!loaded) return;
    if (auto* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get()))
      gtk_window_set_icon(window, pixbuf);
  }

  static void on_close(WebKitWebView*, gpointer self) {
    auto& shell = *static_cast<Shell*>(self);
    if (shell.m_window != nullptr) gtk_widget_destroy(shell.m_window);
  }

  // Closing the window ends the application, which holds nothing else.
  static void on_window_destroyed(GtkWidget*, gpointer self) {
    auto& shell = *static_cast<Shell*>(self);
    if (shell.m_desktop != nullptr) shell.m_desktop->detach();
    shell.m_window = nullptr;
  }

  static constexpr const char* open_conversation_action = "open-conversation";

  const ShellConfig& m_config;
  GtkApplication* m_application;  // outlives the shell
  GtkDesktop* m_desktop;          // may be null
  GObjectPtr<WebKitWebsiteDataManager> m_data_manager;
  GObjectPtr<WebKitWebContext> m_web_context;
  GObjectPtr<WebKitUserContentManager> m_content;
  GObjectPtr<WebKitWebView> m_view;
  GtkWidget* m_window = nullptr;  // owned by GTK until destroyed
  std::optional<gtk::BridgeTransport> m_bridge;
  std::optional<gtk::NavigationPolicy> m_navigation;
  std::optional<gtk::Automation> m_automation;
  std::optional<gtk::FileDialogs> m_file_dialogs;
  std::vector<SignalConnection> m_signals;
};

// The program as a GtkApplication: the desktop's notifications and
// launcher find it by its id, and a second start raises the first window.
// A profile in another data home runs beside the default one, not into it.
struct Application {
  const ShellConfig& config;
  CommandSink commands;
  GtkDesktop* desktop;
  std::optional<Shell> shell;

  static void on_activate(GtkApplication* application, gpointer self) {
    auto& app = *static_cast<Application*>(self);
    if (app.shell) {
      app.shell->raise();
      return;
    }
    app.shell.emplace(app.config, std::move(app.commands), application, app.desktop);
    app.shell->show();
  }
};

}  // namespace

void prepare_web_engine() {
  // Pages are painted by the processor, not through OpenGL. Where OpenGL is
  // software (no graphics card) that spares time on each frame, tens of
  // megabytes of textures that grew with every message shown, and at a first
  // start the compiling of shaders; a window of text asks little of a card
  // where there is one. WebKit reads this from the environment only, and its
  // processes inherit it; a value already set wins.
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
}

std::expected<void, std::string> run_shell(const ShellConfig& config, CommandSink commands,
                                           Desktop* desktop) {
  g_set_prgname(config.identifier.c_str());
  g_set_application_name(config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(
        std::string("cannot open the window: no display (is DISPLAY or WAYLAND_DISPLAY set?)"));
  }
  // The page is dark: the desktop's own dialogs (the file chooser) follow it.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  if (!g_application_id_is_valid(config.identifier.c_str()))
    return std::unexpected("cannot start: " + config.identifier + " is not an application id");
  const auto flags =
      is_default_data_home() ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
  const GObjectPtr<GtkApplication> application(
      gtk_application_new(config.identifier.c_str(), flags));
  Application app{config, std::move(commands), dynamic_cast<GtkDesktop*>(desktop), {}};
  const SignalConnection activate(application.get(), "activate",
                                  G_CALLBACK(Application::on_activate), &app);
  // The release program reads no command line, so none is passed on.
  g_application_run(G_APPLICATION(application.get()), 0, nullptr);
  app.shell.reset();
  return {};
}

}  // namespace vorn::host::platform
