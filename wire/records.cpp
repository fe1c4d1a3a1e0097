/*
 * Turns a version-2 poll into the text its signature covers, serialized without its signature
 * member behind a fixed tag line, and reads a poll answer's data array element by element as
 * envelopes.
 */
#include "wire/records.hpp"

namespace vorn::wire {

std::string poll_v2_signed_text(const PollV2Data& data) {
  auto object = json::to_json_value<json::Json>(data);
  object.erase("signature");
  return "vorn-poll-v2\n" + json::compact_text(object);
}

std::expected<std::vector<EnvelopeJson>, std::string> read_poll_envelopes(
    std::string_view text, const json::Json& document) {
  std::vector<EnvelopeJson> envelopes;
  const auto data = document.find("data");
  if (data == document.end() || !data->is_array()) return envelopes;
  envelopes.reserve(data->size());
  for (std::size_t index = 0; index < data->size(); ++index) {
    // Rooting the reader at data[index] lets placed() report a failure's position within the whole
    // answer text.
    json::Reader reader({std::string_view("data"), index});
    EnvelopeJson envelope;
    if (!json::read_value((*data)[index], envelope, reader))
      return std::unexpected(json::placed(text, reader.failure()));
    envelopes.push_back(std::move(envelope));
  }
  return envelopes;
}

}  // namespace vorn::wire
