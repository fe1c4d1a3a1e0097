#pragma once
// The desktop's file dialogs for the page: choosing a picture to read a QR
// code from, and saving a file the page hands over as a download.

#include "host/platform/gtk/glib_ptr.hpp"
#include "host/platform/gtk/signal_connection.hpp"

#include <gtk/gtk.h>
#include <vector>
#include <webkit2/webkit2.h>

namespace vorn::host::platform::gtk {

class FileDialogs {
 public:
  FileDialogs(WebKitWebContext* context, WebKitWebView* view, GtkWindow* parent);
  FileDialogs(const FileDialogs&) = delete;
  FileDialogs& operator=(const FileDialogs&) = delete;
  FileDialogs(FileDialogs&&) = delete;
  FileDialogs& operator=(FileDialogs&&) = delete;
  ~FileDialogs();

 private:
  static gboolean on_run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request,
                                      gpointer self);
  static void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer self);
  static void on_download_started(WebKitWebContext* context, WebKitDownload* download,
                                  gpointer self);
  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer self);

  GtkWindow* m_parent;  // the shell's window, which outlives this
  // The last chooser stays until the next one or the end: freeing it in its
  // own answer left the pointer's release to a widget already gone.
  GObjectPtr<GtkFileChooserNative> m_chooser;
  GObjectPtr<WebKitFileChooserRequest> m_request;
  SignalConnection m_chooser_response;
  std::vector<SignalConnection> m_signals;
};

}  // namespace vorn::host::platform::gtk
