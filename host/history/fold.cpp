#include "host/history/fold.hpp"

#include <array>

namespace vorn::host::history {

namespace {

// The base letters of U+00C0 to U+017F, lower case; an empty entry keeps
// the character as it is (× and ÷).
constexpr std::array<std::string_view, 0x180 - 0xC0> latin = {
    // U+00C0
    "a",
    "a",
    "a",
    "a",
    "a",
    "a",
    "ae",
    "c",
    "e",
    "e",
    "e",
    "e",
    "i",
    "i",
    "i",
    "i",
    // U+00D0
    "d",
    "n",
    "o",
    "o",
    "o",
    "o",
    "o",
    "",
    "o",
    "u",
    "u",
    "u",
    "u",
    "y",
    "th",
    "ss",
    // U+00E0
    "a",
    "a",
    "a",
    "a",
    "a",
    "a",
    "ae",
    "c",
    "e",
    "e",
    "e",
    "e",
    "i",
    "i",
    "i",
    "i",
    // U+00F0
    "d",
    "n",
    "o",
    "o",
    "o",
    "o",
    "o",
    "",
    "o",
    "u",
    "u",
    "u",
    "u",
    "y",
    "th",
    "y",
    // U+0100
    "a",
    "a",
    "a",
    "a",
    "a",
    "a",
    "c",
    "c",
    "c",
    "c",
    "c",
    "c",
    "c",
    "c",
    "d",
    "d",
    // U+0110
    "d",
    "d",
    "e",
    "e",
    "e",
    "e",
    "e",
    "e",
    "e",
    "e",
    "e",
    "e",
    "g",
    "g",
    "g",
    "g",
    // U+0120
    "g",
    "g",
    "g",
    "g",
    "h",
    "h",
    "h",
    "h",
    "i",
    "i",
    "i",
    "i",
    "i",
    "i",
    "i",
    "i",
    // U+0130
    "i",
    "i",
    "ij",
    "ij",
    "j",
    "j",
    "k",
    "k",
    "k",
    "l",
    "l",
    "l",
    "l",
    "l",
    "l",
    "l",
    // U+0140
    "l",
    "l",
    "l",
    "n",
    "n",
    "n",
    "n",
    "n",
    "n",
    "n",
    "n",
    "n",
    "o",
    "o",
    "o",
    "o",
    // U+0150
    "o",
    "o",
    "oe",
    "oe",
    "r",
    "r",
    "r",
    "r",
    "r",
    "r",
    "s",
    "s",
    "s",
    "s",
    "s",
    "s",
    // U+0160
    "s",
    "s",
    "t",
    "t",
    "t",
    "t",
    "t",
    "t",
    "u",
    "u",
    "u",
    "u",
    "u",
    "u",
    "u",
    "u",
    // U+0170
    "u",
    "u",
    "u",
    "u",
    "w",
    "w",
    "y",
    "y",
    "y",
    "z",
    "z",
    "z",
    "z",
    "z",
    "z",
    "s",
};

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  }
  out += static_cast<char>(0x80 | (c & 0x3F));
}

// Decodes the character at `text[i]` (two or three bytes; four-byte ones
// are kept as they are). Returns its length, 0 when it is not valid UTF-8.
std::size_t decode(std::string_view text, std::size_t i, char32_t& c) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const auto lead = byte(i);
  const auto continuation = [&](std::size_t k) {
    return k < text.size() && (byte(k) & 0xC0) == 0x80;
  };
  if ((lead & 0xE0) == 0xC0 && lead >= 0xC2 && continuation(i + 1)) {
    c = static_cast<char32_t>(((lead & 0x1F) << 6) | (byte(i + 1) & 0x3F));
    return 2;
  }
  if ((lead & 0xF0) == 0xE0 && continuation(i + 1) && continuation(i + 2)) {
    c = static_cast<char32_t>(((lead & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) |
                              (byte(i + 2) & 0x3F));
    return c >= 0x800 ? 3 : 0;
  }
  return 0;
}

// Appends the folded form of `c`: nothing for a combining mark.
void append_folded(std::string& out, char32_t c) {
  if (c >= 0xC0 && c < 0x180) {
    const auto base = latin[c - 0xC0];
    if (!base.empty()) {
      out += base;
      return;
    }
  } else if (c >= 0x300 && c < 0x370) {
    return;
  } else if ((c >= 0x391 && c <= 0x3A9 && c != 0x3A2) || (c >= 0x410 && c <= 0x42F)) {
    c += 0x20;  // Greek and Cyrillic capitals
  } else if (c >= 0x400 && c <= 0x40F) {
    c += 0x50;
  }
  append_utf8(out, c);
}

template <typename Mark>
void fold_with(std::string_view text, std::string& out, Mark&& mark) {
  out.clear();
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const auto before = out.size();
    std::size_t length = 1;
    if (lead < 0x80) {
      out += static_cast<char>(lead >= 'A' && lead <= 'Z' ? lead + ('a' - 'A') : lead);
    } else {
      char32_t c = 0;
      length = decode(text, i, c);
      if (length == 0) {
        length = 1;
        out += static_cast<char>(lead);
      } else {
        append_folded(out, c);
      }
    }
    mark(out.size() - before, i);
    i += length;
  }
}

}  // namespace

void fold(std::string_view text, std::string& out) {
  fold_with(text, out, [](std::size_t, std::size_t) {});
}

void fold_mapped(std::string_view text, std::string& out, std::vector<std::uint32_t>& starts) {
  starts.clear();
  fold_with(text, out, [&starts](std::size_t added, std::size_t start) {
    starts.insert(starts.end(), added, static_cast<std::uint32_t>(start));
  });
  starts.push_back(static_cast<std::uint32_t>(text.size()));
}

}  // namespace vorn::host::history
