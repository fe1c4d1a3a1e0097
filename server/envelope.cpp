/*
 * Turns a pushed JSON envelope into an Envelope with decoded byte members, then verifies the
 * sender's signature over a canonical text. It rejects bad base64, wrong sizes, and an oversized
 * ciphertext or message id. read_record fills the wire record while the check callback judges each
 * member in order. signing_payload rebuilds the signed text from the decoded bytes, using
 * json_string_literal for the message id, so other base64 spellings of the same bytes still
 * verify. envelope_to_json writes an envelope back out in the client's member order.
 */
#include "server/envelope.hpp"

#include <array>

#include <sodium.h>

#include "server/request_json.hpp"
#include "server/signature.hpp"
#include "wire/records.hpp"

namespace vorn::relay_server {
namespace {

// The nonce member is checked against this libsodium size, so it must decode to exactly 24 bytes.
static_assert(crypto_secretbox_NONCEBYTES == 24);

// Decodes member `name`; a size of zero takes any length.
bool decode_member(std::string_view name, const std::string& text, std::size_t size, Bytes& out,
                   json::Reader& reader) {
  auto bytes = decode_base64url(text);
  // The error names the member but does not echo its text.
  if (!bytes) return reader.fail("Envelope member '" + std::string(name) + "' is not base64url");
  if (size != 0 && bytes->size() != size)
    return reader.fail("Envelope member '" + std::string(name) + "' must decode to " +
                       std::to_string(size) + " bytes");
  out = std::move(*bytes);
  return true;
}

}  // namespace

std::expected<Envelope, std::string> read_envelope(const nlohmann::json& data) {
  wire::EnvelopeJson sent;
  Envelope envelope;
  // Each member is judged as soon as it is read, so that the first fault in
  // the record's order is the one named.
  const auto check = [&](std::string_view name, json::Reader& reader) {
    // to and from must decode to public_key_bytes.
    if (name == "to") return decode_member(name, sent.to, public_key_bytes, envelope.to, reader);
    if (name == "from")
      return decode_member(name, sent.from, public_key_bytes, envelope.from, reader);
    if (name == "ciphertext") {
      if (!decode_member(name, sent.ciphertext, 0, envelope.ciphertext, reader)) return false;
      // The limit applies to the decoded bytes, not the base64 text.
      if (envelope.ciphertext.size() > max_ciphertext_bytes)
        return reader.fail("Envelope ciphertext is larger than " +
                           std::to_string(max_ciphertext_bytes) + " bytes");
      return true;
    }
    if (name == "nonce")
      return decode_member(name, sent.nonce, crypto_secretbox_NONCEBYTES, envelope.nonce, reader);
    // The length is counted in bytes of the string as sent, not in characters.
    if (name == "messageId" && sent.message_id.size() > max_message_id_bytes)
      return reader.fail("Envelope messageId is longer than " +
                         std::to_string(max_message_id_bytes) + " bytes");
    if (name == "signature") {
      // A null signature and an empty one are both reported as missing.
      if (!sent.signature || sent.signature->empty())
        return reader.fail("Envelope signature is missing");
      return decode_member(name, *sent.signature, signature_bytes, envelope.signature, reader);
    }
    return true;
  };
  if (auto read = read_record(data, sent, "Envelope", check); !read)
    return std::unexpected(std::move(read.error()));
  // The timestamp and message id are copied only after every member has passed its check.
  envelope.timestamp = sent.timestamp;
  envelope.message_id = std::move(sent.message_id);
  // The signature is checked against the payload rebuilt from the decoded bytes, with from as the
  // key. A change to any of the six signed members therefore fails here.
  if (!signature_valid(signing_payload(envelope), envelope.signature, envelope.from))
    return std::unexpected("Envelope signature is not valid for its sender");
  return envelope;
}

std::string json_string_literal(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // The switch is on c, but the default branch tests the unsigned u. Bytes 0x80 and above, as in
    // UTF-8, therefore reach the else branch and are copied unchanged.
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += hex[u >> 4];
          out += hex[u & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// The signature member is left out, since it signs this text. The message id goes through
// json_string_literal so that quotes and controls in it still give valid JSON.
std::string signing_payload(const Envelope& envelope) {
  // Member order and spelling are fixed by what the client signs; no JSON
  // library writes it, so a library change cannot break verification.
  std::string payload = "{\"to\":\"" + encode_base64url(envelope.to) + "\",\"from\":\"" +
                        encode_base64url(envelope.from) + "\",\"ciphertext\":\"" +
                        encode_base64url(envelope.ciphertext) + "\",\"nonce\":\"" +
                        encode_base64url(envelope.nonce) +
                        "\",\"timestamp\":" + std::to_string(envelope.timestamp) +
                        ",\"messageId\":" + json_string_literal(envelope.message_id) + "}";
  return payload;
}

nlohmann::ordered_json envelope_to_json(const Envelope& envelope) {
  // ordered_json keeps insertion order, so the members come out in the order written here, with
  // the signature last.
  nlohmann::ordered_json out;
  out["to"] = encode_base64url(envelope.to);
  out["from"] = encode_base64url(envelope.from);
  out["ciphertext"] = encode_base64url(envelope.ciphertext);
  out["nonce"] = encode_base64url(envelope.nonce);
  out["timestamp"] = envelope.timestamp;
  out["messageId"] = envelope.message_id;
  out["signature"] = encode_base64url(envelope.signature);
  return out;
}

}  // namespace vorn::relay_server
