#include "host/app_context.hpp"

#include "host/build_settings.hpp"

namespace vorn::host {

namespace {

// The page may talk to nothing but its own origin (for its WebAssembly
// files); relays are reached only through host commands. Media come from the
// app, from blobs and from the camera; nothing lets markup reach a server.
// WebAssembly needs 'wasm-unsafe-eval'; plain eval stays forbidden.
constexpr std::string_view content_security_policy =
    "default-src 'self'; "
    "connect-src 'self'; "
    "img-src 'self' blob: data:; "
    "media-src 'self' blob: mediastream:; "
    "script-src 'self' 'wasm-unsafe-eval'";

}  // namespace

std::expected<AppContext, std::string> build_app_context() {
  AppContext context{
      .identity = {.product_name = "Vorn Messenger",
                   .version = build::version,
                   .identifier = std::string(app_identifier)},
      .window = {.label = "main", .page = "index.html", .title = "Vorn Messenger"},
      .content_security_policy = std::string(content_security_policy),
      .updater = {.endpoints = {"https://" + std::string(build::update_host) +
                                "/channels/client/stable/update.json"},
                  .pubkey = build::update_pubkey,
                  .ca_file = {}},
      .permissions = PermissionTable::main_window(),
      .assets = AssetTable::embedded(),
  };
  if (!context.assets.contains(context.window.page)) {
    return std::unexpected("the embedded user interface has no " + context.window.page);
  }
  return context;
}

}  // namespace vorn::host
