/*
 * Converts between bytes and standard padded base64 through libsodium; decoding yields no value
 * for malformed text.
 */
#include "common/base64.hpp"

#include <sodium.h>

namespace vorn {

std::string to_base64(std::span<const unsigned char> bytes) {
  std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
  // Each 4 characters decode to at most 3 bytes, plus 3 spare for a partial group; for example, 8
  // characters reserve 9 bytes.
  std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
  std::size_t size = 0;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &size,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  bytes.resize(size);
  return bytes;
}

}  // namespace vorn
