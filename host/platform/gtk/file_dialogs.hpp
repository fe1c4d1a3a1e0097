#pragma once
// The desktop's file dialogs for the page: choosing a picture to read a QR
// code from, and saving a file the page hands over as a download. The host's
// own questions (platform/file_dialogs.hpp: where a backup goes, which one to
// open) are asked by the same source file.

#include "host/platform/gtk/glib_ptr.hpp"
#include "host/platform/gtk/signal_connection.hpp"

#include <gtk/gtk.h>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace vorn::host::platform::gtk {

class FileDialogs {
 public:
  /// A `save_folder` answers every save question with that folder, without
  /// a dialog (test builds).
  FileDialogs(WebKitWebContext* context, WebKitWebView* view, GtkWindow* parent,
              std::string save_folder = {});
  FileDialogs(const FileDialogs&) = delete;
  FileDialogs& operator=(const FileDialogs&) = delete;
  FileDialogs(FileDialogs&&) = delete;
  FileDialogs& operator=(FileDialogs&&) = delete;
  ~FileDialogs();

 private:
  static gboolean on_run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request,
                                      gpointer self);
  static void on_chooser_response(GtkDialog* dialog, gint response, gpointer self);
  static gboolean answer_chooser(gpointer self);
  static void on_download_started(WebKitWebContext* context, WebKitDownload* download,
                                  gpointer self);
  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer self);

  GtkWindow* m_parent;  // the shell's window, which outlives this
  std::string m_save_folder;
  // The chooser is closed only once the click that answered it has been
  // handled: closed within it, the click's release went to a window already
  // gone (a Gtk-CRITICAL from gtk_widget_event).
  GtkWidget* m_chooser = nullptr;  // owned by GTK until destroyed
  GObjectPtr<WebKitFileChooserRequest> m_request;
  std::vector<std::string> m_chosen;
  bool m_accepted = false;
  guint m_answer = 0;
  SignalConnection m_chooser_response;
  std::vector<SignalConnection> m_signals;
};

}  // namespace vorn::host::platform::gtk
