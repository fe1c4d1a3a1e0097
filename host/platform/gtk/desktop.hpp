#pragma once
// The GTK desktop: GNotification through the GtkApplication, the window's
// title, and the launcher count as a com.canonical.Unity.LauncherEntry
// signal on the session bus.

#include "host/platform/desktop.hpp"

#include <atomic>
#include <functional>
#include <gtk/gtk.h>
#include <memory>

namespace vorn::host::platform::gtk {

class GtkDesktop final : public Desktop {
 public:
  GtkDesktop();
  GtkDesktop(const GtkDesktop&) = delete;
  GtkDesktop& operator=(const GtkDesktop&) = delete;
  ~GtkDesktop() override;

  void notify(Notice notice) override;
  void withdraw(std::string conversation) override;
  void set_unread(std::int64_t count) override;
  [[nodiscard]] bool focused() const override { return m_focused->load(); }

  /// Main thread: shows from now on through `application` and `window`,
  /// whose title is the one the count is added to.
  void attach(GApplication* application, GtkWindow* window);
  /// Main thread: the window is going; later calls show nothing.
  void detach();
  void set_focused(bool focused) { m_focused->store(focused); }

 private:
  struct Target;
  // Shared with the closures posted to the main loop, which may outlive a
  // call's caller.
  std::shared_ptr<Target> m_target;
  std::shared_ptr<std::atomic<bool>> m_focused;

  void on_main_loop(std::function<void(Target&)> work);
};

}  // namespace vorn::host::platform::gtk
