/*
 * Tests the relay commands end to end against a ScriptedRelay. For each answer a command may get,
 * a case gives the exact request line the command must send and the JSON result or error text it
 * must give. Further tests check the table order, that transport errors pass through every command
 * unchanged, that bad arguments are refused before any connection, and that two polls on a thread
 * pool finish in the order their relays answer rather than the order they started.
 */
#include "relay_client/commands.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "relay_client/test_scripted_relay.hpp"

namespace vorn::relay_client {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using testing::ScriptedRelay;

// Two seconds each to connect and to wait for data, which is enough for the 600 ms pause in the
// concurrency test.
TransportLimits quick() {
  TransportLimits limits;
  limits.connect = 2s;
  limits.read = 2s;
  return limits;
}

// Finds a command in the table by name; an unknown name throws with that name, so a misspelt case
// fails loudly.
const CommandEntry& command(std::string_view name) {
  const auto table = commands();
  const auto found = std::find_if(table.begin(), table.end(),
                                  [&](const CommandEntry& entry) { return entry.name == name; });
  if (found == table.end()) throw std::invalid_argument(std::string(name));
  return *found;
}

CommandResult invoke(std::string_view name, json args) {
  // Runs the command's coroutine to completion with the quick limits.
  return testing::run(command(name).run(std::move(args), quick()));
}

// Readable in failure output, and exact: the JSON result or the error text.
std::string shown(const CommandResult& result) {
  // Results are compared through their dump, so member order and number formatting count.
  return result ? "result " + result->dump() : "error " + result.error();
}

TEST(Commands, TheFiveInTableOrder) {
  std::vector<std::string_view> names;
  for (const CommandEntry& entry : commands()) names.push_back(entry.name);
  EXPECT_EQ(names,
            (std::vector<std::string_view>{"push_envelope", "poll_envelopes", "query_balance",
                                           "send_coins", "request_faucet"}));
}

// An envelope without a signature, as a caller would pass it.
const json envelope = json::parse(
    R"({"to":"T","from":"F","ciphertext":"C","nonce":"N","timestamp":1700000000000,"messageId":"M"})");
// envelope as it must appear on the wire: the same members in the same order, with the signature
// written as null.
constexpr const char* envelope_text =
    R"({"to":"T","from":"F","ciphertext":"C","nonce":"N","timestamp":1700000000000,"messageId":"M","signature":null})";
// A signed envelope with a different timestamp from envelope, so the two can be told apart in
// results.
constexpr const char* signed_text =
    R"({"to":"T","from":"F","ciphertext":"C","nonce":"N","timestamp":1,"messageId":"M","signature":"S"})";

// Neither the envelope's extra member nor the unused top-level argument may reach the relay:
// push_request has neither. There is no port here; each test adds its own.
json push_args() {
  json envelope_with_extra = envelope;
  envelope_with_extra["extra"] = "not forwarded";
  return {{"host", "127.0.0.1"}, {"envelope", envelope_with_extra}, {"unused", [] {
                                                                       return json::array({1, 2});
                                                                     }()}};
}
json poll_args() {
  // The timestamp needs more than 32 bits, and the request names the key to instead of
  // identityPublicKey.
  return {{"host", "127.0.0.1"},
          {"identityPublicKey", "K"},
          {"signature", "S"},
          {"timestamp", 1700000000123u}};
}
json balance_args() {
  return {{"host", "127.0.0.1"}, {"address", "A"}};
}
json coins_args(json transaction) {
  return {{"host", "127.0.0.1"}, {"transaction", std::move(transaction)}};
}
json faucet_args() {
  // A negative amount, which must be sent on as it is.
  return {{"host", "127.0.0.1"}, {"address", "A"}, {"amount", -7}};
}

// The exact request lines, each ending in the line feed that ends a request.
const std::string push_request =
    std::string(R"({"type":"pushEnvelope","data":)") + envelope_text + "}\n";
const std::string poll_request =
    R"({"type":"pollEnvelopes","data":{"to":"K","signature":"S","timestamp":1700000000123}})"
    "\n";
const std::string balance_request = R"({"type":"balanceQuery","data":{"address":"A"}})"
                                    "\n";
const std::string faucet_request = R"({"type":"faucetRequest","data":{"address":"A","amount":-7}})"
                                   "\n";

struct CommandCase {
  const char* name;
  const char* command;
  json args;  // "port" is added: the scripted relay's
  std::string answer;
  std::string request;  // what the relay must receive
  CommandResult expected;
};

void PrintTo(const CommandCase& c, std::ostream* os) {
  *os << c.name;
}

class RelayAnswers : public ::testing::TestWithParam<CommandCase> {};

TEST_P(RelayAnswers, BecomeTheResultOrTheErrorText) {
  const CommandCase& c = GetParam();
  // The relay answers with the one text; both the command's result and the single request the
  // relay received are compared exactly.
  ScriptedRelay relay({testing::send(c.answer)});
  json args = c.args;
  // The relay's port is known only once it is running, so it is filled in here.
  args["port"] = relay.port();
  EXPECT_EQ(shown(invoke(c.command, args)), shown(c.expected));
  EXPECT_EQ(relay.requests(), std::vector<std::string>{c.request});
}

// The second envelope lacks nonce. The reported column 205 is where that envelope ends: 40 bytes
// of prefix, 96 of signed_text, one comma and 68 of the second envelope.
const std::string poll_second_lacks_nonce =
    std::string(R"({"type":"pollEnvelopesResponse","data":[)") + signed_text +
    R"(,{"to":"T","from":"F","ciphertext":"C","timestamp":2,"messageId":"M"}]})";

CommandResult error(std::string text) {
  return std::unexpected(std::move(text));
}

// Worked places: in push_duplicated_type the second type key ends at column 46, after 1 + 6 + 1 +
// 31 + 1 + 6 bytes. In balance_fraction the value 2.5 ends at 61, although the parser has already
// read the closing brace. In balance_error_without_data the missing member is placed at the end of
// the whole 16-byte answer. In the foreign banner, the quoted 64 bytes are 26 of banner, with its
// control byte shown as '?', then 38 of the 200 S. A poll answer whose data is missing, null, an
// object or a string gives an empty list.
INSTANTIATE_TEST_SUITE_P(
    Script, RelayAnswers,
    ::testing::Values(
        CommandCase{"push_confirmed_with_data", "push_envelope", push_args(),
                    R"({"type":"envelopeReceptionConfirmation","data":{"stored":[1,2]}})",
                    push_request, json(nullptr)},
        CommandCase{"push_confirmed_without_data", "push_envelope", push_args(),
                    R"({"type":"envelopeReceptionConfirmation"})", push_request, json(nullptr)},
        CommandCase{"push_confirmed_reordered_null_data", "push_envelope", push_args(),
                    "\n {\"data\":null,\"type\":\"envelopeReceptionConfirmation\",\"error\":1}\n",
                    push_request, json(nullptr)},
        CommandCase{"push_answered_with_error_type", "push_envelope", push_args(),
                    R"({"type":"error","data":"quota exceeded"})", push_request,
                    error("Unexpected response: error")},
        CommandCase{"push_type_case_differs", "push_envelope", push_args(),
                    R"({"type":"EnvelopeReceptionConfirmation"})", push_request,
                    error("Unexpected response: EnvelopeReceptionConfirmation")},
        CommandCase{"push_duplicated_type", "push_envelope", push_args(),
                    R"({"type":"envelopeReceptionConfirmation","type":"x"})", push_request,
                    error("Parse error: duplicate field `type` at line 1 column 46")},
        CommandCase{"push_not_json", "push_envelope", push_args(), "busy", push_request,
                    error("Parse error: syntax error while parsing value - invalid literal; last "
                          "read: 'b' at line 1 column 1")},
        CommandCase{"push_empty_answer", "push_envelope", push_args(), "\n", push_request,
                    error("Empty response")},
        CommandCase{"poll_envelopes_in_order", "poll_envelopes", poll_args(),
                    std::string(R"({"type":"pollEnvelopesResponse","data":[)") + signed_text + "," +
                        envelope.dump() + "," + signed_text + "]}",
                    poll_request,
                    json::array({json::parse(signed_text), json::parse(envelope_text),
                                 json::parse(signed_text)})},
        CommandCase{"poll_without_data", "poll_envelopes", poll_args(),
                    R"({"type":"pollEnvelopesResponse"})", poll_request, json::array()},
        CommandCase{"poll_null_data", "poll_envelopes", poll_args(),
                    R"({"type":"pollEnvelopesResponse","data":null})", poll_request, json::array()},
        CommandCase{"poll_object_data", "poll_envelopes", poll_args(),
                    R"({"data":{"to":"T"},"type":"pollEnvelopesResponse"})", poll_request,
                    json::array()},
        CommandCase{"poll_string_data", "poll_envelopes", poll_args(),
                    R"({"type":"pollEnvelopesResponse","data":"none"})", poll_request,
                    json::array()},
        CommandCase{"poll_second_envelope_lacks_nonce", "poll_envelopes", poll_args(),
                    poll_second_lacks_nonce, poll_request,
                    error("Parse envelope error: missing field `nonce` at line 1 column 205")},
        CommandCase{
            "poll_envelope_timestamp_exponent", "poll_envelopes", poll_args(),
            R"({"type":"pollEnvelopesResponse","data":[{"to":"T","from":"F","ciphertext":"C","nonce":"N","timestamp":1.7e12,"messageId":"M"}]})",
            poll_request,
            error("Parse envelope error: invalid type: floating point `1700000000000.0`, expected "
                  "an unsigned 64-bit integer at line 1 column 108")},
        CommandCase{"poll_not_json", "poll_envelopes", poll_args(), "  Internal error\n",
                    poll_request,
                    error("Parse error: syntax error while parsing value - invalid literal; last "
                          "read: 'I' at line 1 column 1 - response: "
                          "Internal error")},
        CommandCase{"poll_type_not_text", "poll_envelopes", poll_args(), R"({"type":1})",
                    poll_request,
                    error("Parse error: invalid type: integer `1`, expected a string at line 1 "
                          "column 9 - response: {\"type\":1}")},
        CommandCase{"poll_foreign_banner_quoted_short", "poll_envelopes", poll_args(),
                    "SERVICE-BANNER\x1b[2J secret=" + std::string(200, 'S') + "\n", poll_request,
                    error("Parse error: syntax error while parsing value - invalid literal; last "
                          "read: 'S' at line 1 column 1 - response: SERVICE-BANNER?[2J secret=" +
                          std::string(38, 'S') + "...")},
        CommandCase{"poll_long_type_quoted_short", "poll_envelopes", poll_args(),
                    R"({"type":")" + std::string(100, 'T') + "\"}", poll_request,
                    error("Unexpected response: " + std::string(64, 'T') + "...")},
        CommandCase{"poll_other_type", "poll_envelopes", poll_args(),
                    R"({"type":"error","data":[1]})", poll_request,
                    error("Unexpected response: error")},
        CommandCase{"balance_of_any_address", "query_balance", balance_args(),
                    R"({"type":"balanceResponse","data":{"balance":-42,"address":"someone else"}})",
                    balance_request, json(-42)},
        CommandCase{"balance_fraction", "query_balance", balance_args(),
                    R"({"type":"balanceResponse","data":{"address":"A","balance":2.5}})",
                    balance_request,
                    error("Parse error: invalid type: floating point `2.5`, expected a signed "
                          "64-bit integer at line 1 column 61")},
        CommandCase{"balance_error_without_data", "query_balance", balance_args(),
                    R"({"type":"error"})", balance_request,
                    error("Parse error: missing field `data` at line 1 column 16")},
        CommandCase{"balance_other_type", "query_balance", balance_args(),
                    R"({"type":"x","data":{"address":"A","balance":1}})", balance_request,
                    error("Unexpected response: x")},
        CommandCase{
            "transfer_refused", "send_coins", coins_args(json::parse(R"({"to":"B","amount":3})")),
            R"({"type":"coinTransferConfirmation","data":{"accepted":false,"message":"no funds"}})",
            R"({"type":"coinTransfer","data":{"transaction":{"to":"B","amount":3}}})"
            "\n",
            json(false)},
        CommandCase{"transfer_of_a_number", "send_coins", coins_args(12.5),
                    R"({"type":"coinTransferConfirmation","data":{"accepted":true}})",
                    R"({"type":"coinTransfer","data":{"transaction":12.5}})"
                    "\n",
                    json(true)},
        CommandCase{
            "transfer_of_a_string", "send_coins", coins_args("signed blob é"),
            R"({"type":"coinTransferConfirmation","data":{"accepted":true,"message":null}})",
            R"({"type":"coinTransfer","data":{"transaction":"signed blob é"}})"
            "\n",
            json(true)},
        CommandCase{"transfer_of_null", "send_coins", coins_args(nullptr),
                    R"({"type":"coinTransferConfirmation","data":{"accepted":true}})",
                    R"({"type":"coinTransfer","data":{"transaction":null}})"
                    "\n",
                    json(true)},
        CommandCase{"faucet_only_success", "request_faucet", faucet_args(),
                    R"({"type":"faucetResponse","data":{"success":true}})", faucet_request,
                    json::parse(R"({"success":true,"message":null,"balance":null})")},
        CommandCase{
            "faucet_refused_in_full", "request_faucet", faucet_args(),
            R"({"type":"faucetResponse","data":{"balance":5,"message":"later","success":false}})",
            faucet_request, json::parse(R"({"success":false,"message":"later","balance":5})")},
        CommandCase{"faucet_without_data", "request_faucet", faucet_args(),
                    R"({"type":"faucetResponse"})", faucet_request,
                    error("Parse error: missing field `data` at line 1 column 25")}),
    [](const auto& tested) { return std::string(tested.param.name); });

// The port is taken and then closed, so connecting to it is refused. The arguments carry every key
// that any command reads, so each command gets past argument decoding and reaches the connect.
TEST(Commands, TransportErrorsPassUnchanged) {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  for (const CommandEntry& entry : commands()) {
    json args = {{"host", "127.0.0.1"},      {"port", port},     {"envelope", envelope},
                 {"identityPublicKey", "K"}, {"signature", "S"}, {"timestamp", 1},
                 {"address", "A"},           {"transaction", 1}, {"amount", 1}};
    EXPECT_EQ(shown(testing::run(entry.run(args, quick()))),
              "error Failed to connect: Connection refused")
        << entry.name;
  }
}

struct ArgsCase {
  const char* name;
  const char* command;
  json args;
  std::string error;
};

void PrintTo(const ArgsCase& c, std::ostream* os) {
  *os << c.name;
}

class ArgumentDecoding : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ArgumentDecoding, RejectsBeforeAnyConnection) {
  const ArgsCase& c = GetParam();
  // The relay would answer, so an empty request list shows that the command refused before
  // connecting.
  ScriptedRelay relay({testing::send("{}")});
  json args = c.args;
  // A valid port that a wrongly accepted call would reach.
  if (args.is_object() && !args.contains("port")) args["port"] = relay.port();
  // "absent" is a marker in the table: it keeps the port from being filled in above, and is then
  // removed, so port_missing really lacks the port.
  if (args.is_object() && args["port"] == "absent") args.erase("port");
  EXPECT_EQ(shown(invoke(c.command, args)), "error " + c.error);
  EXPECT_TRUE(relay.requests().empty());
}

// Both helpers work on a copy and return it, so the shared argument builders stay unchanged.
json with(json args, std::string_view key, json value) {
  args[std::string(key)] = std::move(value);
  return args;
}
json without(json args, std::string_view key) {
  args.erase(std::string(key));
  return args;
}

// Worked ranges: 70000 and -1 lie outside a port's 0 to 65535, and 9223372036854775808 is one more
// than the largest signed 64-bit integer. An array as args is read as having no keys, so host is
// reported missing first. A snake-case key does not stand in for the camel-case one.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentDecoding,
    ::testing::Values(
        ArgsCase{"port_null", "push_envelope", with(push_args(), "port", nullptr),
                 "invalid args `port` for command `push_envelope`: invalid type: null, expected an "
                 "unsigned 16-bit integer"},
        ArgsCase{"port_out_of_range", "push_envelope", with(push_args(), "port", 70000),
                 "invalid args `port` for command `push_envelope`: invalid value: integer `70000`, "
                 "expected an unsigned 16-bit integer"},
        ArgsCase{"port_negative", "poll_envelopes", with(poll_args(), "port", -1),
                 "invalid args `port` for command `poll_envelopes`: invalid value: integer `-1`, "
                 "expected an unsigned 16-bit integer"},
        ArgsCase{"port_as_text", "query_balance", with(balance_args(), "port", "12000"),
                 "invalid args `port` for command `query_balance`: invalid type: string \"12000\", "
                 "expected an unsigned 16-bit integer"},
        ArgsCase{"port_fraction", "send_coins", with(coins_args(1), "port", 12000.5),
                 "invalid args `port` for command `send_coins`: invalid type: floating point "
                 "`12000.5`, expected an unsigned 16-bit integer"},
        ArgsCase{"host_missing", "push_envelope", without(push_args(), "host"),
                 "invalid args `host` for command `push_envelope`: command push_envelope missing "
                 "required key host"},
        ArgsCase{"host_reported_before_port", "push_envelope",
                 with(without(push_args(), "host"), "port", nullptr),
                 "invalid args `host` for command `push_envelope`: command push_envelope missing "
                 "required key host"},
        ArgsCase{"host_not_text", "request_faucet", with(faucet_args(), "host", 127),
                 "invalid args `host` for command `request_faucet`: invalid type: integer `127`, "
                 "expected a string"},
        ArgsCase{"port_missing", "query_balance", with(balance_args(), "port", "absent"),
                 "invalid args `port` for command `query_balance`: command query_balance missing "
                 "required key port"},
        ArgsCase{"identity_key_in_snake_case", "poll_envelopes",
                 with(without(poll_args(), "identityPublicKey"), "identity_public_key", "K"),
                 "invalid args `identityPublicKey` for command `poll_envelopes`: command "
                 "poll_envelopes missing required key identityPublicKey"},
        ArgsCase{"timestamp_negative", "poll_envelopes", with(poll_args(), "timestamp", -5),
                 "invalid args `timestamp` for command `poll_envelopes`: invalid value: integer "
                 "`-5`, expected an unsigned 64-bit integer"},
        ArgsCase{"envelope_lacks_nonce", "push_envelope",
                 with(push_args(), "envelope", without(envelope, "nonce")),
                 "invalid args `envelope` for command `push_envelope`: missing field `nonce`"},
        ArgsCase{"envelope_timestamp_fraction", "push_envelope",
                 with(push_args(), "envelope", with(envelope, "timestamp", 1.5)),
                 "invalid args `envelope` for command `push_envelope`: invalid type: floating "
                 "point `1.5`, expected an unsigned 64-bit integer"},
        ArgsCase{"envelope_not_object", "push_envelope", with(push_args(), "envelope", "sealed"),
                 "invalid args `envelope` for command `push_envelope`: invalid type: string "
                 "\"sealed\", expected an EnvelopeJson object"},
        ArgsCase{"transaction_missing", "send_coins", without(coins_args(1), "transaction"),
                 "invalid args `transaction` for command `send_coins`: command send_coins missing "
                 "required key transaction"},
        ArgsCase{"amount_above_range", "request_faucet",
                 with(faucet_args(), "amount", 9223372036854775808u),
                 "invalid args `amount` for command `request_faucet`: invalid value: integer "
                 "`9223372036854775808`, expected a signed 64-bit integer"},
        ArgsCase{"args_not_an_object", "query_balance", json::array({"127.0.0.1", 12000, "A"}),
                 "invalid args `host` for command `query_balance`: command query_balance missing "
                 "required key host"}),
    [](const auto& tested) { return std::string(tested.param.name); });

// The slow relay waits 600 ms before answering, and the fast one answers at once. The slow poll is
// started first, yet the fast one must finish first, which shows that neither waits for the other.
TEST(Commands, ConcurrentPollsAnswerInCompletionOrder) {
  const std::string answer =
      std::string(R"({"type":"pollEnvelopesResponse","data":[)") + signed_text + "]}";
  ScriptedRelay slow({testing::pause(600ms), testing::send(answer)});
  ScriptedRelay fast({testing::send(answer)});

  // As the host runs them: each invocation its own task on a pool of threads.
  asio::io_context pool;
  // The completion handlers may run on either thread, so both lists are guarded by one lock.
  std::mutex mutex;
  std::vector<std::string> finished;
  std::vector<CommandResult> results;
  for (auto [name, port] : {std::pair{"slow", slow.port()}, std::pair{"fast", fast.port()}}) {
    asio::co_spawn(pool, command("poll_envelopes").run(with(poll_args(), "port", port), quick()),
                   [&, name = std::string(name)](std::exception_ptr, CommandResult result) {
                     std::lock_guard lock(mutex);
                     finished.push_back(name);
                     results.push_back(std::move(result));
                   });
  }
  // Two threads run the same io_context as a pool, and both return once every task has finished.
  std::thread helper([&] { pool.run(); });
  pool.run();
  helper.join();

  // Completion order is the evidence that the polls overlapped; results are compared afterwards
  // without regard to order.
  EXPECT_EQ(finished, (std::vector<std::string>{"fast", "slow"}));
  for (const CommandResult& result : results)
    EXPECT_EQ(shown(result), "result [" + json::parse(signed_text).dump() + "]");
}

}  // namespace
}  // namespace vorn::relay_client
