#include "common/utf8.hpp"

#include <cstddef>

namespace vorn {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

unsigned char byte_at(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]);
}

// Length of the white-space character starting at i, or 0. Covers every code
// point with the Unicode White_Space property.
std::size_t whitespace_at(std::string_view text, std::size_t i) {
  const std::string_view rest = text.substr(i);
  if (rest.empty()) return 0;
  const unsigned char b = byte_at(rest, 0);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  if (rest.starts_with("\xC2\x85") || rest.starts_with("\xC2\xA0")) return 2;
  if (rest.size() < 3) return 0;
  if (rest.starts_with("\xE1\x9A\x80") || rest.starts_with("\xE2\x81\x9F") ||
      rest.starts_with("\xE3\x80\x80"))
    return 3;
  if (rest.starts_with("\xE2\x80")) {
    const unsigned char c = byte_at(rest, 2);
    if ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) return 3;
  }
  return 0;
}

// Length of the white-space character that ends just before end, or 0.
std::size_t whitespace_before(std::string_view text, std::size_t end) {
  for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
    if (whitespace_at(text.substr(0, end), end - length) == length) return length;
  }
  return 0;
}

// How many continuation bytes a lead byte needs, and the bounds of the first
// one (which exclude overlong forms, surrogates and code points above
// U+10FFFF). needed == 0 for a byte that cannot start a sequence.
struct LeadByte {
  std::size_t needed = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

LeadByte lead_byte(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {1, 0x80, 0xBF};
  if (lead == 0xE0) return {2, 0xA0, 0xBF};
  if (lead == 0xED) return {2, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {2, 0x80, 0xBF};
  if (lead == 0xF0) return {3, 0x90, 0xBF};
  if (lead == 0xF4) return {3, 0x80, 0x8F};
  if (lead >= 0xF1 && lead <= 0xF3) return {3, 0x80, 0xBF};
  return {};
}

}  // namespace

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = byte_at(bytes, i);
    if (lead < 0x80) {
      std::size_t end = i + 1;
      while (end < n && byte_at(bytes, end) < 0x80) ++end;
      out.append(bytes.substr(i, end - i));
      i = end;
      continue;
    }
    auto [needed, low, high] = lead_byte(lead);
    if (needed == 0) {
      out.append(replacement_character);
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    std::size_t seen = 0;
    while (seen < needed && end < n) {
      const unsigned char c = byte_at(bytes, end);
      if (c < low || c > high) break;
      low = 0x80;
      high = 0xBF;
      ++end;
      ++seen;
    }
    // A broken sequence is replaced as a whole, up to the byte that broke it,
    // which then starts afresh.
    if (seen == needed) {
      out.append(bytes.substr(i, end - i));
    } else {
      out.append(replacement_character);
    }
    i = end;
  }
}

std::size_t unfinished_utf8_suffix(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
    const unsigned char b = byte_at(bytes, n - k);
    if (b >= 0x80 && b <= 0xBF) continue;  // a continuation byte: look further back
    const auto [needed, low, high] = lead_byte(b);
    if (needed < k) return 0;  // not a lead byte, or its sequence is already complete
    if (k >= 2) {
      const unsigned char first = byte_at(bytes, n - k + 1);
      if (first < low || first > high) return 0;
    }
    return k;
  }
  return 0;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (const std::size_t length = whitespace_at(text, begin)) begin += length;
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t length = whitespace_before(text, end);
    if (length == 0 || end - length < begin) break;
    end -= length;
  }
  return text.substr(begin, end - begin);
}

}  // namespace vorn
