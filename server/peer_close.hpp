#pragma once
// Telling a poller that read our whole answer from one that went away early.

namespace vorn::relay_server {

/// After end of stream on `native_socket`: true when the peer closed having received all we sent.
bool peer_received_everything(int native_socket);

}  // namespace vorn::relay_server
