#include "server/envelope.hpp"

#include <array>

#include <sodium.h>

#include "server/signature.hpp"
#include "server/request_json.hpp"

namespace vorn::relay_server {
namespace {

constexpr std::string_view envelope_name = "Envelope";

static_assert(crypto_secretbox_NONCEBYTES == 24);

std::expected<Bytes, std::string> byte_member(const nlohmann::json& data, std::string_view name) {
  auto text = member_string(data, name, envelope_name);
  if (!text) return std::unexpected(text.error());
  auto bytes = decode_base64url(*text);
  if (!bytes)
    return std::unexpected("Envelope member '" + std::string(name) + "' is not base64url");
  return std::move(*bytes);
}

std::expected<Bytes, std::string> sized_member(const nlohmann::json& data, std::string_view name,
                                               std::size_t size) {
  auto bytes = byte_member(data, name);
  if (bytes && bytes->size() != size)
    return std::unexpected("Envelope member '" + std::string(name) + "' must decode to " +
                           std::to_string(size) + " bytes");
  return bytes;
}

}  // namespace

std::expected<Envelope, std::string> read_envelope(const nlohmann::json& data) {
  if (!data.is_object()) return std::unexpected("Envelope must be a JSON object");
  Envelope envelope;
  auto to = sized_member(data, "to", public_key_bytes);
  if (!to) return std::unexpected(to.error());
  auto from = sized_member(data, "from", public_key_bytes);
  if (!from) return std::unexpected(from.error());
  auto ciphertext = byte_member(data, "ciphertext");
  if (!ciphertext) return std::unexpected(ciphertext.error());
  if (ciphertext->size() > max_ciphertext_bytes)
    return std::unexpected("Envelope ciphertext is larger than " +
                           std::to_string(max_ciphertext_bytes) + " bytes");
  auto nonce = sized_member(data, "nonce", crypto_secretbox_NONCEBYTES);
  if (!nonce) return std::unexpected(nonce.error());
  auto timestamp = member_u64(data, "timestamp", envelope_name);
  if (!timestamp) return std::unexpected(timestamp.error());
  auto message_id = member_string(data, "messageId", envelope_name);
  if (!message_id) return std::unexpected(message_id.error());
  if (message_id->size() > max_message_id_bytes)
    return std::unexpected("Envelope messageId is longer than " +
                           std::to_string(max_message_id_bytes) + " bytes");

  const auto signature_it = data.find("signature");
  if (signature_it == data.end() || signature_it->is_null() ||
      (signature_it->is_string() && signature_it->get_ref<const std::string&>().empty()))
    return std::unexpected("Envelope signature is missing");
  auto signature = sized_member(data, "signature", signature_bytes);
  if (!signature) return std::unexpected(signature.error());

  envelope.to = std::move(*to);
  envelope.from = std::move(*from);
  envelope.ciphertext = std::move(*ciphertext);
  envelope.nonce = std::move(*nonce);
  envelope.timestamp = *timestamp;
  envelope.message_id = std::move(*message_id);
  envelope.signature = std::move(*signature);
  if (!signature_valid(signing_payload(envelope), envelope.signature, envelope.from))
    return std::unexpected("Envelope signature is not valid for its sender");
  return envelope;
}

std::string json_string_literal(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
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
