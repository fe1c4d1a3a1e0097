/*
 * Owns one GLib signal handler together with a reference to the object that emits it, and
 * disconnects the handler when it is destroyed, move-assigned over or disconnected by hand.
 */
#pragma once
// A signal handler that is disconnected when its owner goes away.

#include "host/platform/gtk/glib_ptr.hpp"

#include <utility>

namespace vorn::host::platform::gtk {

class SignalConnection {
 public:
  SignalConnection() = default;
  SignalConnection(gpointer instance, const char* signal, GCallback handler, gpointer data)
      : m_instance(G_OBJECT(g_object_ref(instance))),
        m_id(g_signal_connect(instance, signal, handler, data)) {}
  SignalConnection(SignalConnection&& other) noexcept
      : m_instance(std::move(other.m_instance)), m_id(std::exchange(other.m_id, 0)) {}
  // Our own handler is disconnected before taking over the other one. The self-check keeps a
  // self-move from disconnecting the handler it would keep.
  SignalConnection& operator=(SignalConnection&& other) noexcept {
    if (this != &other) {
      disconnect();
      m_instance = std::move(other.m_instance);
      m_id = std::exchange(other.m_id, 0);
    }
    return *this;
  }
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;
  ~SignalConnection() { disconnect(); }

  void disconnect() {
    // Checking first skips a handler already disconnected elsewhere; GLib warns when asked to
    // disconnect an unknown id.
    if (m_instance && m_id != 0 && g_signal_handler_is_connected(m_instance.get(), m_id)) {
      g_signal_handler_disconnect(m_instance.get(), m_id);
    }
    m_id = 0;
    m_instance.reset();
  }

 private:
  GObjectPtr<GObject> m_instance;
  gulong m_id = 0;
};

}  // namespace vorn::host::platform::gtk
