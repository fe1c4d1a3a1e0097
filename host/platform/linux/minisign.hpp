#pragma once
// Minisign signatures, checked with libsodium: legacy ("Ed", over the file)
// and pre-hashed ("ED", over its BLAKE2b-512 hash), with the key id and the
// global signature over the trusted comment.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vorn::host::platform::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

/// Reads a public key given as base64 of the key file, as the key file, or
/// as its key line alone.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

/// Reads a signature file, given as its text or as base64 of its text.
std::expected<Signature, std::string> parse_signature(std::string_view text);

/// Checks the signature of the file at `path` (read once, in pieces for a
/// pre-hashed signature). `max_bytes` bounds what a legacy signature loads.
std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& signature,
                                             const std::filesystem::path& path,
                                             std::size_t max_bytes);

}  // namespace vorn::host::platform::minisign
