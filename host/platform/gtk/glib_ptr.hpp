#pragma once
// Owners for GLib, GObject and boxed handles, so that every reference taken
// in this backend is released exactly once.

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <string>

namespace vorn::host::platform::gtk {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
/// A strong GObject reference.
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

/// Takes an extra reference to `object` (for objects we only borrow).
template <typename T>
GObjectPtr<T> ref_object(T* object) {
  return GObjectPtr<T>(static_cast<T*>(g_object_ref(object)));
}

struct GFreeDeleter {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

/// Receives a GError out-parameter: `call(..., error.out())`.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() { g_clear_error(&m_error); }

  GError** out() { return &m_error; }
  explicit operator bool() const { return m_error != nullptr; }
  [[nodiscard]] std::string message() const {
    return m_error != nullptr ? std::string(m_error->message) : std::string("unknown error");
  }
  [[nodiscard]] const GError* get() const { return m_error; }

 private:
  GError* m_error = nullptr;
};

/// A text that GLib hands over, or "" for null.
inline std::string take_string(gchar* text) {
  const GCharPtr owner(text);
  return text != nullptr ? std::string(text) : std::string();
}

}  // namespace vorn::host::platform::gtk
