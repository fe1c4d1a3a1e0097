/*
 * Runs the five relay commands. Each reads its arguments from the host's JSON, host and port
 * first, builds a wire request, sends it as one line through send_tcp_request, reads the answer as
 * a typed record, checks its type and turns it into the command's JSON result or an error text.
 * Transport errors pass through unchanged, read failures get a "Parse error: " prefix, and an
 * answer of another type is reported with that type quoted short. command_table lists the commands
 * for commands().
 */
#include "relay_client/commands.hpp"

#include <array>
#include <cstdint>
#include <tuple>
#include <vector>

#include "common/arguments.hpp"
#include "wire/records.hpp"

namespace vorn::relay_client {
namespace {

using json::Json;
using namespace wire;

// How much of a foreign answer an error text may quote. Whatever answered may
// not be a relay at all, so only a short beginning is shown, and only its
// printable ASCII: the rest of the text stays the answerer's.
constexpr std::size_t quoted_answer_limit = 64;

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

// Every command names its relay first, host before port.
std::expected<Relay, std::string> read_relay(const Arguments& arguments) {
  // The port is read only after the host, so a missing host is reported even when the port is bad
  // too.
  auto host = arguments.read<std::string>("host");
  if (!host) return std::unexpected(std::move(host.error()));
  const auto port = arguments.read<std::uint16_t>("port");
  if (!port) return std::unexpected(port.error());
  return Relay{std::move(*host), *port};
}

// Sends the request and reads the answer as Answer; failures become the
// command's texts, and an answer of another type is not looked into further.
template <class Answer, class Request, class ToResult>
asio::awaitable<CommandResult> exchange(const Relay& relay, const Request& request,
                                        std::string_view answer_type, TransportLimits limits,
                                        ToResult to_result) {
  auto answer_text =
      co_await send_tcp_request(relay.host, relay.port, request_text(request) + "\n", limits);
  if (!answer_text) co_return std::unexpected(std::move(answer_text.error()));
  const auto answer = read_answer<Answer>(*answer_text);
  // Unlike poll_envelopes, the answer text is not quoted after a read failure.
  if (!answer) co_return std::unexpected("Parse error: " + answer.error());
  // The type is compared exactly, so a difference in letter case alone makes an unexpected
  // response.
  if (answer->type != answer_type)
    co_return std::unexpected("Unexpected response: " + quoted_beginning(answer->type));
  co_return to_result(*answer);
}

asio::awaitable<CommandResult> push_envelope(Json args, TransportLimits limits) {
  const Arguments arguments("push_envelope", args);
  const auto relay = read_relay(arguments);
  if (!relay) co_return std::unexpected(relay.error());
  // The envelope is read as EnvelopeJson, so the request carries only the members that record
  // holds and drops any others the caller added.
  auto envelope = arguments.read<EnvelopeJson>("envelope");
  if (!envelope) co_return std::unexpected(std::move(envelope.error()));
  const PushRequest request{std::move(*envelope)};
  // The confirmation's data is never looked at; success is always null.
  co_return co_await exchange<Response>(*relay, request, type::push_confirmation, limits,
                                        [](const Response&) { return Json(nullptr); });
}

asio::awaitable<CommandResult> poll_envelopes(Json args, TransportLimits limits) {
  const Arguments arguments("poll_envelopes", args);
  const auto relay = read_relay(arguments);
  if (!relay) co_return std::unexpected(relay.error());
  auto to = arguments.read<std::string>("identityPublicKey");
  if (!to) co_return std::unexpected(std::move(to.error()));
  auto signature = arguments.read<std::string>("signature");
  if (!signature) co_return std::unexpected(std::move(signature.error()));
  // The arguments are read in this order, and the first one that fails is the one reported.
  const auto timestamp = arguments.read<std::uint64_t>("timestamp");
  if (!timestamp) co_return std::unexpected(timestamp.error());
  const PollRequest request{{std::move(*to), std::move(*signature), *timestamp}};

  auto answer_text =
      co_await send_tcp_request(relay->host, relay->port, request_text(request) + "\n", limits);
  if (!answer_text) co_return std::unexpected(std::move(answer_text.error()));
  const std::string& text = *answer_text;

  // The envelopes are read from the same document, so that a failure can
  // name its place in the answer.
  const auto document = json::parse_text(text);
  const auto response = [&]() -> std::expected<Response, std::string> {
    if (!document) return std::unexpected(document.error());
    Response read;
    json::Reader reader;
    if (!json::read_value(*document, read, reader))
      return std::unexpected(json::placed(text, reader.failure()));
    return read;
  }();
  // Only here is the answer quoted, cut to 64 printable bytes by quoted_beginning.
  if (!response)
    co_return std::unexpected("Parse error: " + response.error() +
                              " - response: " + quoted_beginning(text));
  if (response->type != type::poll_answer)
    co_return std::unexpected("Unexpected response: " + quoted_beginning(response->type));

  // The envelopes are read only after the type has matched, so the data of a foreign answer is
  // never looked into.
  const auto envelopes = read_poll_envelopes(text, *document);
  if (!envelopes) co_return std::unexpected("Parse envelope error: " + envelopes.error());
  // Each envelope is written back from its record, so the result holds every member of the record;
  // the tests show a null signature for an envelope that had none.
  Json result = Json::array();
  for (const EnvelopeJson& envelope : *envelopes)
    result.push_back(json::to_json_value<Json>(envelope));
  co_return result;
}

asio::awaitable<CommandResult> query_balance(Json args, TransportLimits limits) {
  const Arguments arguments("query_balance", args);
  const auto relay = read_relay(arguments);
  if (!relay) co_return std::unexpected(relay.error());
  auto address = arguments.read<std::string>("address");
  if (!address) co_return std::unexpected(std::move(address.error()));
  const BalanceQueryRequest request{{std::move(*address)}};
  // Only the balance is returned; the address in the answer is not compared with the one asked
  // for.
  co_return co_await exchange<BalanceResponse>(
      *relay, request, type::balance_answer, limits,
      [](const BalanceResponse& answer) { return Json(answer.data.balance); });
}

asio::awaitable<CommandResult> send_coins(Json args, TransportLimits limits) {
  const Arguments arguments("send_coins", args);
  const auto relay = read_relay(arguments);
  if (!relay) co_return std::unexpected(relay.error());
  // The transaction may be any JSON value and is forwarded as it is.
  auto transaction = arguments.read<Json>("transaction");
  if (!transaction) co_return std::unexpected(std::move(transaction.error()));
  const CoinTransferRequest request{{std::move(*transaction)}};
  co_return co_await exchange<CoinTransferResponse>(
      *relay, request, type::coin_transfer_answer, limits,
      [](const CoinTransferResponse& answer) { return Json(answer.data.accepted); });
}

asio::awaitable<CommandResult> request_faucet(Json args, TransportLimits limits) {
  const Arguments arguments("request_faucet", args);
  const auto relay = read_relay(arguments);
  if (!relay) co_return std::unexpected(relay.error());
  auto address = arguments.read<std::string>("address");
  if (!address) co_return std::unexpected(std::move(address.error()));
  // The amount is a signed 64-bit value, so a negative amount is sent on unchanged.
  const auto amount = arguments.read<std::int64_t>("amount");
  if (!amount) co_return std::unexpected(amount.error());
  const FaucetRequest request{{std::move(*address), *amount}};
  // The whole data record is the result; the tests show members the answer left out coming back as
  // null.
  co_return co_await exchange<FaucetResponse>(
      *relay, request, type::faucet_answer, limits,
      [](const FaucetResponse& answer) { return json::to_json_value<Json>(answer.data); });
}

// This order is the order that commands() returns and that the tests check.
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

}  // namespace vorn::relay_client
