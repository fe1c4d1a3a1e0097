/*
 * Sends one signed version-2 poll over the TCP transport and turns the relay's single-line answer
 * into a list of envelopes or one error text. Before sending, it widens the caller's limits so a
 * poll the relay holds open does not end in a read timeout. It then parses the answer text in
 * stages: it reads the generic response, recognises a version-1 refusal, checks the response type,
 * and finally reads the `data` object into envelopes.
 */
#include "relay_client/delivery.hpp"

#include <algorithm>
#include <chrono>

namespace vorn::relay_client {
namespace {

using json::Json;

// The words a version-1 relay answers an unknown request type with.
constexpr std::string_view unknown_request_type = "Unknown request type";

// Holds only for an error whose `data` object has a string `message` equal to the text exactly;
// any other error answer falls through to the type check as "Unexpected response: error".
bool refused_as_unknown(const wire::Response& response) {
  if (response.type != wire::type::error || !response.data || !response.data->is_object())
    return false;
  const auto message = response.data->find("message");
  return message != response.data->end() && message->is_string() &&
         message->get<std::string>() == unknown_request_type;
}

}  // namespace

asio::awaitable<std::expected<std::vector<wire::EnvelopeJson>, std::string>> poll_v2(
    std::string host, std::uint16_t port, wire::PollV2Data poll, TransportLimits limits) {
  // The relay stays silent for as long as it holds the poll.
  limits.read = std::max(limits.read, std::chrono::milliseconds(poll.wait_ms) + read_time_limit);
  limits.answer = std::max(limits.answer, limits.read + read_time_limit);
  // Built before the co_await: GCC 12 mishandles temporaries inside one.
  std::string request = wire::request_text(wire::PollV2Request{std::move(poll)}) + "\n";
  auto text = co_await send_tcp_request(std::move(host), port, std::move(request), limits);
  if (!text) co_return std::unexpected(std::move(text.error()));
  const auto response = wire::read_answer<wire::Response>(*text);
  if (!response) co_return std::unexpected("Parse error: " + response.error());
  // Checked before the type test, so a version-1 relay gets its own failure text.
  if (refused_as_unknown(*response)) co_return std::unexpected(std::string(version_1_only));
  if (response->type != wire::type::poll_answer_v2) {
    std::string shown;
    // Keeps at most 64 characters and turns control or non-ASCII bytes into '?', so the error
    // stays one printable line.
    for (const char c : std::string_view(response->type).substr(0, 64))
      shown += (c >= 0x20 && c < 0x7f) ? c : '?';
    co_return std::unexpected("Unexpected response: " + shown);
  }
  wire::PollV2ResponseData data;
  json::Reader reader({std::string_view("data")});
  if (!response->data || !json::read_value(*response->data, data, reader))
    co_return std::unexpected("Parse envelope error: " +
                              (response->data ? json::placed(*text, reader.failure())
                                              : std::string("missing field `data`")));
  co_return std::move(data.envelopes);
}

}  // namespace vorn::relay_client
