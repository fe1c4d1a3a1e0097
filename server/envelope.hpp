#pragma once
// The sealed envelope as the relay checks, stores and hands it out.

#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "server/base64url.hpp"

namespace vorn::relay_server {

/// Largest ciphertext (decoded) that the relay accepts.
inline constexpr std::size_t max_ciphertext_bytes = 64 * 1024;
/// Longest message id (UTF-8 bytes) that the relay accepts.
inline constexpr std::size_t max_message_id_bytes = 256;

/// One envelope, its byte members decoded.
struct Envelope {
  Bytes to;
  Bytes from;
  Bytes ciphertext;
  Bytes nonce;
  std::uint64_t timestamp = 0;
  std::string message_id;
  Bytes signature;
};

/// Names one stored envelope the way a recipient can: its sender and the sender's message id.
struct EnvelopeKey {
  Bytes from;
  std::string message_id;
};

/// Reads a pushed envelope and checks sizes and the sender's signature.
std::expected<Envelope, std::string> read_envelope(const nlohmann::json& data);

/// The exact text the sender signs: compact JSON of six members, byte members re-encoded
/// canonically.
std::string signing_payload(const Envelope& envelope);

/// Writes a JSON string literal with the minimal escapes (quotation mark, reverse solidus,
/// controls).
std::string json_string_literal(std::string_view text);

/// The wire object, members in the client's order, byte members canonical.
nlohmann::ordered_json envelope_to_json(const Envelope& envelope);

}  // namespace vorn::relay_server
