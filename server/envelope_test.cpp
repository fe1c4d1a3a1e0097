/*
 * Tests envelope reading and the signed text. One test pins signing_payload to an exact expected
 * string, and another pins json_string_literal's escapes. The ReadEnvelope tests build signed
 * envelopes for test identities. They check that other base64 spellings are accepted and that
 * tampered or malformed members are refused. They also check the ciphertext bound and message ids
 * that need escapes. The ParseStrict test covers the strict JSON reader from request_json.
 */
#include "server/envelope.hpp"

#include <gtest/gtest.h>

#include "server/request_json.hpp"
#include "server/test_identity.hpp"

namespace vorn::relay_server {
namespace {

using testing::make_identity;
using testing::signed_envelope;

TEST(SigningPayload, IsTheClientsCompactText) {
  // Fixed bytes (32 zero bytes, 32 bytes of 0xFF, two ciphertext bytes, 24 bytes of 1) let the
  // whole expected text be compared character by character.
  Envelope envelope;
  envelope.to = Bytes(32, 0);
  envelope.from = Bytes(32, 0xFF);
  envelope.ciphertext = Bytes{0xFB, 0xFF};
  envelope.nonce = Bytes(24, 1);
  envelope.timestamp = 1700000000123;
  envelope.message_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(
      signing_payload(envelope),
      R"({"to":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","from":"__________________________________________8",)"
      R"("ciphertext":"-_8","nonce":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB","timestamp":1700000000123,)"
      R"("messageId":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
}

TEST(JsonStringLiteral, EscapesOnlyWhatJsonRequires) {
  // Only the quote and the backslash are escaped; '/' stays as is.
  EXPECT_EQ(json_string_literal("a\"b\\c/d"), R"("a\"b\\c/d")");
  EXPECT_EQ(json_string_literal("\b\t\n\f\r"), R"("\b\t\n\f\r")");
  EXPECT_EQ(json_string_literal(std::string("\x01\x1f\x7f", 3)), "\"\\u0001\\u001f\x7f\"");
  // Non-ASCII UTF-8 passes through unchanged.
  EXPECT_EQ(json_string_literal("é€"), "\"é€\"");
}

TEST(ReadEnvelope, AcceptsASignedEnvelopeAndPaddedForms) {
  const auto alice = make_identity(1);
  const auto bob = make_identity(2);
  auto wire = signed_envelope(alice, bob, "id-1");
  ASSERT_TRUE(read_envelope(wire).has_value());

  // The payload is rebuilt from the bytes, so other spellings of the same bytes still verify.
  auto padded = wire;
  // A trailing '=' pads to without changing its bytes, so the rebuilt payload still matches the
  // signature.
  padded["to"] = padded["to"].get<std::string>() + "=";
  auto standard = wire;
  std::string from = standard["from"];
  // Swaps the URL-safe '-' and '_' for the standard '+' and '/', which must decode to the same
  // bytes.
  for (auto& c : from) c = c == '-' ? '+' : c == '_' ? '/' : c;
  standard["from"] = from;
  EXPECT_TRUE(read_envelope(padded).has_value());
  EXPECT_TRUE(read_envelope(standard).has_value());
}

TEST(ReadEnvelope, RefusesTamperedAndMalformedEnvelopes) {
  const auto alice = make_identity(1);
  const auto bob = make_identity(2);
  const auto good = signed_envelope(alice, bob, "id-1");
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
  };
  // Each case changes one copy of a good envelope. Changes to signed members must fail the
  // signature; the others fail a type, size or presence check.
  const Case cases[] = {
      {"to changed", [&](auto& e) { e["to"] = make_identity(3).address(); }},
      {"from changed", [&](auto& e) { e["from"] = make_identity(3).address(); }},
      {"ciphertext changed", [](auto& e) { e["ciphertext"] = "AAAA"; }},
      {"nonce changed", [](auto& e) { e["nonce"] = std::string(32, 'B'); }},
      {"timestamp changed", [](auto& e) { e["timestamp"] = 1700000000001; }},
      {"messageId changed", [](auto& e) { e["messageId"] = "id-2"; }},
      {"signature of another", [&](auto& e) { e["signature"] = make_identity(3).sign("x"); }},
      {"signature missing", [](auto& e) { e.erase("signature"); }},
      {"signature null", [](auto& e) { e["signature"] = nullptr; }},
      {"signature empty", [](auto& e) { e["signature"] = ""; }},
      {"signature 63 bytes", [](auto& e) { e["signature"] = encode_base64url(Bytes(63, 1)); }},
      {"to 31 bytes", [](auto& e) { e["to"] = encode_base64url(Bytes(31, 1)); }},
      {"from not base64", [](auto& e) { e["from"] = "not base64!"; }},
      {"nonce 23 bytes", [](auto& e) { e["nonce"] = encode_base64url(Bytes(23, 1)); }},
      {"timestamp negative", [](auto& e) { e["timestamp"] = -1; }},
      {"timestamp fraction", [](auto& e) { e["timestamp"] = 1.5; }},
      {"timestamp text", [](auto& e) { e["timestamp"] = "1700000000000"; }},
      {"messageId number", [](auto& e) { e["messageId"] = 7; }},
      {"messageId too long", [](auto& e) { e["messageId"] = std::string(257, 'x'); }},
      {"nonce missing", [](auto& e) { e.erase("nonce"); }},
      {"not an object", [](auto& e) { e = nlohmann::json::array(); }},
  };
  for (const auto& c : cases) {
    auto wire = good;
    c.change(wire);
    EXPECT_FALSE(read_envelope(wire).has_value()) << c.name;
  }
}

TEST(ReadEnvelope, BoundsTheCiphertext) {
  const auto alice = make_identity(1);
  const auto bob = make_identity(2);
  // Exactly max_ciphertext_bytes is accepted. One more byte is refused with a message containing
  // "larger".
  EXPECT_TRUE(read_envelope(signed_envelope(alice, bob, "max", max_ciphertext_bytes)).has_value());
  const auto too_big = read_envelope(signed_envelope(alice, bob, "big", max_ciphertext_bytes + 1));
  ASSERT_FALSE(too_big.has_value());
  EXPECT_NE(too_big.error().find("larger"), std::string::npos);
}

TEST(ReadEnvelope, VerifiesMessageIdsThatNeedEscapes) {
  const auto alice = make_identity(1);
  const auto bob = make_identity(2);
  EXPECT_TRUE(
      read_envelope(signed_envelope(alice, bob, "quote\" slash\\ tab\t ctl\x01 é")).has_value());
}

TEST(ParseStrict, RefusesWhatTheClientsReaderRefuses) {
  // The same key in different objects is allowed; a duplicate key at the top level or nested is
  // refused.
  EXPECT_TRUE(parse_strict(R"({"a":1,"b":{"a":2}})").has_value());
  EXPECT_FALSE(parse_strict(R"({"a":1,"a":2})").has_value());
  EXPECT_FALSE(parse_strict(R"({"x":{"a":1,"a":1}})").has_value());
  // Trailing content after the first value, invalid UTF-8 and 100 levels of nesting are each
  // refused.
  EXPECT_FALSE(parse_strict(R"({"a":1} {"b":2})").has_value());
  EXPECT_FALSE(parse_strict("{\"a\":\"\xff\"}").has_value());
  EXPECT_FALSE(parse_strict(std::string(100, '[') + std::string(100, ']')).has_value());
  const auto broken = parse_strict(R"({"secret":"abc)");
  ASSERT_FALSE(broken.has_value());
  // The error for truncated input must not contain any of the input text.
  EXPECT_EQ(broken.error().find("abc"), std::string::npos) << "input must not be echoed";
}

}  // namespace
}  // namespace vorn::relay_server
