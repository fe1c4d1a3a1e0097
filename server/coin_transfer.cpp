/*
 * Reads a signed coin transfer from JSON and checks its signature. read_transfer reads the record,
 * canonicalizes both addresses with read_address, checks the signature's size, and verifies it
 * against transfer_payload built from the canonical fields, so a signature only matches if the
 * sender signed that exact text.
 */
#include "server/coin_transfer.hpp"

#include "server/request_json.hpp"
#include "server/signature.hpp"
#include "wire/records.hpp"

namespace vorn::relay_server {

std::expected<std::string, std::string> read_address(std::string_view text, std::string_view what) {
  auto bytes = decode_base64url(text);
  if (!bytes || bytes->size() != public_key_bytes)
    return std::unexpected(std::string(what) +
                           " is not an identity public key (32 bytes in base64url)");
  // Decoding leniently and encoding again gives one text per key, so padded or standard-alphabet
  // spellings of the same key compare equal.
  return encode_base64url(*bytes);
}

template <json::Document J>
std::expected<Transfer, std::string> read_transfer(const J& transaction) {
  wire::TransactionJson sent;
  // An absent expiry is none; a null one is neither a time nor absent, and
  // what the sender signed cannot be told from it.
  const auto check = [&](std::string_view name, json::Reader& reader) {
    if (name == "expiresAt" && !sent.expires_at && transaction.contains("expiresAt"))
      return reader.fail("Transaction member 'expiresAt' must be an unsigned integer");
    return true;
  };
  if (auto read = read_record(transaction, sent, "Transaction", check); !read)
    return std::unexpected(std::move(read.error()));

  auto sender = read_address(sent.from, "Transaction sender");
  if (!sender) return std::unexpected(sender.error());
  auto recipient = read_address(sent.to, "Transaction recipient");
  if (!recipient) return std::unexpected(recipient.error());
  auto signature = decode_base64url(sent.signature);
  if (!signature || signature->size() != signature_bytes)
    return std::unexpected("Transaction signature must be 64 bytes in base64url");

  // Built from the canonical addresses, so the signature is checked over canonical text, not the
  // text the client sent.
  Transfer transfer{.from = *sender,
                    .to = *recipient,
                    .amount = sent.amount,
                    .nonce = sent.nonce,
                    .expires_at = sent.expires_at};
  // This decode cannot fail here: from was just produced by encoding a 32-byte key.
  const auto public_key = decode_base64url(transfer.from);
  if (!signature_valid(transfer_payload(transfer), *signature, *public_key))
    return std::unexpected("Transaction signature is not valid for its sender");
  return transfer;
}

// The template's body lives only in this file, so these are the two document types callers may
// use.
template std::expected<Transfer, std::string> read_transfer(const json::Json&);
template std::expected<Transfer, std::string> read_transfer(const nlohmann::json&);

std::string transfer_payload(const Transfer& transfer) {
  // Amount 5, nonce 7 and expiry 1000 give
  // {"from":"…","to":"…","amount":5,"nonce":7,"expiresAt":1000}; with no expiry that member is
  // left out. Order and spacing are fixed, since any change alters the signed bytes.
  return "{\"from\":\"" + transfer.from + "\",\"to\":\"" + transfer.to +
         "\",\"amount\":" + std::to_string(transfer.amount) +
         ",\"nonce\":" + std::to_string(transfer.nonce) +
         (transfer.expires_at ? ",\"expiresAt\":" + std::to_string(*transfer.expires_at) : "") +
         "}";
}

}  // namespace vorn::relay_server
