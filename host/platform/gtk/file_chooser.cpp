#include "host/platform/file_chooser.hpp"

#include "host/platform/gtk/glib_ptr.hpp"

#include <gtk/gtk.h>

#include <future>
#include <utility>

namespace vorn::host::platform {

namespace {

using Choice = std::expected<std::optional<std::filesystem::path>, std::string>;

// The window the dialog belongs to: the program has one.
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

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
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

gboolean show(gpointer data) {
  auto* question = static_cast<Question*>(data);
  const bool saving = question->action == GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      question->title.c_str(), main_window(), question->action,
      saving ? "_Enregistrer"
             : (question->action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "_Choisir" : "_Ouvrir"),
      "_Annuler");
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  if (saving) {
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
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), question);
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
    g_main_context_invoke(nullptr, show, question.release());
    return answer.get();
  }
};

}  // namespace

std::unique_ptr<FileChooser> make_file_chooser() {
  return std::make_unique<NativeFileChooser>();
}

}  // namespace vorn::host::platform
