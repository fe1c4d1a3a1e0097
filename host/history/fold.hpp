#pragma once
// The searchable form of a text: lower case, accents and other marks
// dropped, so that "ecole" finds "École" and "STRASSE" finds "Straße".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::host::history {

/// Replaces `out` with the folded form of `text`. Bytes that are not UTF-8
/// pass through unchanged.
void fold(std::string_view text, std::string& out);

/// Like fold(), and fills `starts` with, for each byte of `out`, the offset in
/// `text` of the character it came from, plus one last entry: text.size().
void fold_mapped(std::string_view text, std::string& out, std::vector<std::uint32_t>& starts);

}  // namespace vorn::host::history
