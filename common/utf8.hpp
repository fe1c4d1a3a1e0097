#pragma once
// Lossy UTF-8 decoding and Unicode white-space trimming of text from outside.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

// Appends bytes to out as UTF-8, each maximal invalid subpart replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view bytes);

// Length (0 to 3) of a multi-byte sequence at the end of bytes that is valid
// so far but unfinished: its remaining bytes may arrive with the next read.
std::size_t unfinished_utf8_suffix(std::string_view bytes);

// The part of text without leading and trailing Unicode white space.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace vorn
