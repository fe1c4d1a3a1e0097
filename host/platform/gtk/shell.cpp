#include "host/platform/shell.hpp"

#include "host/platform/bridge.hpp"
#include "host/platform/data_dir.hpp"
#include "host/platform/gtk/glib_ptr.hpp"
#include "host/platform/gtk/network_filter.hpp"
#include "host/platform/gtk/reply_courier.hpp"
#include "host/platform/gtk/scheme_handler.hpp"
#include "host/platform/gtk/signal_connection.hpp"
#include "host/platform/opener.hpp"

#include <gtk/gtk.h>
#include <iostream>
#include <vector>
#include <webkit2/webkit2.h>

namespace vorn::host::platform {

namespace {

using gtk::GObjectPtr;
using gtk::SignalConnection;

std::string entry_uri(const WindowConfig& window) {
  std::string uri(app_origin);
  uri += '/';
  if (window.page != "index.html") uri += window.page;
  return uri;
}

struct UserScriptUnref {
  void operator()(WebKitUserScript* script) const { webkit_user_script_unref(script); }
};

// The window and its web view. Signal handlers receive `this`, so the shell
// stays where it was built and disconnects them all before it goes.
class Shell {
 public:
  Shell(const ShellConfig& config, CommandSink commands)
      : m_config(config), m_commands(std::move(commands)), m_token(new_bridge_token()) {
    build_web_context();
    build_content_manager();
    build_web_view();
    build_window();
  }
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  Shell(Shell&&) = delete;
  Shell& operator=(Shell&&) = delete;

  ~Shell() {
    m_signals.clear();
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
    if (!m_config.window.visible) return;
    gtk_widget_show_all(m_window);
    if (m_config.window.focus) gtk_window_present(GTK_WINDOW(m_window));
  }

 private:
  [[nodiscard]] std::filesystem::path cache_dir() const {
    return std::filesystem::path(g_get_user_cache_dir()) / m_config.identifier;
  }

  void connect(gpointer instance, const char* signal, GCallback handler) {
    m_signals.emplace_back(instance, signal, handler, this);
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
    if (m_config.automation) {
      webkit_web_context_set_automation_allowed(m_web_context.get(), TRUE);
      connect(m_web_context.get(), "automation-started", G_CALLBACK(on_automation_started));
    }
  }

  void build_content_manager() {
    m_content.reset(webkit_user_content_manager_new());
    const std::string channel(bridge_channel);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        m_content.get(), channel.c_str(), nullptr);
    const std::string detailed = "script-message-with-reply-received::" + channel;
    connect(m_content.get(), detailed.c_str(), G_CALLBACK(on_script_message));

    // Only the app's own pages, and only their main frame, get the bridge.
    const std::string pattern = std::string(app_origin) + "/*";
    const char* allow[] = {pattern.c_str(), nullptr};
    const auto source = bridge_script(m_token);
    const std::unique_ptr<WebKitUserScript, UserScriptUnref> script(
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
    webkit_user_content_manager_add_script(m_content.get(), script.get());
  }

  void build_web_view() {
    GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_media_stream(settings.get(), TRUE);  // the camera QR scanner
    webkit_settings_set_enable_mock_capture_devices(settings.get(), m_config.mock_cameras);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(),
                                                                m_config.automation);
    auto* view =
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_web_context.get(),
                     "user-content-manager", m_content.get(), "settings", settings.get(),
                     "is-controlled-by-automation", m_config.automation ? TRUE : FALSE, nullptr);
    m_view.reset(WEBKIT_WEB_VIEW(g_object_ref_sink(view)));
    connect(m_view.get(), "decide-policy", G_CALLBACK(on_decide_policy));
    connect(m_view.get(), "create", G_CALLBACK(on_create));
    connect(m_view.get(), "permission-request", G_CALLBACK(on_permission_request));
    connect(m_view.get(), "close", G_CALLBACK(on_close));
    connect(m_view.get(), "web-process-terminated", G_CALLBACK(on_web_process_terminated));
  }

  void build_window() {
    const auto& config = m_config.window;
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* window = GTK_WINDOW(m_window);
    gtk_widget_set_name(m_window, config.label.c_str());
    gtk_window_set_role(window, config.label.c_str());
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_decorated(window, config.decorations);
    gtk_window_set_keep_above(window, config.always_on_top);
    if (config.maximized) gtk_window_maximize(window);
    if (config.fullscreen) gtk_window_fullscreen(window);
    set_icon(window);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view.get()));
    connect(m_window, "destroy", G_CALLBACK(on_window_destroyed));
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

  [[nodiscard]] bool showing_app_page() const {
    const char* uri = webkit_web_view_get_uri(m_view.get());
    return uri != nullptr && is_app_uri(uri);
  }

  void open_externally(const std::string& url) const {
    m_commands("opener:open_url", {{"url", url}}, [](CommandResult result) {
      if (!result) std::cerr << "vorn: Failed to open link: " << result.error() << "\n";
    });
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) {
    const auto& shell = *static_cast<Shell*>(self);
    // The token proves the message comes from a frame that got the bridge
    // script; the web view's address, that the main frame still shows the app.
    if (!shell.showing_app_page()) {
      gtk::reject_now(reply, "Host call refused: only the app's own page may call the host");
      return TRUE;
    }
    if (!jsc_value_is_string(value)) {
      gtk::reject_now(reply, "Invalid host call: the message is not a JSON object");
      return TRUE;
    }
    const auto text = gtk::take_string(jsc_value_to_string(value));
    auto invocation = parse_invocation(text, shell.m_token);
    if (!invocation) {
      gtk::reject_now(reply, invocation.error());
      return TRUE;
    }
    shell.m_commands(std::move(invocation->command), std::move(invocation->args),
                     gtk::reply_on_main_loop(reply, jsc_value_get_context(value)));
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) {
    const auto& shell = *static_cast<Shell*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = target != nullptr ? target : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // A link into a new window, as for window.open() below.
      webkit_policy_decision_ignore(decision);
      if (opener_url_allowed(uri)) shell.open_externally(uri);
      return TRUE;
    }
    if (navigation_allowed(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      std::cerr << "vorn: blocked navigation away from the app to " << uri << "\n";
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // window.open(): the app opens no second window; addresses the opener may
  // take go to the system's handler, the rest nowhere.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (target != nullptr && opener_url_allowed(target))
      static_cast<Shell*>(self)->open_externally(target);
    return nullptr;
  }

  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                                        gpointer self) {
    const auto& shell = *static_cast<Shell*>(self);
    bool allow = false;
    if (shell.showing_app_page()) {
      if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        // The QR scanner needs a camera, nothing more: no microphone, no screen.
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        allow = webkit_user_media_permission_is_for_video_device(media) &&
                !webkit_user_media_permission_is_for_audio_device(media) &&
                !webkit_user_media_permission_is_for_display_device(media);
      } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
        allow = true;  // camera labels for the scanner's camera list
      }
    }
    if (allow) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  static void on_close(WebKitWebView*, gpointer self) {
    auto& shell = *static_cast<Shell*>(self);
    if (shell.m_window != nullptr) gtk_widget_destroy(shell.m_window);
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer) {
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
      std::cerr << "vorn: the web view's process ended unexpectedly ("
                << (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crash" : "memory limit") << ")\n";
    }
  }

  // Closing the window ends the application.
  static void on_window_destroyed(GtkWidget*, gpointer self) {
    static_cast<Shell*>(self)->m_window = nullptr;
    gtk_main_quit();
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self) {
    auto& shell = *static_cast<Shell*>(self);
    auto* info = webkit_application_info_new();
    webkit_application_info_set_name(info, shell.m_config.product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    shell.connect(session, "create-web-view", G_CALLBACK(on_create_web_view));
  }

  // WebDriver drives the one web view there is.
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self) {
    return static_cast<Shell*>(self)->m_view.get();
  }

  const ShellConfig& m_config;
  CommandSink m_commands;
  std::string m_token;
  GObjectPtr<WebKitWebsiteDataManager> m_data_manager;
  GObjectPtr<WebKitWebContext> m_web_context;
  GObjectPtr<WebKitUserContentManager> m_content;
  GObjectPtr<WebKitWebView> m_view;
  GtkWidget* m_window = nullptr;  // owned by GTK until destroyed
  std::vector<SignalConnection> m_signals;
};

}  // namespace

std::expected<void, std::string> run_shell(const ShellConfig& config, CommandSink commands) {
  g_set_prgname(config.identifier.c_str());
  g_set_application_name(config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(
        std::string("cannot open the window: no display (is DISPLAY or WAYLAND_DISPLAY set?)"));
  }
  Shell shell(config, std::move(commands));
  shell.show();
  gtk_main();
  return {};
}

}  // namespace vorn::host::platform
