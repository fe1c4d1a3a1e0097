#pragma once
// Ed25519 checks shared by envelopes, polls and coin transfers.

#include <cstdint>
#include <span>
#include <string_view>

namespace vorn::relay_server {

/// Size of an Ed25519 public key, which is also an identity address.
inline constexpr std::size_t public_key_bytes = 32;
/// Size of an Ed25519 detached signature.
inline constexpr std::size_t signature_bytes = 64;

/// True when `signature` is a valid Ed25519 signature by `public_key` over `message`; sizes are
/// checked first.
bool signature_valid(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature,
                     std::span<const std::uint8_t> public_key);

/// The same over the bytes of a text.
bool signature_valid(std::string_view message, std::span<const std::uint8_t> signature,
                     std::span<const std::uint8_t> public_key);

}  // namespace vorn::relay_server
