#include "server/coin_transfer.hpp"

#include "server/signature.hpp"
#include "server/request_json.hpp"

namespace vorn::relay_server {
namespace {

constexpr std::string_view transaction_name = "Transaction";

}  // namespace

std::expected<std::string, std::string> read_address(std::string_view text, std::string_view what) {
  auto bytes = decode_base64url(text);
  if (!bytes || bytes->size() != public_key_bytes)
    return std::unexpected(std::string(what) +
                           " is not an identity public key (32 bytes in base64url)");
  return encode_base64url(*bytes);
}

std::expected<Transfer, std::string> read_transfer(const nlohmann::json& transaction) {
  if (!transaction.is_object()) return std::unexpected("Transaction must be a JSON object");
  auto from = member_string(transaction, "from", transaction_name);
  if (!from) return std::unexpected(from.error());
  auto to = member_string(transaction, "to", transaction_name);
  if (!to) return std::unexpected(to.error());
  auto amount = member_i64(transaction, "amount", transaction_name);
  if (!amount) return std::unexpected(amount.error());
  auto nonce = member_u64(transaction, "nonce", transaction_name);
  if (!nonce) return std::unexpected(nonce.error());
  std::optional<std::uint64_t> expires_at;
  if (transaction.contains("expiresAt")) {
    auto expiry = member_u64(transaction, "expiresAt", transaction_name);
    if (!expiry) return std::unexpected(expiry.error());
    expires_at = *expiry;
  }
  auto signature_text = member_string(transaction, "signature", transaction_name);
  if (!signature_text) return std::unexpected(signature_text.error());

  auto sender = read_address(*from, "Transaction sender");
  if (!sender) return std::unexpected(sender.error());
  auto recipient = read_address(*to, "Transaction recipient");
  if (!recipient) return std::unexpected(recipient.error());
  auto signature = decode_base64url(*signature_text);
  if (!signature || signature->size() != signature_bytes)
    return std::unexpected("Transaction signature must be 64 bytes in base64url");

  Transfer transfer{.from = *sender,
                    .to = *recipient,
                    .amount = *amount,
                    .nonce = *nonce,
                    .expires_at = expires_at};
  const auto public_key = decode_base64url(transfer.from);
  if (!signature_valid(transfer_payload(transfer), *signature, *public_key))
    return std::unexpected("Transaction signature is not valid for its sender");
  return transfer;
}

std::string transfer_payload(const Transfer& transfer) {
  return "{\"from\":\"" + transfer.from + "\",\"to\":\"" + transfer.to +
         "\",\"amount\":" + std::to_string(transfer.amount) +
         ",\"nonce\":" + std::to_string(transfer.nonce) +
         (transfer.expires_at ? ",\"expiresAt\":" + std::to_string(*transfer.expires_at) : "") +
         "}";
}

}  // namespace vorn::relay_server
