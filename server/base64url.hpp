#pragma once
// Base64url text as the messenger's clients write and read it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::relay_server {

using Bytes = std::vector<std::uint8_t>;

/// Decodes base64url leniently, as the client does: padding optional, standard alphabet accepted.
std::optional<Bytes> decode_base64url(std::string_view text);

/// Encodes bytes as canonical unpadded base64url.
std::string encode_base64url(std::span<const std::uint8_t> bytes);

}  // namespace vorn::relay_server
