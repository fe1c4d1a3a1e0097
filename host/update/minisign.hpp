#pragma once
// Minisign signatures, checked with libsodium: legacy ("Ed", over the file)
// and pre-hashed ("ED", over its BLAKE2b-512 hash), with the key id and the
// global signature over the trusted comment.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vorn::host::update::minisign {

// The sizes of minisign's binary forms: a two-byte algorithm tag, an eight-byte
// key id, then an Ed25519 key or signature.
constexpr std::size_t algorithm_bytes = 2;
constexpr std::size_t key_id_bytes = 8;
constexpr std::size_t public_key_bytes = 32;
constexpr std::size_t signature_bytes = 64;
constexpr std::size_t key_line_bytes = algorithm_bytes + key_id_bytes + public_key_bytes;
constexpr std::size_t signature_line_bytes = algorithm_bytes + key_id_bytes + signature_bytes;

struct PublicKey {
  std::array<std::uint8_t, key_id_bytes> key_id{};
  std::array<std::uint8_t, public_key_bytes> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, key_id_bytes> key_id{};
  std::array<std::uint8_t, signature_bytes> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, signature_bytes> global_signature{};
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
/// The same for the file open as `fd`, read from its start whatever its offset.
std::expected<void, std::string> verify_open_file(const PublicKey& key, const Signature& signature,
                                                  int fd, std::size_t max_bytes);

}  // namespace vorn::host::update::minisign
