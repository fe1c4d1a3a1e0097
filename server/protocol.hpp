#pragma once
// The relay's side of the wire records: reading a request line into a checked
// request, and writing the answer records.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/coin_transfer.hpp"
#include "server/envelope.hpp"

namespace vorn::relay_server {

struct StoredEnvelope;

/// "pushEnvelope": a checked, signed envelope.
struct PushEnvelope {
  Envelope envelope;
};

/// "pollEnvelopes": a poll whose signature and time have been checked.
struct PollEnvelopes {
  Bytes to;
  std::uint64_t timestamp = 0;
};

/// "pollEnvelopesV2": a poll whose signature, time and relay name have been checked; `wait_ms` is
/// already bounded.
struct PollEnvelopesV2 {
  Bytes to;
  Bytes device;
  std::uint64_t timestamp = 0;
  std::uint64_t wait_ms = 0;
  std::vector<EnvelopeKey> acknowledged;
  std::string origin;  // the name of this relay the poll was signed for, in lower case
};

/// "balanceQuery" for a canonical address.
struct BalanceQuery {
  std::string address;
};

/// "faucetRequest" for a canonical address.
struct FaucetRequest {
  std::string address;
  std::int64_t amount = 0;
};

/// "coinTransfer" with a checked transfer.
struct CoinTransfer {
  Transfer transfer;
};

/// Any request that passed its checks.
using Request = std::variant<PushEnvelope, PollEnvelopes, BalanceQuery, FaucetRequest, CoinTransfer,
                             PollEnvelopesV2>;

/// A request refused while reading: the reason (for the log), the answer to send, and its kind when
/// known.
struct Refusal {
  std::string reason;
  std::string answer;
  std::string_view kind = "request";
};

/// Reads one request line; a poll is judged against `now_ms` and `poll_window_ms`, and a
/// version-2 poll must be signed for one of `public_origins` (the names this relay answers to).
std::expected<Request, Refusal> read_request(std::string_view line, std::int64_t now_ms,
                                             std::uint64_t poll_window_ms,
                                             std::span<const std::string> public_origins = {});

/// Whether `origin` (HOST:PORT as a client wrote it) names one of `public_origins`; host names
/// compare without regard to ASCII case.
bool answers_to(std::span<const std::string> public_origins, std::string_view origin);

/// The bytes one envelope takes in a poll answer, at most: what an answer reserves before it is
/// built.
std::size_t envelope_answer_bytes(std::size_t ciphertext_bytes, std::size_t message_id_bytes);

/// The request kind's wire tag, for log lines.
std::string_view request_type(const Request& request);

/// {"type":"error","data":{"message":…}}
std::string error_answer(std::string_view message);
/// {"type":"envelopeReceptionConfirmation","data":null}
std::string push_confirmation();
/// {"type":"pollEnvelopesResponse","data":[…]}
std::string poll_answer(const std::vector<StoredEnvelope>& envelopes);
/// {"type":"pollEnvelopesV2Response","data":{"envelopes":[…]}}
std::string poll_answer_v2(const std::vector<StoredEnvelope>& envelopes);
/// {"type":"balanceResponse","data":{"address":…,"balance":N}}
std::string balance_answer(std::string_view address, std::int64_t balance);
/// {"type":"faucetResponse","data":{"success":…,"message":…,"balance":N or null}}
std::string faucet_answer(bool success, std::string_view message,
                          std::optional<std::int64_t> balance);
/// {"type":"coinTransferConfirmation","data":{"accepted":…,"message":…}}
std::string transfer_answer(bool accepted, std::string_view message);

}  // namespace vorn::relay_server
