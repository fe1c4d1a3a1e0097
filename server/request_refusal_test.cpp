// Every request kind refused for each way its body can be wrong, with the
// exact reason a peer reads back: peers match on these texts. A value that
// looks secret is planted in each hostile body; no answer may carry it back.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "server/protocol.hpp"
#include "server/test_identity.hpp"

namespace vorn::relay_server {
namespace {

using nlohmann::json;
using testing::make_identity;

// A fixed clock. poll() signs for exactly this time, which lies inside the 300000 ms window.
constexpr std::int64_t now_ms = 1'700'000'000'000;
// This value is planted in each hostile body, and every case checks that no refusal answer
// contains it.
constexpr std::string_view planted = "s3cr3t-k3y";

// Builds one request line from a type and its data, as a peer sends it.
std::string line(std::string_view type, json data) {
  return json{{"type", type}, {"data", std::move(data)}}.dump();
}

// A valid envelope from identity 1 to identity 2. Each case changes or removes one or two members,
// so the named fault is the only cause. Changing messageId to m2 alone makes the signature fail,
// so the signature covers the id. A null or empty signature is reported as missing, not as a wrong
// type. The oversized ciphertext is (max_ciphertext_bytes + 3) / 3 * 4 characters of 'A', which is
// ceil((max + 1) / 3) base64 groups and decodes to at least one byte over the limit. For a limit
// of 65536 that is 87384 characters, which decode to 65538 bytes.
json envelope() {
  return testing::signed_envelope(make_identity(1), make_identity(2), "m1");
}

// A valid poll for identity 2, signed over now_ms.
json poll() {
  const auto bob = make_identity(2);
  return {{"to", bob.address()},
          {"signature", testing::poll_signature(bob, now_ms)},
          {"timestamp", now_ms}};
}

// A valid transfer of 5 coins with nonce 1 and no expiry. Setting amount to 6 afterwards makes the
// signature fail, while leaving expiresAt absent is accepted, as the last test shows.
json transaction() {
  const auto alice = make_identity(1);
  // The fields are from, to, amount, nonce and expiry, matching the members written just below.
  Transfer transfer{alice.address(), make_identity(2).address(), 5, 1, std::nullopt};
  return {{"from", transfer.from},
          {"to", transfer.to},
          {"amount", transfer.amount},
          {"nonce", transfer.nonce},
          {"signature", alice.sign(transfer_payload(transfer))}};
}

// Takes the object by value and returns a copy with the member set, or added when absent, so every
// case is built from one valid body.
json with(json object, std::string_view name, json value) {
  object[std::string(name)] = std::move(value);
  return object;
}

// Erasing a member that is not there leaves the copy unchanged.
json without(json object, std::string_view name) {
  object.erase(std::string(name));
  return object;
}

// One case: its name, used as the test suffix; the full request line; and the exact reason text
// expected.
struct Refused {
  const char* name;
  std::string line;
  std::string reason;
};

// Lets GoogleTest print a failing case by its name instead of its long line, which may hold the
// planted value.
void PrintTo(const Refused& c, std::ostream* os) {
  *os << c.name;
}

// A parameterised suite over Refused, with one test per case, named by the generator at the end of
// the instantiation.
class RequestRefusal : public ::testing::TestWithParam<Refused> {};

// Two results are checked: the reason against the exact expected text, and the answer for any copy
// of the planted value.
TEST_P(RequestRefusal, GivesTheRelaysOwnReasonWithoutTheInput) {
  const auto& c = GetParam();
  const auto request = read_request(c.line, now_ms, 300000);
  ASSERT_FALSE(request.has_value());
  EXPECT_EQ(request.error().reason, c.reason);
  // npos means the planted text appears nowhere in the answer, not even inside a longer string.
  EXPECT_EQ(request.error().answer.find(planted), std::string::npos) << request.error().answer;
}

// The planted text as a std::string, so it can be concatenated into raw lines and used as a member
// value.
const std::string secret(planted);
// The planted text as a JSON string, used where a number, an object or another type is expected.
const json hostile_text = secret;

// Where a body has two faults, the case names show which one is reported. For Envelope, members
// are judged in the record's order, value checks included: a short 'to' is named before a missing
// 'from', and a missing 'from' before a short 'nonce'. For Poll, Faucet request and Transaction,
// the key checks on 'to', 'address' and 'from' come only after every member is read. In those
// records, a type or presence fault in a later member is named instead. Version-2 polls report a
// bad member as missing or of the wrong type, without saying which.
INSTANTIATE_TEST_SUITE_P(
    Lines, RequestRefusal,
    ::testing::Values(
        Refused{"empty", "", "Malformed JSON at byte 1"},
        Refused{"not_json", "nonsense " + secret, "Malformed JSON at byte 2"},
        Refused{"number_beyond_double", R"({"secret":")" + secret + R"(","n":1e400})",
                "Malformed JSON at byte 32"},
        Refused{"trailing_value", "{} " + secret, "Malformed JSON at byte 4"},
        Refused{"repeated_member", R"({"type":"a","type":")" + secret + R"("})",
                "JSON object has a repeated member"},
        Refused{"array", "[]", "Request must be a JSON object"},
        Refused{"no_type", "{}", "Request member 'type' is missing"},
        Refused{"type_as_number", R"({"type":1,"data":{}})",
                "Request member 'type' must be a string"},
        Refused{"type_null_and_no_data", R"({"type":null})",
                "Request member 'type' must be a string"},
        Refused{"no_data", R"({"type":"pushEnvelope"})", "Request member 'data' is missing"},
        Refused{"unknown_type", line(secret, json::object()), "Unknown request type"},

        Refused{"envelope_null", line("pushEnvelope", nullptr), "Envelope must be a JSON object"},
        Refused{"envelope_array", line("pushEnvelope", json::array({secret})),
                "Envelope must be a JSON object"},
        Refused{"envelope_without_to", line("pushEnvelope", without(envelope(), "to")),
                "Envelope member 'to' is missing"},
        Refused{"envelope_to_as_number", line("pushEnvelope", with(envelope(), "to", 7)),
                "Envelope member 'to' must be a string"},
        Refused{"envelope_to_not_base64url", line("pushEnvelope", with(envelope(), "to", "a*b")),
                "Envelope member 'to' is not base64url"},
        Refused{"envelope_to_short", line("pushEnvelope", with(envelope(), "to", secret)),
                "Envelope member 'to' must decode to 32 bytes"},
        // The first fault in the record's order is named, a value's before a later type's.
        Refused{"envelope_to_short_and_from_missing",
                line("pushEnvelope", without(with(envelope(), "to", secret), "from")),
                "Envelope member 'to' must decode to 32 bytes"},
        Refused{"envelope_from_missing_and_nonce_short",
                line("pushEnvelope", with(without(envelope(), "from"), "nonce", secret)),
                "Envelope member 'from' is missing"},
        Refused{"envelope_ciphertext_as_array",
                line("pushEnvelope", with(envelope(), "ciphertext", json::array())),
                "Envelope member 'ciphertext' must be a string"},
        Refused{"envelope_ciphertext_too_large",
                line("pushEnvelope", with(envelope(), "ciphertext",
                                          std::string((max_ciphertext_bytes + 3) / 3 * 4, 'A'))),
                "Envelope ciphertext is larger than 65536 bytes"},
        Refused{
            "envelope_ciphertext_too_large_and_nonce_missing",
            line("pushEnvelope", without(with(envelope(), "ciphertext",
                                              std::string((max_ciphertext_bytes + 3) / 3 * 4, 'A')),
                                         "nonce")),
            "Envelope ciphertext is larger than 65536 bytes"},
        Refused{"envelope_nonce_short", line("pushEnvelope", with(envelope(), "nonce", "AAAA")),
                "Envelope member 'nonce' must decode to 24 bytes"},
        Refused{"envelope_timestamp_negative",
                line("pushEnvelope", with(envelope(), "timestamp", -1)),
                "Envelope member 'timestamp' must be an unsigned integer"},
        Refused{"envelope_timestamp_fraction",
                line("pushEnvelope", with(envelope(), "timestamp", 1.5)),
                "Envelope member 'timestamp' must be an unsigned integer"},
        Refused{"envelope_timestamp_as_text",
                line("pushEnvelope", with(envelope(), "timestamp", hostile_text)),
                "Envelope member 'timestamp' must be an unsigned integer"},
        Refused{"envelope_message_id_as_number",
                line("pushEnvelope", with(envelope(), "messageId", 5)),
                "Envelope member 'messageId' must be a string"},
        Refused{"envelope_message_id_too_long",
                line("pushEnvelope", with(envelope(), "messageId", std::string(257, 'm'))),
                "Envelope messageId is longer than 256 bytes"},
        Refused{"envelope_without_signature",
                line("pushEnvelope", without(envelope(), "signature")),
                "Envelope signature is missing"},
        Refused{"envelope_signature_null",
                line("pushEnvelope", with(envelope(), "signature", nullptr)),
                "Envelope signature is missing"},
        Refused{"envelope_signature_empty", line("pushEnvelope", with(envelope(), "signature", "")),
                "Envelope signature is missing"},
        Refused{"envelope_signature_as_number",
                line("pushEnvelope", with(envelope(), "signature", 64)),
                "Envelope member 'signature' must be a string"},
        Refused{"envelope_signature_short",
                line("pushEnvelope", with(envelope(), "signature", secret)),
                "Envelope member 'signature' must decode to 64 bytes"},
        Refused{"envelope_signature_of_another",
                line("pushEnvelope", with(envelope(), "messageId", "m2")),
                "Envelope signature is not valid for its sender"},

        Refused{"poll_as_text", line("pollEnvelopes", hostile_text), "Poll must be a JSON object"},
        Refused{"poll_without_to", line("pollEnvelopes", without(poll(), "to")),
                "Poll member 'to' is missing"},
        Refused{"poll_timestamp_negative", line("pollEnvelopes", with(poll(), "timestamp", -5)),
                "Poll member 'timestamp' must be an unsigned integer"},
        Refused{"poll_to_not_a_key_and_timestamp_as_text",
                line("pollEnvelopes", with(with(poll(), "to", secret), "timestamp", hostile_text)),
                "Poll member 'timestamp' must be an unsigned integer"},
        Refused{"poll_signature_short", line("pollEnvelopes", with(poll(), "signature", secret)),
                "Poll signature must be 64 bytes in base64url"},
        Refused{"poll_v2_as_array", line("pollEnvelopesV2", json::array()),
                "Poll must be a JSON object"},
        Refused{"poll_v2_empty", line("pollEnvelopesV2", json::object()),
                "Poll member 'to' is missing or of the wrong type"},
        Refused{"poll_v2_acknowledgement_without_sender",
                line("pollEnvelopesV2", {{"to", secret},
                                         {"device", secret},
                                         {"relay", secret},
                                         {"nonce", secret},
                                         {"timestamp", now_ms},
                                         {"waitMs", 0},
                                         {"ack", json::array({{{"messageId", secret}}})},
                                         {"signature", secret}}),
                "Poll member 'ack' is missing or of the wrong type"},

        Refused{"balance_as_null", line("balanceQuery", nullptr),
                "Balance query must be a JSON object"},
        Refused{"balance_without_address", line("balanceQuery", json::object()),
                "Balance query member 'address' is missing"},
        Refused{"balance_address_as_bool", line("balanceQuery", {{"address", true}}),
                "Balance query member 'address' must be a string"},
        Refused{"balance_address_not_a_key", line("balanceQuery", {{"address", secret}}),
                "Balance address is not an identity public key (32 bytes in base64url)"},

        Refused{"faucet_amount_fraction",
                line("faucetRequest", {{"address", make_identity(1).address()}, {"amount", 0.5}}),
                "Faucet request member 'amount' must be a signed 64-bit integer"},
        Refused{"faucet_amount_beyond_64_bits",
                line("faucetRequest", {{"address", make_identity(1).address()},
                                       {"amount", std::uint64_t{9223372036854775808u}}}),
                "Faucet request member 'amount' must be a signed 64-bit integer"},
        Refused{"faucet_address_not_a_key_and_amount_missing",
                line("faucetRequest", {{"address", secret}}),
                "Faucet request member 'amount' is missing"},
        Refused{"faucet_address_not_a_key",
                line("faucetRequest", {{"address", secret}, {"amount", 1}}),
                "Faucet address is not an identity public key (32 bytes in base64url)"},

        Refused{"transfer_as_text", line("coinTransfer", hostile_text),
                "Coin transfer must be a JSON object"},
        Refused{"transfer_without_transaction", line("coinTransfer", json::object()),
                "Coin transfer member 'transaction' is missing"},
        Refused{"transaction_null", line("coinTransfer", {{"transaction", nullptr}}),
                "Transaction must be a JSON object"},
        Refused{"transaction_without_from",
                line("coinTransfer", {{"transaction", without(transaction(), "from")}}),
                "Transaction member 'from' is missing"},
        Refused{
            "transaction_amount_as_text",
            line("coinTransfer", {{"transaction", with(transaction(), "amount", hostile_text)}}),
            "Transaction member 'amount' must be a signed 64-bit integer"},
        Refused{"transaction_nonce_negative",
                line("coinTransfer", {{"transaction", with(transaction(), "nonce", -1)}}),
                "Transaction member 'nonce' must be an unsigned integer"},
        Refused{"transaction_expiry_null",
                line("coinTransfer", {{"transaction", with(transaction(), "expiresAt", nullptr)}}),
                "Transaction member 'expiresAt' must be an unsigned integer"},
        Refused{
            "transaction_expiry_as_text",
            line("coinTransfer", {{"transaction", with(transaction(), "expiresAt", hostile_text)}}),
            "Transaction member 'expiresAt' must be an unsigned integer"},
        Refused{"transaction_sender_not_a_key_and_signature_missing",
                line("coinTransfer",
                     {{"transaction", without(with(transaction(), "from", secret), "signature")}}),
                "Transaction member 'signature' is missing"},
        Refused{"transaction_sender_not_a_key",
                line("coinTransfer", {{"transaction", with(transaction(), "from", secret)}}),
                "Transaction sender is not an identity public key (32 bytes in base64url)"},
        Refused{"transaction_signed_for_another_amount",
                line("coinTransfer", {{"transaction", with(transaction(), "amount", 6)}}),
                "Transaction signature is not valid for its sender"}),
    [](const auto& tested) { return std::string(tested.param.name); });

// An absent expiresAt reads as no expiry, while an explicit null is refused because it is not an
// unsigned integer.
TEST(RequestRefusal, AnExpiryThatIsAbsentIsNone) {
  const auto request =
      read_request(line("coinTransfer", {{"transaction", transaction()}}), now_ms, 300000);
  // On failure, the reason is printed to show which check refused the unchanged transaction.
  ASSERT_TRUE(request.has_value()) << request.error().reason;
  // std::get throws if the request was read as any kind other than CoinTransfer, which fails the
  // test.
  EXPECT_EQ(std::get<CoinTransfer>(*request).transfer.expires_at, std::nullopt);
}

}  // namespace
}  // namespace vorn::relay_server
