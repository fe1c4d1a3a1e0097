#include "host/platform/gtk/reply_courier.hpp"

#include "host/platform/gtk/glib_ptr.hpp"

#include <memory>

namespace vorn::host::platform::gtk {

namespace {

struct ScriptReplyUnref {
  void operator()(WebKitScriptMessageReply* reply) const {
    webkit_script_message_reply_unref(reply);
  }
};

// WebKit and JavaScriptCore objects: created, used and released on the main
// thread only. Workers move them around without touching them.
struct PendingReply {
  std::unique_ptr<WebKitScriptMessageReply, ScriptReplyUnref> reply;
  GObjectPtr<JSCContext> js_context;
};

struct Delivery {
  std::unique_ptr<PendingReply> pending;
  CommandResult result;
};

gboolean settle(gpointer data) {
  auto& delivery = *static_cast<Delivery*>(data);
  auto* reply = delivery.pending->reply.get();
  if (!delivery.result) {
    reject_now(reply, delivery.result.error());
    return G_SOURCE_REMOVE;
  }
  const auto text =
      delivery.result->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  const GObjectPtr<JSCValue> value(
      jsc_value_new_from_json(delivery.pending->js_context.get(), text.c_str()));
  if (!value) {
    reject_now(reply, "The host's answer could not be handed to the page");
    return G_SOURCE_REMOVE;
  }
  webkit_script_message_reply_return_value(reply, value.get());
  return G_SOURCE_REMOVE;
}

// An idle source rather than g_main_context_invoke: that would run the
// callback right here when no loop owns the context (before the loop starts
// or after it ends), on a worker thread. An idle source always runs on the
// loop, and sources of one priority run in the order they were attached.
void post_to_main_loop(std::unique_ptr<PendingReply> pending, CommandResult result) {
  auto delivery = std::make_unique<Delivery>(Delivery{std::move(pending), std::move(result)});
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, settle, delivery.release(), [](gpointer data) {
    std::unique_ptr<Delivery>(static_cast<Delivery*>(data));
  });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

class Courier {
 public:
  explicit Courier(std::unique_ptr<PendingReply> pending) : m_pending(std::move(pending)) {}
  Courier(const Courier&) = delete;
  Courier& operator=(const Courier&) = delete;
  ~Courier() {
    if (m_pending) {
      post_to_main_loop(std::move(m_pending),
                        std::unexpected(std::string("The host dropped this call")));
    }
  }

  void deliver(CommandResult result) {
    if (m_pending) post_to_main_loop(std::move(m_pending), std::move(result));
  }

 private:
  std::unique_ptr<PendingReply> m_pending;
};

}  // namespace

void reject_now(WebKitScriptMessageReply* reply, const std::string& text) {
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

CommandReply reply_on_main_loop(WebKitScriptMessageReply* reply, JSCContext* js_context) {
  auto pending = std::make_unique<PendingReply>();
  pending->reply.reset(webkit_script_message_reply_ref(reply));
  pending->js_context = ref_object(js_context);
  // std::function needs a copyable callable; the courier itself is unique.
  auto courier = std::make_shared<Courier>(std::move(pending));
  return [courier](CommandResult result) { courier->deliver(std::move(result)); };
}

}  // namespace vorn::host::platform::gtk
