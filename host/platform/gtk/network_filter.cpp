#include "host/platform/gtk/network_filter.hpp"

#include <optional>

namespace vorn::host::platform::gtk {

namespace {

// "raw" covers fetch, XMLHttpRequest, WebSocket handshakes and other
// subresource loads; "media" the loads of <audio> and <video>. The URL filter
// leaves ws: and wss: addresses alone: the content policy allows none.
// Navigations are governed by the web view's policy.
constexpr std::string_view rules = R"([
  {"trigger": {"url-filter": "^https?:", "resource-type": ["raw", "ping", "media"]},
   "action": {"type": "block"}}
])";

struct Compilation {
  std::optional<std::expected<ContentFilterPtr, std::string>> outcome;
};

void compiled(GObject* store, GAsyncResult* result, gpointer data) {
  auto& compilation = *static_cast<Compilation*>(data);
  ErrorSlot error;
  ContentFilterPtr filter(webkit_user_content_filter_store_save_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(store), result, error.out()));
  if (filter) {
    compilation.outcome = std::move(filter);
  } else {
    compilation.outcome = std::unexpected("the network filter did not compile: " + error.message());
  }
}

}  // namespace

std::expected<ContentFilterPtr, std::string> compile_network_filter(
    const std::filesystem::path& cache_dir) {
  const GObjectPtr<WebKitUserContentFilterStore> store(
      webkit_user_content_filter_store_new(cache_dir.c_str()));
  GBytes* source = g_bytes_new_static(rules.data(), rules.size());
  Compilation compilation;
  webkit_user_content_filter_store_save(store.get(), "vorn-network", source, nullptr, compiled,
                                        &compilation);
  g_bytes_unref(source);
  while (!compilation.outcome) g_main_context_iteration(nullptr, TRUE);
  return std::move(*compilation.outcome);
}

}  // namespace vorn::host::platform::gtk
