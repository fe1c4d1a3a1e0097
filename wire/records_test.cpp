/*
 * Pins down how the wire records are read and written, checking exact error texts as well as
 * success. A parameterized suite runs each ReadCase through read_answer for one record type and
 * compares the error, or its absence. Separate tests check values landing in fields, failure
 * placement inside a poll answer and NUL bytes. The writing tests compare request_text and
 * poll_v2_signed_text output byte for byte, fixing member order, null handling and escaping.
 */
#include "wire/records.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace vorn::wire {
namespace {

// Reduces a read to its error text and discards the record, so cases for different record types
// share one signature; nullopt means the text read as R.
template <class R>
std::optional<std::string> read_as(std::string_view text) {
  auto record = read_answer<R>(text);
  if (!record) return record.error();
  return std::nullopt;
}

// One strict-reading case: a label, a reader bound to one record type, the answer text and the
// exact error it must produce.
struct ReadCase {
  const char* name;
  std::function<std::optional<std::string>(std::string_view)> read;
  std::string text;
  std::optional<std::string> error;  // nullopt: reads
};
// GoogleTest calls this overload to print a parameter, so a failing case is shown by its name
// instead of a byte dump of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class StrictReading : public ::testing::TestWithParam<ReadCase> {};

// Comparing the optionals checks both outcomes at once: an unexpected failure, a missing failure
// and a different message all fail.
TEST_P(StrictReading, AcceptsOrDescribesTheFirstProblem) {
  const auto& c = GetParam();
  EXPECT_EQ(c.read(c.text), c.error);
}

// Every required envelope member except timestamp, ending in a comma, so a case appends only
// timestamp and signature; it is 66 characters long, which is why the columns in the envelope
// cases start past 66.
constexpr const char* envelope_head =
    R"({"to":"T","from":"F","ciphertext":"C","nonce":"N","messageId":"M",)";
// Closes the object; with the tail "timestamp":-1 (14 characters) the text is 81 long and the -1
// ends at column 80, the column the negative case expects.
std::string envelope_with(std::string tail) {
  return envelope_head + tail + "}";
}

// Reported columns point at the last character read for the offending part: in duplicate_member
// the second "type" key closes at column 18, and missing_required reports the closing brace at
// column 10. Unknown and reordered members are accepted, but duplicates are refused even for
// unknown keys and inside free-form data. The last argument names each instantiated test after its
// case.
INSTANTIATE_TEST_SUITE_P(
    Rules, StrictReading,
    ::testing::Values(
        ReadCase{"response_minimal", read_as<Response>,
                 R"({"type":"envelopeReceptionConfirmation"})", std::nullopt},
        ReadCase{"response_reordered", read_as<Response>, R"({"data":[1,{"x":2}],"type":"t"})",
                 std::nullopt},
        ReadCase{"response_extra_member", read_as<Response>,
                 R"({"type":"t","error":{"deep":[null]}})", std::nullopt},
        ReadCase{"response_white_space_around", read_as<Response>, " \n{ \"type\" : \"t\" }\r\n",
                 std::nullopt},
        ReadCase{"duplicate_member", read_as<Response>, R"({"type":"a","type":"b"})",
                 "duplicate field `type` at line 1 column 18"},
        ReadCase{"duplicate_unknown_member", read_as<Response>, R"({"type":"a","x":1,"x":2})",
                 "duplicate field `x` at line 1 column 21"},
        ReadCase{"duplicate_inside_data", read_as<Response>, R"({"type":"a","data":{"k":1,"k":1}})",
                 "duplicate field `k` at line 1 column 29"},
        ReadCase{"missing_required", read_as<Response>, R"({"data":1})",
                 "missing field `type` at line 1 column 10"},
        ReadCase{"wrong_type", read_as<Response>, R"({"type":5})",
                 "invalid type: integer `5`, expected a string at line 1 column 9"},
        ReadCase{"null_for_required_text", read_as<Response>, "{\n  \"type\": null\n}",
                 "invalid type: null, expected a string at line 2 column 14"},
        ReadCase{"not_an_object", read_as<Response>, R"(["type"])",
                 "invalid type: array, expected a Response object at line 1 column 8"},
        ReadCase{"trailing_text", read_as<Response>, R"({"type":"t"} x)",
                 "syntax error while parsing value - invalid literal; last read: '\"t\"} x'; "
                 "expected end of input at line 1 column 14"},
        ReadCase{"two_values", read_as<Response>, R"({"type":"t"}{})",
                 "syntax error while parsing value - unexpected '{'; expected end of input at line "
                 "1 column 13"},
        ReadCase{"not_json", read_as<Response>, "Internal Server Error",
                 "syntax error while parsing value - invalid literal; last read: 'I' at line 1 "
                 "column 1"},
        ReadCase{"byte_order_mark", read_as<Response>, "\xEF\xBB\xBF{\"type\":\"t\"}",
                 "expected value at line 1 column 1"},
        ReadCase{"too_deep", read_as<Response>,
                 R"({"type":"t","data":)" + std::string(200, '[') + std::string(200, ']') + "}",
                 "recursion limit exceeded at line 1 column 83"},
        ReadCase{"envelope_full", read_as<EnvelopeJson>,
                 envelope_with(R"("timestamp":1700000000000,"signature":"S")"), std::nullopt},
        ReadCase{"envelope_signature_absent", read_as<EnvelopeJson>,
                 envelope_with(R"("timestamp":0)"), std::nullopt},
        ReadCase{"envelope_signature_null", read_as<EnvelopeJson>,
                 envelope_with(R"("timestamp":0,"signature":null)"), std::nullopt},
        ReadCase{"envelope_max_timestamp", read_as<EnvelopeJson>,
                 envelope_with(R"("timestamp":18446744073709551615)"), std::nullopt},
        ReadCase{"timestamp_exponent", read_as<EnvelopeJson>,
                 envelope_with(R"("timestamp":1.7e12)"),
                 "invalid type: floating point `1700000000000.0`, expected an unsigned 64-bit "
                 "integer at line 1 column 84"},
        ReadCase{"timestamp_fraction", read_as<EnvelopeJson>, envelope_with(R"("timestamp":1.0)"),
                 "invalid type: floating point `1.0`, expected an unsigned 64-bit integer at line "
                 "1 column 81"},
        ReadCase{"timestamp_string", read_as<EnvelopeJson>,
                 envelope_with(R"("timestamp":"1700000000000")"),
                 "invalid type: string \"1700000000000\", expected an unsigned 64-bit integer at "
                 "line 1 column 93"},
        ReadCase{
            "timestamp_negative", read_as<EnvelopeJson>, envelope_with(R"("timestamp":-1)"),
            "invalid value: integer `-1`, expected an unsigned 64-bit integer at line 1 column 80"},
        ReadCase{"timestamp_above_64_bits", read_as<EnvelopeJson>,
                 envelope_with(R"("timestamp":18446744073709551616)"),
                 "invalid type: floating point `1.8446744073709552e+19`, expected an unsigned "
                 "64-bit integer at line 1 column 98"},
        ReadCase{"signature_number", read_as<EnvelopeJson>,
                 envelope_with(R"("timestamp":1,"signature":7)"),
                 "invalid type: integer `7`, expected a string at line 1 column 93"},
        ReadCase{"envelope_missing_nonce", read_as<EnvelopeJson>,
                 R"({"to":"T","from":"F","ciphertext":"C","timestamp":1,"messageId":"M"})",
                 "missing field `nonce` at line 1 column 68"},
        ReadCase{"balance_fraction", read_as<BalanceResponse>,
                 R"({"type":"balanceResponse","data":{"address":"a","balance":1.5}})",
                 "invalid type: floating point `1.5`, expected a signed 64-bit integer at line 1 "
                 "column 61"},
        ReadCase{
            "balance_lowest", read_as<BalanceResponse>,
            R"({"type":"balanceResponse","data":{"address":"a","balance":-9223372036854775808}})",
            std::nullopt},
        ReadCase{
            "balance_above_range", read_as<BalanceResponse>,
            R"({"type":"balanceResponse","data":{"address":"a","balance":9223372036854775808}})",
            "invalid value: integer `9223372036854775808`, expected a signed 64-bit integer at "
            "line 1 column 77"},
        ReadCase{"coin_answer_without_data", read_as<BalanceResponse>, R"({"type":"error"})",
                 "missing field `data` at line 1 column 16"},
        ReadCase{"coin_data_null", read_as<FaucetResponse>,
                 R"({"type":"faucetResponse","data":null})",
                 "invalid type: null, expected a FaucetResponseData object at line 1 column 36"},
        ReadCase{"transfer_without_message", read_as<CoinTransferResponse>,
                 R"({"type":"t","data":{"accepted":false}})", std::nullopt},
        ReadCase{"transfer_without_accepted", read_as<CoinTransferResponse>,
                 R"({"type":"t","data":{"message":"m"}})",
                 "missing field `accepted` at line 1 column 34"},
        ReadCase{"transfer_accepted_as_number", read_as<CoinTransferResponse>,
                 R"({"type":"t","data":{"accepted":1}})",
                 "invalid type: integer `1`, expected a boolean at line 1 column 32"},
        ReadCase{"faucet_only_success", read_as<FaucetResponse>,
                 R"({"type":"t","data":{"success":true}})", std::nullopt}),
    [](const auto& tested) { return std::string(tested.param.name); });

// Member order in the text does not matter and the unknown x is ignored. An explicit null
// signature reads as nullopt, non-ASCII text arrives intact, and a Response whose data is null
// ends with no data rather than a held JSON null.
TEST(StrictReading, ReadsValuesIntoTheRecord) {
  const auto envelope = read_answer<EnvelopeJson>(
      R"({"signature":null,"messageId":"M","timestamp":42,"nonce":"N","ciphertext":"C","from":"F","to":"T","x":[1]})");
  ASSERT_TRUE(envelope) << envelope.error();
  EXPECT_EQ(*envelope, (EnvelopeJson{"T", "F", "C", "N", 42, "M", std::nullopt}));

  const auto faucet = read_answer<FaucetResponse>(
      R"({"type":"faucetResponse","data":{"balance":-3,"success":false,"message":"é"}})");
  ASSERT_TRUE(faucet) << faucet.error();
  EXPECT_FALSE(faucet->data.success);
  EXPECT_EQ(faucet->data.message, "é");
  EXPECT_EQ(faucet->data.balance, -3);

  const auto response = read_answer<Response>(R"({"type":"t","data":null})");
  ASSERT_TRUE(response) << response.error();
  EXPECT_FALSE(response->data.has_value());
}

// The second envelope lacks nonce, and its position is counted in the whole answer. The prefix up
// to the bracket is 40 characters, the first envelope 80 and the comma 1, so the second envelope's
// 68-character text ends at column 121 + 68 = 189.
TEST(StrictReading, PollEnvelopeFailureNamesItsPlaceInTheAnswer) {
  const std::string text =
      std::string(R"({"type":"pollEnvelopesResponse","data":[)") +
      envelope_with(R"("timestamp":1)") + "," +
      R"({"to":"T","from":"F","ciphertext":"C","timestamp":2,"messageId":"M"}]})";
  const auto document = json::parse_text(text);
  ASSERT_TRUE(document) << document.error();
  EXPECT_EQ(read_poll_envelopes(text, *document),
            std::unexpected(std::string("missing field `nonce` at line 1 column 189")));
}

// The parser itself stops at a NUL byte; the whole given length is read.
TEST(StrictReading, ANulByteAnywhereIsRefused) {
  using namespace std::string_literals;
  // Each case puts a NUL byte before, after or inside a value, or uses it as the whole text; the
  // std::string literals keep the bytes after the NUL in the length.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"123\0"s, "unexpected NUL byte at line 1 column 3"},
      {R"({"type":"t"})"s + "\0garbage"s, "unexpected NUL byte at line 1 column 12"},
      {"{\"type\":\"t\0\"}"s,
       "syntax error while parsing value - invalid string: missing "
       "closing quote; last read: '\"t' at line 1 column 11"},
      {"\0"s,
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or "
       "a literal at line 1 column 1"},
  };
  // ASSERT_FALSE stops at the first case that reads, and shows that case's expected error as the
  // message.
  for (const auto& c : cases) {
    auto read = read_answer<Response>(c.text);
    ASSERT_FALSE(read.has_value()) << c.error;
    EXPECT_EQ(read.error(), c.error);
    // The lower-level json::parse must refuse the same text, not only read_answer.
    EXPECT_FALSE((json::parse<nlohmann::json>(c.text).has_value()));
  }
  // A trailing line feed, as ends each record on the wire, is still accepted.
  EXPECT_TRUE(read_answer<Response>(R"({"type":"t"})"s + "\n"s).has_value());
}

// The signed text is the request's data with signature removed, in the same member order and with
// the same escaping of the quote in the message id, behind the fixed vorn-poll-v2 line.
TEST(CompactWriting, PollV2IsSignedOverItsDataWithoutTheSignature) {
  PollV2Data data{"T", "D", "relay:1", "N", 5, 25000, {{"F", "m\"1"}}, "S"};
  EXPECT_EQ(poll_v2_signed_text(data),
            "vorn-poll-v2\n"
            R"({"to":"T","device":"D","relay":"relay:1","nonce":"N","timestamp":5,"waitMs":25000,)"
            R"("ack":[{"from":"F","messageId":"m\"1"}]})");
  EXPECT_EQ(
      request_text(PollV2Request{data}),
      R"({"type":"pollEnvelopesV2","data":{"to":"T","device":"D","relay":"relay:1","nonce":"N",)"
      R"("timestamp":5,"waitMs":25000,"ack":[{"from":"F","messageId":"m\"1"}],"signature":"S"}})");
}

// A nullopt signature is written as null rather than left out, the largest 64-bit timestamp and a
// negative amount come out exactly, and a transaction held as raw JSON passes through unchanged,
// including 2.5 and null.
TEST(CompactWriting, RequestsInDeclaredOrderWithNullSignature) {
  PushRequest push{EnvelopeJson{"T", "F", "C", "N", 1700000000000, "M", std::nullopt}};
  EXPECT_EQ(
      request_text(push),
      R"({"type":"pushEnvelope","data":{"to":"T","from":"F","ciphertext":"C","nonce":"N","timestamp":1700000000000,"messageId":"M","signature":null}})");
  EXPECT_EQ(
      request_text(PollRequest{PollData{"K", "S", 18446744073709551615u}}),
      R"({"type":"pollEnvelopes","data":{"to":"K","signature":"S","timestamp":18446744073709551615}})");
  EXPECT_EQ(request_text(BalanceQueryRequest{BalanceQueryData{"A"}}),
            R"({"type":"balanceQuery","data":{"address":"A"}})");
  EXPECT_EQ(request_text(FaucetRequest{FaucetData{"A", -5}}),
            R"({"type":"faucetRequest","data":{"address":"A","amount":-5}})");
  EXPECT_EQ(request_text(CoinTransferRequest{
                CoinTransferData{json::Json::parse(R"({"to":"x","n":[1,2.5,null]})")}}),
            R"({"type":"coinTransfer","data":{"transaction":{"to":"x","n":[1,2.5,null]}}})");
}

TEST(CompactWriting, OnlyTheEscapesJsonRequires) {
  const std::string awkward = "q\"b\\s/ \x01\n\t\x7F é 日本 😀";
  EXPECT_EQ(request_text(BalanceQueryRequest{BalanceQueryData{awkward}}),
            "{\"type\":\"balanceQuery\",\"data\":{\"address\":\"q\\\"b\\\\s/ \\u0001\\n\\t\x7F é "
            "日本 😀\"}}");
}

// A byte that cannot appear in UTF-8 is replaced by a three-byte substitute in the output instead
// of making serialization throw.
TEST(CompactWriting, InvalidUtf8InAStringIsReplacedNotThrown) {
  EXPECT_EQ(request_text(BalanceQueryRequest{BalanceQueryData{"a\xFF"
                                                              "b"}}),
            "{\"type\":\"balanceQuery\",\"data\":{\"address\":\"a\xEF\xBF\xBD"
            "b\"}}");
}

}  // namespace
}  // namespace vorn::wire
