#pragma once
// A signed coin transfer: what the sender signs and how the relay reads it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "server/base64url.hpp"

namespace vorn::relay_server {

/// A transfer whose signature has been checked; addresses in canonical text.
struct Transfer {
  std::string from;
  std::string to;
  std::int64_t amount = 0;
  std::uint64_t nonce = 0;
  /// Milliseconds since the epoch after which the relay refuses it; part of what is signed.
  std::optional<std::uint64_t> expires_at;
};

/// Reads `{from, to, amount, nonce, expiresAt?, signature}` and checks the sender's signature.
template <json::Document J>
std::expected<Transfer, std::string> read_transfer(const J& transaction);

/// The exact text the sender signs: {"from":…,"to":…,"amount":N,"nonce":N}, compact, with
/// ,"expiresAt":N before the closing brace when the transfer has an expiry.
std::string transfer_payload(const Transfer& transfer);

/// Reads an address: an identity public key in base64url, returned canonical.
std::expected<std::string, std::string> read_address(std::string_view text, std::string_view what);

}  // namespace vorn::relay_server
