/*
 * Parses minisign public keys and signatures from text and verifies a file against them with
 * libsodium's Ed25519. The parsers remove optional base64 around the whole text, split it into
 * lines, decode the base64 key or signature line, and copy the key id and the key or signature
 * bytes that follow the two-byte algorithm tag. verify_open_file first requires matching key ids,
 * then checks the signature over either the file's bytes or their BLAKE2b-512 hash, and finally
 * checks the global signature over the signature and the trusted comment. Each entry point calls
 * sodium_init, which returns 1 instead of failing when libsodium is already initialised.
 */
#include "host/update/minisign.hpp"

#include "common/base64.hpp"
#include "common/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vorn::host::update::minisign {

// The arrays below take their sizes from these constants, so the constants must agree with
// libsodium's sizes.
static_assert(public_key_bytes == crypto_sign_PUBLICKEYBYTES);
static_assert(signature_bytes == crypto_sign_BYTES);
static_assert(key_line_bytes == 42 && signature_line_bytes == 74, "minisign's file layout");

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Splits on \n and drops a trailing \r from each line, then drops trailing blank lines, so
// "a\nb\n" and "a\nb\n\n" both give two lines; blank lines in the middle are kept and still count.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  return lines;
}

// A key or signature may arrive as base64 of the whole file: the form in which
// the build setting and the feed carry them on one line.
std::string unwrap(std::string_view text) {
  const auto trimmed = trim(text);
  // Text already starting with the untrusted prefix is used as it is. Otherwise a base64 decode is
  // used only if the decoded text starts with that prefix, and any other text falls back to the
  // trimmed input, which covers a bare key line.
  if (trimmed.starts_with(untrusted_prefix)) return std::string(trimmed);
  if (auto decoded = from_base64(trimmed)) {
    std::string inner(decoded->begin(), decoded->end());
    if (std::string_view(inner).starts_with(untrusted_prefix)) return inner;
  }
  return std::string(trimmed);
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  if (sodium_init() < 0)
    return std::unexpected(std::string("la bibliothèque cryptographique n'a pas pu démarrer"));
  const auto file = unwrap(text);
  const auto lines = lines_of(file);
  std::string_view key_line;
  // A single line without the comment prefix is a bare key line, and two lines must begin with the
  // untrusted comment; any other shape, such as three lines, is refused.
  if (lines.size() == 1 && !lines[0].starts_with(untrusted_prefix)) {
    key_line = lines[0];
  } else if (lines.size() == 2 && lines[0].starts_with(untrusted_prefix)) {
    key_line = lines[1];
  } else {
    return std::unexpected(std::string("la clé publique de mise à jour n'a pas la forme attendue"));
  }
  const auto bytes = from_base64(trim(key_line));
  // The decoded line must be exactly 42 bytes and carry the "Ed" tag, the only tag a key may have.
  if (!bytes || bytes->size() != key_line_bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return std::unexpected(
        std::string("la clé publique de mise à jour n'est pas une clé minisign"));
  }
  PublicKey key;
  // The key id follows the two-byte tag, and the Ed25519 key follows the id.
  const auto id = bytes->begin() + algorithm_bytes;
  std::copy_n(id, key_id_bytes, key.key_id.begin());
  std::copy_n(id + key_id_bytes, public_key_bytes, key.key.begin());
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  if (sodium_init() < 0)
    return std::unexpected(std::string("la bibliothèque cryptographique n'a pas pu démarrer"));
  const auto file = unwrap(text);
  const auto lines = lines_of(file);
  const auto malformed = [] {
    return std::unexpected(std::string("la signature du paquet est illisible"));
  };
  // A signature file has exactly four lines: the untrusted comment, the signature line, the
  // trusted comment and the global signature.
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) ||
      !lines[2].starts_with(trusted_prefix)) {
    return malformed();
  }
  const auto sig = from_base64(trim(lines[1]));
  const auto global = from_base64(trim(lines[3]));
  if (!sig || sig->size() != signature_line_bytes || !global || global->size() != signature_bytes)
    return malformed();
  Signature out;
  // The tag decides how verify_open_file builds the signed message: "Ed" uses the raw file bytes
  // and "ED" uses their hash.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    out.prehashed = false;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    out.prehashed = true;
  } else {
    return std::unexpected(std::string("la signature du paquet utilise un algorithme inconnu"));
  }
  const auto id = sig->begin() + algorithm_bytes;
  std::copy_n(id, key_id_bytes, out.key_id.begin());
  std::copy_n(id + key_id_bytes, signature_bytes, out.signature.begin());
  // The comment is kept without trimming, because the global signature covers these exact bytes.
  out.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  std::copy(global->begin(), global->end(), out.global_signature.begin());
  return out;
}

namespace {

// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
std::expected<std::size_t, std::string> read_at(int fd, std::uint8_t* into, std::size_t size,
                                                std::uint64_t offset) {
  std::size_t got = 0;
  while (got < size) {
    // pread takes an explicit offset, so the descriptor's own position is neither used nor moved;
    // this is why verification reads from the start whatever that position is.
    const auto n = ::pread(fd, into + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string("le paquet téléchargé est illisible"));
    // A zero-byte read is end of file, so the caller receives fewer bytes than it asked for.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& signature,
                                             const std::filesystem::path& path,
                                             std::size_t max_bytes) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(std::string("le paquet téléchargé est illisible"));
  return verify_open_file(key, signature, file.get(), max_bytes);
}

std::expected<void, std::string> verify_open_file(const PublicKey& key, const Signature& signature,
                                                  int fd, std::size_t max_bytes) {
  if (sodium_init() < 0)
    return std::unexpected(std::string("la bibliothèque cryptographique n'a pas pu démarrer"));
  // Compared first, so a signature made with another key gets a precise message instead of a plain
  // verification failure.
  if (signature.key_id != key.key_id) {
    return std::unexpected(
        std::string("le paquet est signé par une autre clé "
                    "que celle de Vorn (identifiant de clé "
                    "différent)"));
  }
  std::vector<std::uint8_t> message;
  if (signature.prehashed) {
    crypto_generichash_state state;
    // An unkeyed hash with a 64-byte output (crypto_generichash_BYTES_MAX), the BLAKE2b-512 form
    // that pre-hashed signatures cover.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<std::uint8_t> buffer(1 << 16);
    // Reads 64 KiB pieces until read_at returns 0, so memory use stays constant for any file size;
    // max_bytes plays no part on this path.
    for (std::uint64_t offset = 0;;) {
      const auto got = read_at(fd, buffer.data(), buffer.size(), offset);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) break;
      crypto_generichash_update(&state, buffer.data(), *got);
      offset += *got;
    }
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash_final(&state, message.data(), message.size());
  } else {
    struct stat status {};
    // A legacy signature covers the whole file, so the file is loaded at once and max_bytes bounds
    // it; a file that shrinks between fstat and the read fails the equality check below.
    if (::fstat(fd, &status) != 0 || static_cast<std::uint64_t>(status.st_size) > max_bytes)
      return std::unexpected(std::string("le paquet téléchargé est illisible"));
    message.resize(static_cast<std::size_t>(status.st_size));
    const auto got = read_at(fd, message.data(), message.size(), 0);
    if (!got || *got != message.size())
      return std::unexpected(std::string("le paquet téléchargé est illisible"));
  }

  if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(
        std::string("la signature ne correspond pas au paquet téléchargé (paquet altéré ou "
                    "incomplet)"));
  }
  // The global message is the 64 signature bytes followed by the trusted comment, so editing the
  // comment fails here even when the file's own signature is valid.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string("le commentaire de confiance de la signature a été altéré"));
  }
  return {};
}

}  // namespace vorn::host::update::minisign
