#pragma once
// What the desktop shows of the app outside its page: one notification per
// conversation, and the unread total in the window's title and on the
// launcher. The page decides when; these only show.

#include <cstdint>
#include <memory>
#include <string>

namespace vorn::host::platform {

struct Notice {
  std::string conversation;  // one notification per conversation, replaced
  std::string title;
  std::string body;
};

/// Callable from any thread; the work happens on the window's loop.
class Desktop {
 public:
  virtual ~Desktop() = default;
  /// Shows the conversation's notification in place of the one before it.
  virtual void notify(Notice notice) = 0;
  virtual void withdraw(std::string conversation) = 0;
  /// The unread total in the window's title and on the launcher; 0 clears both.
  virtual void set_unread(std::int64_t count) = 0;
  /// Whether the window has the keyboard focus.
  [[nodiscard]] virtual bool focused() const = 0;
};

/// The desktop of this backend; it acts once the window is up.
std::unique_ptr<Desktop> make_desktop();

/// "Vorn Messenger (3)", or the title alone for no unread message.
std::string title_with_unread(const std::string& title, std::int64_t count);

}  // namespace vorn::host::platform
