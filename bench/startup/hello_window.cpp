// A window with one line of text in a web view and nothing else: what any
// WebKitGTK program pays to show its first paint. Prints the page's clock
// (milliseconds since the epoch) two frames after the text was laid out, and
// marks the same moment in the page, then stays open until it is told to
// close, so that its memory can be read. With --automation it lets
// WebKitWebDriver drive it, as the messenger is driven when measured.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <string_view>

namespace {

constexpr const char* page = R"(<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Bonjour</title></head>
<body><h1>Bonjour</h1><script>
requestAnimationFrame(() => requestAnimationFrame(() => {
  performance.mark('vorn:interactive');
  window.webkit.messageHandlers.painted.postMessage(String(performance.timeOrigin + performance.now()));
}));
</script></body></html>)";

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

void on_painted(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), g_free);
  std::printf("painted %s\n", text.get());
  std::fflush(stdout);
}

// WebDriver drives the one web view there is.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer view) {
  return WEBKIT_WEB_VIEW(view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), view);
}

}  // namespace

int main(int argc, char** argv) {
  const bool automation = argc > 1 && std::string_view(argv[1]) == "--automation";
  gtk_init(&argc, &argv);
  std::unique_ptr<WebKitUserContentManager, GObjectUnref> content(
      webkit_user_content_manager_new());
  g_signal_connect(content.get(), "script-message-received::painted", G_CALLBACK(on_painted),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(content.get(), "painted");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 720);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (automation) webkit_web_context_set_automation_allowed(webkit_web_context_get_default(), TRUE);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content.get(),
                              "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  if (automation)
    g_signal_connect(webkit_web_context_get_default(), "automation-started",
                     G_CALLBACK(on_automation_started), view);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
