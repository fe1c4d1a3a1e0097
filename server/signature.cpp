/*
 * Checks Ed25519 detached signatures through libsodium. The text overload reads the string's bytes
 * as-is and forwards them to the byte-span version.
 */
#include "server/signature.hpp"

#include <sodium.h>

namespace vorn::relay_server {

// Compilation fails if the header's size constants ever differ from libsodium's.
static_assert(public_key_bytes == crypto_sign_PUBLICKEYBYTES);
static_assert(signature_bytes == crypto_sign_BYTES);

bool signature_valid(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature,
                     std::span<const std::uint8_t> public_key) {
  // Wrong-length inputs are rejected before libsodium reads a fixed number of bytes from them.
  if (signature.size() != crypto_sign_BYTES || public_key.size() != crypto_sign_PUBLICKEYBYTES)
    return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

bool signature_valid(std::string_view message, std::span<const std::uint8_t> signature,
                     std::span<const std::uint8_t> public_key) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
  return signature_valid(std::span(bytes, message.size()), signature, public_key);
}

}  // namespace vorn::relay_server
