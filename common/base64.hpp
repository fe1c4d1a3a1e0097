#pragma once
// Standard base64 (with padding), as libsodium writes and reads it.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

std::string to_base64(std::span<const unsigned char> bytes);

/// The bytes of `text`, or none when it is not base64.
std::optional<std::vector<unsigned char>> from_base64(std::string_view text);

}  // namespace vorn
