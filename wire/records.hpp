#pragma once
// The records a client and a relay exchange, one JSON object a line: each
// request and answer type's name, written once, and the layouts of their data.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "json/parse.hpp"

namespace vorn::wire {

// The `type` of every request and answer.
namespace type {
inline constexpr std::string_view push_envelope = "pushEnvelope";
inline constexpr std::string_view poll_envelopes = "pollEnvelopes";
inline constexpr std::string_view balance_query = "balanceQuery";
inline constexpr std::string_view coin_transfer = "coinTransfer";
inline constexpr std::string_view faucet_request = "faucetRequest";

inline constexpr std::string_view push_confirmation = "envelopeReceptionConfirmation";
inline constexpr std::string_view poll_answer = "pollEnvelopesResponse";
inline constexpr std::string_view balance_answer = "balanceResponse";
inline constexpr std::string_view coin_transfer_answer = "coinTransferConfirmation";
inline constexpr std::string_view faucet_answer = "faucetResponse";
inline constexpr std::string_view error = "error";

// Version 2 of the poll: acknowledged delivery, held polls, named relays.
inline constexpr std::string_view poll_envelopes_v2 = "pollEnvelopesV2";
inline constexpr std::string_view poll_answer_v2 = "pollEnvelopesV2Response";
}  // namespace type

struct EnvelopeJson {
  std::string to;
  std::string from;
  std::string ciphertext;
  std::string nonce;
  std::uint64_t timestamp = 0;
  std::string message_id;
  std::optional<std::string> signature;

  friend bool operator==(const EnvelopeJson&, const EnvelopeJson&) = default;
  static constexpr auto json_layout() {
    using E = EnvelopeJson;
    return json::layout("EnvelopeJson", json::field("to", &E::to), json::field("from", &E::from),
                        json::field("ciphertext", &E::ciphertext), json::field("nonce", &E::nonce),
                        json::field("timestamp", &E::timestamp),
                        json::field("messageId", &E::message_id),
                        json::field("signature", &E::signature));
  }
};

struct PollData {
  std::string to;
  std::string signature;
  std::uint64_t timestamp = 0;

  static constexpr auto json_layout() {
    return json::layout("PollData", json::field("to", &PollData::to),
                        json::field("signature", &PollData::signature),
                        json::field("timestamp", &PollData::timestamp));
  }
};

// An envelope its recipient has kept, named the way the relay files it:
// by its sender and the sender's message id.
struct Acknowledgement {
  std::string from;
  std::string message_id;

  friend bool operator==(const Acknowledgement&, const Acknowledgement&) = default;
  static constexpr auto json_layout() {
    return json::layout("Acknowledgement", json::field("from", &Acknowledgement::from),
                        json::field("messageId", &Acknowledgement::message_id));
  }
};

// Longest a relay holds a poll that finds nothing.
inline constexpr std::uint64_t max_wait_ms = 25'000;
// Most acknowledgements one poll carries.
inline constexpr std::size_t max_acknowledgements = 1000;
// Sizes, before base64url, of the random device id and of the nonce.
inline constexpr std::size_t device_id_bytes = 16;
inline constexpr std::size_t poll_nonce_bytes = 16;

// A version-2 poll: who polls, from which device, at which relay (the origin
// as the client wrote it), a fresh nonce, how long it may be held, and what
// it acknowledges; signed over all of that.
struct PollV2Data {
  std::string to;
  std::string device;
  std::string relay;
  std::string nonce;
  std::uint64_t timestamp = 0;
  std::uint64_t wait_ms = 0;
  std::vector<Acknowledgement> ack;
  std::string signature;

  static constexpr auto json_layout() {
    using P = PollV2Data;
    return json::layout("PollV2Data", json::field("to", &P::to), json::field("device", &P::device),
                        json::field("relay", &P::relay), json::field("nonce", &P::nonce),
                        json::field("timestamp", &P::timestamp), json::field("waitMs", &P::wait_ms),
                        json::field("ack", &P::ack), json::field("signature", &P::signature));
  }
};

// The bytes a version-2 poll's signature covers: a fixed prefix, then the
// compact JSON of its data without `signature`, members in declared order.
std::string poll_v2_signed_text(const PollV2Data& data);

struct PollV2ResponseData {
  std::vector<EnvelopeJson> envelopes;

  static constexpr auto json_layout() {
    return json::layout("PollV2ResponseData",
                        json::field("envelopes", &PollV2ResponseData::envelopes));
  }
};

struct BalanceQueryData {
  std::string address;

  static constexpr auto json_layout() {
    return json::layout("BalanceQueryData", json::field("address", &BalanceQueryData::address));
  }
};

struct CoinTransferData {
  json::Json transaction;

  static constexpr auto json_layout() {
    return json::layout("CoinTransferData",
                        json::field("transaction", &CoinTransferData::transaction));
  }
};

// A signed coin transfer as its sender wrote it, the `transaction` of a
// coinTransfer request. `expiresAt`, when present, is part of what is signed.
struct TransactionJson {
  std::string from;
  std::string to;
  std::int64_t amount = 0;
  std::uint64_t nonce = 0;
  std::optional<std::uint64_t> expires_at;
  std::string signature;

  static constexpr auto json_layout() {
    using T = TransactionJson;
    return json::layout("TransactionJson", json::field("from", &T::from), json::field("to", &T::to),
                        json::field("amount", &T::amount), json::field("nonce", &T::nonce),
                        json::field("expiresAt", &T::expires_at),
                        json::field("signature", &T::signature));
  }
};

struct FaucetData {
  std::string address;
  std::int64_t amount = 0;

  static constexpr auto json_layout() {
    return json::layout("FaucetData", json::field("address", &FaucetData::address),
                        json::field("amount", &FaucetData::amount));
  }
};

// A request is its kind's `type` tag followed by its body as `data`.
template <class Data, const std::string_view& Type>
struct Request {
  static constexpr std::string_view type = Type;
  Data data;
};

using PushRequest = Request<EnvelopeJson, type::push_envelope>;
using PollRequest = Request<PollData, type::poll_envelopes>;
using PollV2Request = Request<PollV2Data, type::poll_envelopes_v2>;
using BalanceQueryRequest = Request<BalanceQueryData, type::balance_query>;
using CoinTransferRequest = Request<CoinTransferData, type::coin_transfer>;
using FaucetRequest = Request<FaucetData, type::faucet_request>;

// Compact text of a record of type `type` with `data`, without the line feed
// that ends it on the wire.
template <class Data>
std::string record_text(std::string_view type, const Data& data) {
  json::Json object = json::Json::object();
  object["type"] = std::string(type);
  object["data"] = json::to_json_value<json::Json>(data);
  return json::compact_text(object);
}

template <class Data, const std::string_view& Type>
std::string request_text(const Request<Data, Type>& request) {
  return record_text(Type, request.data);
}

struct Response {
  std::string type;
  std::optional<json::Json> data;

  static constexpr auto json_layout() {
    return json::layout("Response", json::field("type", &Response::type),
                        json::field("data", &Response::data));
  }
};

struct BalanceResponseData {
  std::string address;
  std::int64_t balance = 0;

  static constexpr auto json_layout() {
    return json::layout("BalanceResponseData",
                        json::field("address", &BalanceResponseData::address),
                        json::field("balance", &BalanceResponseData::balance));
  }
};

struct CoinTransferResponseData {
  bool accepted = false;
  std::optional<std::string> message;

  static constexpr auto json_layout() {
    return json::layout("CoinTransferResponseData",
                        json::field("accepted", &CoinTransferResponseData::accepted),
                        json::field("message", &CoinTransferResponseData::message));
  }
};

struct FaucetResponseData {
  bool success = false;
  std::optional<std::string> message;
  std::optional<std::int64_t> balance;

  static constexpr auto json_layout() {
    return json::layout("FaucetResponseData", json::field("success", &FaucetResponseData::success),
                        json::field("message", &FaucetResponseData::message),
                        json::field("balance", &FaucetResponseData::balance));
  }
};

struct ErrorData {
  std::string message;

  static constexpr auto json_layout() {
    return json::layout("ErrorData", json::field("message", &ErrorData::message));
  }
};

// An answer whose `data` is required and typed.
template <class Data, const std::string_view& Name>
struct TypedResponse {
  std::string type;
  Data data;

  static constexpr auto json_layout() {
    return json::layout(Name, json::field("type", &TypedResponse::type),
                        json::field("data", &TypedResponse::data));
  }
};

inline constexpr std::string_view balance_response_name = "BalanceResponse";
inline constexpr std::string_view coin_transfer_response_name = "CoinTransferResponse";
inline constexpr std::string_view faucet_response_name = "FaucetResponse";

using BalanceResponse = TypedResponse<BalanceResponseData, balance_response_name>;
using CoinTransferResponse = TypedResponse<CoinTransferResponseData, coin_transfer_response_name>;
using FaucetResponse = TypedResponse<FaucetResponseData, faucet_response_name>;

// Reads a whole answer text as record R; the failure text is placed in the answer.
template <json::Record R>
std::expected<R, std::string> read_answer(std::string_view text) {
  auto document = json::parse_text(text);
  if (!document) return std::unexpected(std::move(document.error()));
  R record;
  json::Reader reader;
  if (!json::read_value(*document, record, reader))
    return std::unexpected(json::placed(text, reader.failure()));
  return record;
}

// The envelopes in the `data` of a poll answer already read as a Response
// from text into document: none unless `data` is an array. The failure names
// the first element that is not an envelope, placed in text.
std::expected<std::vector<EnvelopeJson>, std::string> read_poll_envelopes(
    std::string_view text, const json::Json& document);

}  // namespace vorn::wire
