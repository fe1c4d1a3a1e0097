/*
 * Builds deterministic Ed25519 identities for tests and signs envelopes and polls with them the
 * way requests arrive on the wire. make_identity derives a key pair from a seed of one repeated
 * byte, so the same byte always yields the same address. signed_envelope and poll_signature then
 * sign through Identity::sign, which returns base64url text.
 */
#pragma once
// Helpers for the unit tests: deterministic identities and signed requests.

#include <array>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "server/base64url.hpp"
#include "server/envelope.hpp"

namespace vorn::relay_server::testing {

struct Identity {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};

  std::string address() const { return encode_base64url(public_key); }

  std::string sign(std::string_view message) const {
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const std::uint8_t*>(message.data()), message.size(),
                         secret_key.data());
    return encode_base64url(signature);
  }
};

inline Identity make_identity(std::uint8_t seed_byte) {
  // libsodium is initialised before any key generation, and the process aborts if it cannot start.
  if (sodium_init() < 0) std::abort();
  Identity identity;
  std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
  seed.fill(seed_byte);
  crypto_sign_seed_keypair(identity.public_key.data(), identity.secret_key.data(), seed.data());
  return identity;
}

/// A correctly signed envelope from `from` to `to` as wire JSON.
inline nlohmann::json signed_envelope(const Identity& from, const Identity& to,
                                      std::string message_id, std::size_t ciphertext_bytes = 40,
                                      std::uint64_t timestamp = 1700000000000) {
  Envelope envelope;
  envelope.to.assign(to.public_key.begin(), to.public_key.end());
  envelope.from.assign(from.public_key.begin(), from.public_key.end());
  envelope.ciphertext.assign(ciphertext_bytes, 0xAB);
  envelope.nonce.assign(24, 0x07);
  envelope.timestamp = timestamp;
  envelope.message_id = std::move(message_id);
  nlohmann::json wire = {
      {"to", encode_base64url(envelope.to)},
      {"from", encode_base64url(envelope.from)},
      {"ciphertext", encode_base64url(envelope.ciphertext)},
      {"nonce", encode_base64url(envelope.nonce)},
      {"timestamp", envelope.timestamp},
      {"messageId", envelope.message_id},
  };
  // The signature covers signing_payload of the struct, not the JSON, which is why the wire fields
  // are built from the same Envelope values.
  wire["signature"] = from.sign(signing_payload(envelope));
  return wire;
}

/// A poll's signature over the 8-byte big-endian time.
inline std::string poll_signature(const Identity& identity, std::uint64_t timestamp) {
  std::string bytes(8, '\0');
  // Fills bytes from the last one backwards, shifting eight bits each step, so time 0x0102 gives
  // 00 00 00 00 00 00 01 02.
  for (int i = 7; i >= 0; --i, timestamp >>= 8)
    bytes[static_cast<std::size_t>(i)] = static_cast<char>(timestamp & 0xFF);
  return identity.sign(bytes);
}

}  // namespace vorn::relay_server::testing
