#pragma once
// Percent-decoding of URL parts.

#include <string>
#include <string_view>

namespace vorn {

/// Turns each `%XX` (two hexadecimal digits, any case) into its byte; a `%`
/// not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace vorn
