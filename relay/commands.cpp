/*
 * Implements the relay commands that a client runs against a remote relay. Each one reads its
 * named JSON arguments, builds a request, and sends it over TCP as one newline-ended line through
 * send_tcp_request. It then turns the typed answer into a JSON result or an error text. Arguments
 * stops at the first bad argument and keeps that one error, and exchange covers the shared send,
 * parse and type check. poll_envelopes parses the answer itself so that its envelopes are read
 * from the same document, and commands() exposes the name-to-coroutine table.
 */
#include "relay/commands.hpp"

#include <array>
#include <cstdint>
#include <tuple>
#include <vector>

#include "relay/records.hpp"

namespace vorn::relay {
namespace {

using json::Json;

// Reads the named arguments in order; the first that fails names itself and the command.
class Arguments {
 public:
  // Keeps a reference and a view, so `args` and `command` must outlive this object.
  Arguments(const Json& args, std::string_view command) : m_args(args), m_command(command) {}

  template <class T>
  bool read(std::string_view name, T& out) {
    // Once an error is held, every later read fails without looking, so the first failure stays
    // the one reported.
    if (m_error) return false;
    // Arguments that are not an object count as having no keys, so the first read reports a
    // missing key.
    const auto found = m_args.is_object() ? m_args.find(name) : m_args.end();
    if (found == m_args.end())
      return fail(
          name, "command " + std::string(m_command) + " missing required key " + std::string(name));
    json::Reader reader;
    if (!json::read_value(*found, out, reader)) return fail(name, reader.failure().description);
    return true;
  }

  const std::optional<std::string>& error() const { return m_error; }

 private:
  // For example: "invalid args `port` for command `push_envelope`: " followed by the reader's
  // description.
  bool fail(std::string_view name, const std::string& description) {
    m_error = "invalid args `" + std::string(name) + "` for command `" + std::string(m_command) +
              "`: " + description;
    return false;
  }

  const Json& m_args;
  std::string_view m_command;
  std::optional<std::string> m_error;
};

// How much of a foreign answer an error text may quote. Whatever answered may
// not be a relay at all, so only a short beginning is shown, and only its
// printable ASCII: the rest of the text stays the answerer's.
constexpr std::size_t quoted_answer_limit = 64;

// A 70-character answer shows its first 64 characters followed by "...", and a shorter one shows
// in full.
std::string quoted_beginning(std::string_view text) {
  std::string shown;
  for (const char c : text.substr(0, quoted_answer_limit))
    shown += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (text.size() > quoted_answer_limit) shown += "...";
  return shown;
}

struct Relay {
  std::string host;
  std::uint16_t port = 0;
};

bool read_relay(Arguments& arguments, Relay& relay) {
  // The port is read only when the host was read.
  return arguments.read("host", relay.host) && arguments.read("port", relay.port);
}

// Sends the request and reads the answer as Answer; failures become the
// command's texts, and an answer of another type is not looked into further.
template <class Answer, class Request, class ToResult>
asio::awaitable<CommandResult> exchange(const Relay& relay, const Request& request,
                                        std::string_view answer_type, TransportLimits limits,
                                        ToResult to_result) {
  auto answer_text =
      co_await send_tcp_request(relay.host, relay.port, request_text(request) + "\n", limits);
  // Transport errors pass through unchanged, with no prefix.
  if (!answer_text) co_return std::unexpected(std::move(answer_text.error()));
  Answer answer;
  if (auto error = read_answer(*answer_text, answer))
    co_return std::unexpected("Parse error: " + *error);
  // The answer's type came from the answerer, so only its printable beginning is quoted.
  if (answer.type != answer_type)
    co_return std::unexpected("Unexpected response: " + quoted_beginning(answer.type));
  co_return to_result(answer);
}

asio::awaitable<CommandResult> push_envelope(Json args, TransportLimits limits) {
  Arguments arguments(args, "push_envelope");
  Relay relay;
  PushRequest request;
  if (!(read_relay(arguments, relay) && arguments.read("envelope", request.data)))
    co_return std::unexpected(*arguments.error());
  co_return co_await exchange<Response>(relay, request, "envelopeReceptionConfirmation", limits,
                                        [](const Response&) { return Json(nullptr); });
}

asio::awaitable<CommandResult> poll_envelopes(Json args, TransportLimits limits) {
  Arguments arguments(args, "poll_envelopes");
  Relay relay;
  PollRequest request;
  if (!(read_relay(arguments, relay) && arguments.read("identityPublicKey", request.data.to) &&
        arguments.read("signature", request.data.signature) &&
        arguments.read("timestamp", request.data.timestamp)))
    co_return std::unexpected(*arguments.error());

  auto answer_text =
      co_await send_tcp_request(relay.host, relay.port, request_text(request) + "\n", limits);
  if (!answer_text) co_return std::unexpected(std::move(answer_text.error()));
  const std::string& text = *answer_text;

  // The envelopes are read from the same document, so that a failure can
  // name its place in the answer.
  Json document;
  // parse_strict returns an error text, or nullopt when `document` holds the parsed answer.
  std::optional<std::string> error = json::parse_strict(text, document);
  Response response;
  if (!error) {
    json::Reader reader;
    // A field failure is located in the original text through placed().
    if (!json::read_value(document, response, reader)) error = json::placed(text, reader.failure());
  }
  if (error)
    co_return std::unexpected("Parse error: " + *error + " - response: " + quoted_beginning(text));
  if (response.type != "pollEnvelopesResponse")
    co_return std::unexpected("Unexpected response: " + quoted_beginning(response.type));

  std::vector<EnvelopeJson> envelopes;
  if (auto envelope_error = read_poll_envelopes(text, document, envelopes))
    co_return std::unexpected("Parse envelope error: " + *envelope_error);
  // The result is a JSON array of the envelopes, empty when there are none.
  Json result = Json::array();
  for (const EnvelopeJson& envelope : envelopes)
    result.push_back(json::to_json_value<Json>(envelope));
  co_return result;
}

asio::awaitable<CommandResult> query_balance(Json args, TransportLimits limits) {
  Arguments arguments(args, "query_balance");
  Relay relay;
  BalanceQueryRequest request;
  if (!(read_relay(arguments, relay) && arguments.read("address", request.data.address)))
    co_return std::unexpected(*arguments.error());
  co_return co_await exchange<BalanceResponse>(
      relay, request, "balanceResponse", limits,
      [](const BalanceResponse& answer) { return Json(answer.data.balance); });
}

asio::awaitable<CommandResult> send_coins(Json args, TransportLimits limits) {
  Arguments arguments(args, "send_coins");
  Relay relay;
  CoinTransferRequest request;
  if (!(read_relay(arguments, relay) && arguments.read("transaction", request.data.transaction)))
    co_return std::unexpected(*arguments.error());
  co_return co_await exchange<CoinTransferResponse>(
      relay, request, "coinTransferConfirmation", limits,
      [](const CoinTransferResponse& answer) { return Json(answer.data.accepted); });
}

asio::awaitable<CommandResult> request_faucet(Json args, TransportLimits limits) {
  Arguments arguments(args, "request_faucet");
  Relay relay;
  FaucetRequest request;
  if (!(read_relay(arguments, relay) && arguments.read("address", request.data.address) &&
        arguments.read("amount", request.data.amount)))
    co_return std::unexpected(*arguments.error());
  co_return co_await exchange<FaucetResponse>(
      relay, request, "faucetResponse", limits,
      [](const FaucetResponse& answer) { return json::to_json_value<Json>(answer.data); });
}

// Pairs each command name with the coroutine that handles it; commands() hands out a span over
// this constexpr table, which lives for the whole program.
constexpr std::array<CommandEntry, 5> command_table{{
    {"push_envelope", push_envelope},
    {"poll_envelopes", poll_envelopes},
    {"query_balance", query_balance},
    {"send_coins", send_coins},
    {"request_faucet", request_faucet},
}};

}  // namespace

std::span<const CommandEntry> commands() {
  return command_table;
}

}  // namespace vorn::relay
