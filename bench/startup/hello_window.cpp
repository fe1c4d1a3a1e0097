// A window with one line of text in a web view and nothing else: what any
// WebKitGTK program pays to show its first paint. Prints the page's clock
// (milliseconds since the epoch) two frames after the text was laid out,
// then stays open until it is told to close, so that its memory can be read.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>

namespace {

constexpr const char* page = R"(<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Bonjour</title></head>
<body><h1>Bonjour</h1><script>
requestAnimationFrame(() => requestAnimationFrame(() =>
  window.webkit.messageHandlers.painted.postMessage(String(performance.timeOrigin + performance.now()))));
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

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  std::unique_ptr<WebKitUserContentManager, GObjectUnref> content(
      webkit_user_content_manager_new());
  g_signal_connect(content.get(), "script-message-received::painted", G_CALLBACK(on_painted),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(content.get(), "painted");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 720);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content.get());
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
