/*
 * Reads the envelopes in a poll answer's data array, giving each element the path data, index so
 * that a failure is placed in the original text. A missing data member, or one that is not an
 * array, yields no envelopes.
 */
#include "relay/records.hpp"

namespace vorn::relay {

std::optional<std::string> read_poll_envelopes(std::string_view text, const json::Json& document,
                                               std::vector<EnvelopeJson>& out) {
  out.clear();
  const auto data = document.find("data");
  if (data == document.end() || !data->is_array()) return std::nullopt;
  std::vector<EnvelopeJson> envelopes;
  envelopes.reserve(data->size());
  for (std::size_t index = 0; index < data->size(); ++index) {
    json::Reader reader({std::string_view("data"), index});
    EnvelopeJson envelope;
    if (!json::read_value((*data)[index], envelope, reader))
      return json::placed(text, reader.failure());
    envelopes.push_back(std::move(envelope));
  }
  // Until here out stays empty, so a failure never leaves part of the list.
  out = std::move(envelopes);
  return std::nullopt;
}

}  // namespace vorn::relay
