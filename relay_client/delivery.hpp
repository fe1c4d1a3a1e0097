#pragma once
// Version 2 of the relay exchange, as the host's own delivery loop uses it:
// one signed poll that may be held by the relay and carries acknowledgements.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "relay_client/transport.hpp"
#include "wire/records.hpp"

namespace vorn::relay_client {

/// The failure of a version-2 poll at a relay that knows only version 1.
inline constexpr std::string_view version_1_only = "Relay speaks only version 1";

/// Sends one version-2 poll (already signed) and reads its envelopes. The read limit is stretched
/// by the poll's wait. Fails with the transport's texts, "Parse error: …", "Parse envelope error:
/// …", "Unexpected response: …", or `version_1_only`.
asio::awaitable<std::expected<std::vector<wire::EnvelopeJson>, std::string>> poll_v2(
    std::string host, std::uint16_t port, wire::PollV2Data poll, TransportLimits limits = {});

}  // namespace vorn::relay_client
