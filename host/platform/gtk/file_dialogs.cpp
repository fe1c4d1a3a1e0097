#include "host/platform/gtk/file_dialogs.hpp"

#include "host/platform/file_dialogs.hpp"
#include "host/platform/gtk/app_page.hpp"

#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

namespace vorn::host::platform::gtk {

namespace {

// Every dialog opens in a folder rather than the empty "Recent" list, where
// GTK sends the keys typed into the location field to a list that is not
// there (Gtk-CRITICAL from gtk_widget_event).
std::string start_folder(GUserDirectory kind) {
  const char* folder = g_get_user_special_dir(kind);
  if (folder != nullptr && g_file_test(folder, G_FILE_TEST_IS_DIR)) return folder;
  return g_get_home_dir();
}

std::string start_folder() {
  return start_folder(G_USER_DIRECTORY_PICTURES);
}

}  // namespace

FileDialogs::FileDialogs(WebKitWebContext* context, WebKitWebView* view, GtkWindow* parent,
                         std::string save_folder)
    : m_parent(parent), m_save_folder(std::move(save_folder)) {
  m_signals.emplace_back(view, "run-file-chooser", G_CALLBACK(on_run_file_chooser), this);
  m_signals.emplace_back(context, "download-started", G_CALLBACK(on_download_started), this);
}

FileDialogs::~FileDialogs() {
  m_signals.clear();
  m_chooser_response.disconnect();
  if (m_answer != 0) g_source_remove(m_answer);
  if (m_request) webkit_file_chooser_request_cancel(m_request.get());
  if (m_chooser != nullptr) gtk_widget_destroy(m_chooser);
}

gboolean FileDialogs::on_run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request,
                                          gpointer self) {
  auto& dialogs = *static_cast<FileDialogs*>(self);
  if (dialogs.m_request || !showing_app_page(view)) {
    webkit_file_chooser_request_cancel(request);
    return TRUE;
  }
  dialogs.m_chooser = gtk_file_chooser_dialog_new(
      "Choisir une image", dialogs.m_parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Annuler",
      GTK_RESPONSE_CANCEL, "_Ouvrir", GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialogs.m_chooser);
  gtk_file_chooser_set_select_multiple(chooser,
                                       webkit_file_chooser_request_get_select_multiple(request));
  if (auto* filter = webkit_file_chooser_request_get_mime_types_filter(request))
    gtk_file_chooser_set_filter(chooser, filter);
  gtk_dialog_set_default_response(GTK_DIALOG(dialogs.m_chooser), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_current_folder(chooser, start_folder().c_str());
  gtk_window_set_modal(GTK_WINDOW(dialogs.m_chooser), TRUE);
  dialogs.m_request.reset(WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request)));
  dialogs.m_chooser_response =
      SignalConnection(dialogs.m_chooser, "response", G_CALLBACK(on_chooser_response), self);
  gtk_widget_show(dialogs.m_chooser);
  return TRUE;
}

void FileDialogs::on_chooser_response(GtkDialog* dialog, gint response, gpointer self) {
  auto& dialogs = *static_cast<FileDialogs*>(self);
  if (dialogs.m_answer != 0) return;
  dialogs.m_accepted = response == GTK_RESPONSE_ACCEPT;
  dialogs.m_chosen.clear();
  if (dialogs.m_accepted) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = files; item != nullptr; item = item->next) {
      dialogs.m_chosen.emplace_back(static_cast<const char*>(item->data));
    }
    g_slist_free_full(files, g_free);
  }
  dialogs.m_answer = g_idle_add(answer_chooser, self);
}

gboolean FileDialogs::answer_chooser(gpointer self) {
  auto& dialogs = *static_cast<FileDialogs*>(self);
  dialogs.m_answer = 0;
  dialogs.m_chooser_response.disconnect();
  if (dialogs.m_chooser != nullptr) gtk_widget_destroy(std::exchange(dialogs.m_chooser, nullptr));
  const GObjectPtr<WebKitFileChooserRequest> request(std::move(dialogs.m_request));
  if (!request) return G_SOURCE_REMOVE;
  if (!dialogs.m_accepted || dialogs.m_chosen.empty()) {
    webkit_file_chooser_request_cancel(request.get());
    return G_SOURCE_REMOVE;
  }
  std::vector<const gchar*> names;
  for (const auto& path : dialogs.m_chosen) names.push_back(path.c_str());
  names.push_back(nullptr);
  webkit_file_chooser_request_select_files(request.get(), names.data());
  return G_SOURCE_REMOVE;
}

void FileDialogs::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  // Signal handlers of a download end with it.
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), self);
}

namespace {

// Sends the download to `target` (a URI), or cancels it when there is none;
// the download's destination is decided either way.
gboolean save_to(WebKitDownload* download, const gchar* target) {
  if (target == nullptr) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, target);
  return TRUE;
}

}  // namespace

gboolean FileDialogs::on_decide_destination(WebKitDownload* download, gchar* suggested,
                                            gpointer self) {
  auto& dialogs = *static_cast<FileDialogs*>(self);
  // Only what the app's own page hands over (its pictures) is saved.
  const char* source = webkit_uri_request_get_uri(webkit_download_get_request(download));
  const std::string uri = source != nullptr ? source : "";
  if (!uri.starts_with("blob:") && !uri.starts_with("data:")) {
    std::cerr << "vorn: refused a download from " << uri << "\n";
    webkit_download_cancel(download);
    return TRUE;
  }
  if (!dialogs.m_save_folder.empty()) {
    const GCharPtr name(g_path_get_basename(suggested != nullptr ? suggested : "download"));
    const GCharPtr path(g_build_filename(dialogs.m_save_folder.c_str(), name.get(), nullptr));
    const GCharPtr target(g_filename_to_uri(path.get(), nullptr, nullptr));
    return save_to(download, target.get());
  }
  const GObjectPtr<GtkFileChooserNative> saver(
      gtk_file_chooser_native_new("Enregistrer l'image", dialogs.m_parent,
                                  GTK_FILE_CHOOSER_ACTION_SAVE, "_Enregistrer", "_Annuler"));
  auto* chooser = GTK_FILE_CHOOSER(saver.get());
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (suggested != nullptr) gtk_file_chooser_set_current_name(chooser, suggested);
  gtk_file_chooser_set_current_folder(chooser, start_folder().c_str());
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(saver.get())) != GTK_RESPONSE_ACCEPT) {
    webkit_download_cancel(download);
    return TRUE;
  }
  const GCharPtr target(gtk_file_chooser_get_uri(chooser));
  return save_to(download, target.get());
}

}  // namespace vorn::host::platform::gtk

namespace vorn::host::platform {

namespace {

using Choice = std::expected<std::optional<std::filesystem::path>, std::string>;

// The window the host's own questions belong to: the program has one.
GtkWindow* main_window() {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (gtk_widget_get_visible(GTK_WIDGET(window)) &&
        gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL) {
      found = window;
      if (gtk_window_is_active(window)) break;
    }
  }
  g_list_free(windows);
  return found;
}

// One question to the person, asked on the window's loop and answered to
// the thread that waits for it.
struct Question {
  GtkFileChooserAction action;
  std::string title;
  std::string suggested_name;
  std::promise<Choice> answer;
};

void on_question_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // The loop has owned the question since ask(); it ends here.
  const std::unique_ptr<Question> question(static_cast<Question*>(data));
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    const gtk::GCharPtr file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    if (file) chosen = std::filesystem::path(file.get());
  }
  question->answer.set_value(std::move(chosen));
  g_object_unref(dialog);
}

const char* accept_label(GtkFileChooserAction action) {
  switch (action) {
    case GTK_FILE_CHOOSER_ACTION_SAVE:
      return "_Enregistrer";
    case GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER:
      return "_Choisir";
    default:
      return "_Ouvrir";
  }
}

gboolean show_question(gpointer data) {
  auto* question = static_cast<Question*>(data);
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(question->title.c_str(), main_window(), question->action,
                                  accept_label(question->action), "_Annuler");
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_current_folder(chooser,
                                      gtk::start_folder(G_USER_DIRECTORY_DOCUMENTS).c_str());
  if (question->action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, question->suggested_name.c_str());
  }
  if (question->action == GTK_FILE_CHOOSER_ACTION_OPEN) {
    GtkFileFilter* backups = gtk_file_filter_new();
    gtk_file_filter_set_name(backups, "Sauvegardes Vorn");
    gtk_file_filter_add_pattern(backups, "*.vornbackup");
    gtk_file_chooser_add_filter(chooser, backups);
    GtkFileFilter* all = gtk_file_filter_new();
    gtk_file_filter_set_name(all, "Tous les fichiers");
    gtk_file_filter_add_pattern(all, "*");
    gtk_file_chooser_add_filter(chooser, all);
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_question_response), question);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

class NativeFileChooser final : public FileChooser {
 public:
  Choice choose_save(std::string_view title, std::string_view suggested_name) override {
    return ask(GTK_FILE_CHOOSER_ACTION_SAVE, title, suggested_name);
  }
  Choice choose_open(std::string_view title) override {
    return ask(GTK_FILE_CHOOSER_ACTION_OPEN, title, {});
  }
  Choice choose_folder(std::string_view title) override {
    return ask(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, {});
  }

 private:
  static Choice ask(GtkFileChooserAction action, std::string_view title,
                    std::string_view suggested_name) {
    auto question = std::make_unique<Question>(
        Question{action, std::string(title), std::string(suggested_name), {}});
    auto answer = question->answer.get_future();
    // The loop owns the question from here until the dialog answers.
    g_main_context_invoke(nullptr, show_question, question.release());
    return answer.get();
  }
};

}  // namespace

std::unique_ptr<FileChooser> make_file_chooser() {
  return std::make_unique<NativeFileChooser>();
}

}  // namespace vorn::host::platform
