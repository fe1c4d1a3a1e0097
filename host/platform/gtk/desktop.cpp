#include "host/platform/gtk/desktop.hpp"

#include "host/platform/gtk/glib_ptr.hpp"

#include <iostream>

namespace vorn::host::platform {

std::string title_with_unread(const std::string& title, std::int64_t count) {
  if (count <= 0) return title;
  return title + " (" + std::to_string(count) + ")";
}

std::unique_ptr<Desktop> make_desktop() {
  return std::make_unique<gtk::GtkDesktop>();
}

namespace gtk {

namespace {

// Docks look for the count under the desktop entry's name.
constexpr const char* launcher_interface = "com.canonical.Unity.LauncherEntry";
constexpr const char* launcher_path = "/org/vorn/messenger/launcher";

std::string notification_id(const std::string& conversation) {
  return "conversation-" + conversation;
}

}  // namespace

// Touched on the main thread only.
struct GtkDesktop::Target {
  GApplication* application = nullptr;
  GtkWindow* window = nullptr;
  std::string title;
  std::int64_t unread = 0;
};

GtkDesktop::GtkDesktop()
    : m_target(std::make_shared<Target>()), m_focused(std::make_shared<std::atomic<bool>>(false)) {}

GtkDesktop::~GtkDesktop() = default;

void GtkDesktop::on_main_loop(std::function<void(Target&)> work) {
  struct Job {
    std::shared_ptr<Target> target;
    std::function<void(Target&)> work;
  };
  auto job = std::make_unique<Job>(Job{m_target, std::move(work)});
  // An idle source, so that the work runs on the loop even when the caller
  // is a worker thread and the loop is busy or not started yet.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto& posted = *static_cast<Job*>(data);
        if (posted.target->application != nullptr) posted.work(*posted.target);
        return G_SOURCE_REMOVE;
      },
      job.release(), [](gpointer data) { std::unique_ptr<Job>(static_cast<Job*>(data)); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void GtkDesktop::notify(Notice notice) {
  on_main_loop([notice = std::move(notice)](Target& target) {
    const GObjectPtr<GNotification> shown(g_notification_new(notice.title.c_str()));
    g_notification_set_body(shown.get(), notice.body.c_str());
    g_notification_set_priority(shown.get(), G_NOTIFICATION_PRIORITY_HIGH);
    g_notification_set_category(shown.get(), "im.received");
    const GObjectPtr<GIcon> icon(
        g_themed_icon_new(g_application_get_application_id(target.application)));
    g_notification_set_icon(shown.get(), icon.get());
    g_notification_set_default_action_and_target(shown.get(), "app.open-conversation", "s",
                                                 notice.conversation.c_str());
    g_application_send_notification(target.application,
                                    notification_id(notice.conversation).c_str(), shown.get());
  });
}

void GtkDesktop::withdraw(std::string conversation) {
  on_main_loop([conversation = std::move(conversation)](Target& target) {
    g_application_withdraw_notification(target.application, notification_id(conversation).c_str());
  });
}

void GtkDesktop::set_unread(std::int64_t count) {
  on_main_loop([count](Target& target) {
    target.unread = count;
    if (target.window != nullptr)
      gtk_window_set_title(target.window, title_with_unread(target.title, count).c_str());
    auto* bus = g_application_get_dbus_connection(target.application);
    if (bus == nullptr) return;
    const std::string app_uri = std::string("application://") +
                                g_application_get_application_id(target.application) + ".desktop";
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count));
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
    ErrorSlot error;
    if (!g_dbus_connection_emit_signal(bus, nullptr, launcher_path, launcher_interface, "Update",
                                       g_variant_new("(sa{sv})", app_uri.c_str(), &properties),
                                       error.out()))
      std::cerr << "vorn: the launcher count was not sent: " << error.message() << "\n";
  });
}

void GtkDesktop::attach(GApplication* application, GtkWindow* window) {
  m_target->application = application;
  m_target->window = window;
  m_target->title = gtk_window_get_title(window) != nullptr ? gtk_window_get_title(window) : "";
}

void GtkDesktop::detach() {
  m_target->application = nullptr;
  m_target->window = nullptr;
}

}  // namespace gtk
}  // namespace vorn::host::platform
