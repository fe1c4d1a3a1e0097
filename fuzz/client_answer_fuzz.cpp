// Fuzzes what a relay's answer goes through: chunked lossy UTF-8 decoding,
// trimming, strict parsing and typed reading of every answer record and of
// poll envelopes, then writing envelopes back and reading them again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"
#include "json/parse.hpp"
#include "wire/records.hpp"

namespace {

using namespace vorn::wire;
namespace json = vorn::json;

// nlohmann's own UTF-8 check, independent of the decoder under test.
bool valid_utf8(const std::string& text) {
  try {
    (void)json::Json(text).dump();
    return true;
  } catch (const json::Json::type_error&) {
    return false;
  }
}

void require(bool condition) {
  if (!condition) __builtin_trap();
}

template <class R>
void read_as(std::string_view text) {
  (void)read_answer<R>(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  std::string whole;
  vorn::append_utf8_lossy(whole, bytes);
  require(valid_utf8(whole));
  if (valid_utf8(std::string(bytes))) require(whole == bytes);

  // Reads split the answer at arbitrary points; the first byte picks one.
  const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
  std::string text;
  vorn::append_utf8_lossy(text, bytes.substr(0, split));
  vorn::append_utf8_lossy(text, bytes.substr(split));
  require(valid_utf8(text));

  const std::string_view trimmed = vorn::trim_unicode_whitespace(text);
  require(vorn::trim_unicode_whitespace(trimmed) == trimmed);

  read_as<Response>(trimmed);
  read_as<BalanceResponse>(trimmed);
  read_as<CoinTransferResponse>(trimmed);
  read_as<FaucetResponse>(trimmed);
  read_as<EnvelopeJson>(trimmed);

  const auto document = json::parse_text(trimmed);
  if (!document) return 0;
  const auto envelopes = read_poll_envelopes(trimmed, *document);
  if (!envelopes) return 0;
  for (const EnvelopeJson& envelope : *envelopes) {
    const std::string written = json::compact_text(json::to_json_value<json::Json>(envelope));
    const auto again = read_answer<EnvelopeJson>(written);
    require(again.has_value());
    require(*again == envelope);
  }
  return 0;
}
