/*
 * Seals and opens history texts with libsodium's XChaCha20-Poly1305 AEAD, with each sealed value
 * laid out as nonce, ciphertext, then tag, and the context passed as additional data so a text
 * opens only under the same key and context. seal draws a fresh random nonce on each call.
 * open_sealed checks the length, then authenticates and decrypts. Both unseal overloads turn a
 * failure to open into damaged_record; the KeySource one first loads the key and passes on its own
 * error when that fails.
 */
#include "host/history/sealing.hpp"

#include <sodium.h>

namespace vorn::host::history {

namespace {

constexpr auto nonce_size = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr auto tag_size = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Checked at compile time, so key.bytes().data() always gives the cipher a key of the size it
// reads.
static_assert(HistoryKey::size == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

std::vector<unsigned char> seal(const HistoryKey& key, std::string_view text,
                                std::string_view context) {
  // Room for nonce, text and tag: a 9-byte text takes 24 + 9 + 16 = 49 bytes.
  std::vector<unsigned char> out(nonce_size + text.size() + tag_size);
  randombytes_buf(out.data(), nonce_size);
  unsigned long long size = 0;
  // The nonce sits in the first bytes of `out` and is read from there; ciphertext and tag are
  // written right after it.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + nonce_size, &size, bytes_of(text),
                                             text.size(), bytes_of(context), context.size(),
                                             nullptr, out.data(), key.bytes().data());
  out.resize(nonce_size + size);
  return out;
}

bool open_sealed(const HistoryKey& key, std::span<const unsigned char> sealed,
                 std::string_view context, std::string& text) {
  // Anything shorter cannot hold a nonce and a tag; rejecting it here also keeps the subtraction
  // below from wrapping.
  if (sealed.size() < nonce_size + tag_size) return false;
  // Sized for the plaintext ahead of decryption; on failure the caller should ignore `text`.
  text.resize(sealed.size() - nonce_size - tag_size);
  unsigned long long size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(text.data()), &size, nullptr, sealed.data() + nonce_size,
          sealed.size() - nonce_size, bytes_of(context), context.size(), sealed.data(),
          key.bytes().data()) != 0)
    return false;
  text.resize(size);
  return true;
}

std::expected<std::string, std::string> unseal(const HistoryKey& key,
                                               std::span<const unsigned char> sealed,
                                               std::string_view context) {
  std::string text;
  if (!open_sealed(key, sealed, context, text)) return std::unexpected(std::string(damaged_record));
  return text;
}

std::expected<std::string, std::string> unseal(const KeySource& key,
                                               std::span<const unsigned char> sealed,
                                               std::string_view context) {
  auto loaded = key();
  if (!loaded) return std::unexpected(loaded.error());
  // The loaded key is handed to the HistoryKey overload, so both overloads fail the same way on a
  // damaged text.
  return unseal(**loaded, sealed, context);
}

std::string draft_context(std::string_view peer) {
  // The "draft\n" prefix keeps a draft's context different from the bare peer that a message is
  // sealed under.
  return "draft\n" + std::string(peer);
}

}  // namespace vorn::host::history
