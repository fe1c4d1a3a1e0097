/*
 * Converts between bytes and base64url text. Encoding writes canonical unpadded url-safe text;
 * decoding maps url-safe symbols to the standard ones, pads by raw length, strips white space and
 * up to two '=', then decodes by collecting 6-bit groups into bytes.
 */
#include "server/base64url.hpp"

#include <array>

namespace vorn::relay_server {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> make_standard_table() {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  // Only the 62 letters and digits come from alphabet; '-' and '_' are absent, so the decoder maps
  // them to '+' and '/' before any lookup.
  for (int i = 0; i < 62; ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  table['+'] = 62;
  table['/'] = 63;
  return table;
}

constexpr auto standard_table = make_standard_table();

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace

std::optional<Bytes> decode_base64url(std::string_view text) {
  // Mapping to the standard alphabet, then padding by the raw length (white
  // space included), then the forgiving decode: the same steps and order as
  // the client, so both accept and refuse the same texts.
  std::string s;
  s.reserve(text.size() + 3);
  for (char c : text) s.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  // Padding goes by the length before white space is removed: "QUJD\n" has length 5 and gets three
  // '=', so its compact form "QUJD===" later fails on '='.
  if (const auto r = s.size() % 4; r != 0) s.append(4 - r, '=');

  std::string compact;
  compact.reserve(s.size());
  for (char c : s)
    if (!is_ascii_space(c)) compact.push_back(c);
  if (compact.size() % 4 == 0) {
    // At most two '=' are dropped, and only from a length that is a multiple of four; any '=' left
    // over is refused by the table.
    for (int i = 0; i < 2 && !compact.empty() && compact.back() == '='; ++i) compact.pop_back();
  }
  if (compact.size() % 4 == 1) return std::nullopt;

  Bytes out;
  out.reserve(compact.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : compact) {
    const auto value = standard_table[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    // "QR": Q=16 and R=17 give 12 bits, so one byte 0x41 is emitted and the last 4 bits are left
    // unused. Only the lowest pending bits are read, so what shifts out of the 32-bit buffer has
    // already been emitted.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

std::string encode_base64url(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // A 1-byte tail gives 2 characters and a 2-byte tail gives 3, with no '='; {0xFB,0xFF} becomes
  // 0xFBFF00, whose top 6-bit groups 62, 63, 60 spell "-_8".
  if (const auto rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
  }
  return out;
}

}  // namespace vorn::relay_server
