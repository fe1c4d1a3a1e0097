/*
 * Turns one request line into a checked Request or a Refusal, and writes the answer records the
 * relay sends back. read_request parses the line strictly, reads its type and data, and hands the
 * data to the reader for that type. Each reader checks sizes, encodings, the time window and the
 * signature before it builds its request struct. A refusal carries a reason for the log and a
 * ready answer text: usually an error record, but faucet and transfer refusals use their own
 * answer records. Poll answers are written by hand into one reserved buffer sized by
 * envelope_answer_bytes, the same bound the service charges against its answer budget.
 */
#include "server/protocol.hpp"

#include <algorithm>
#include <variant>

#include <nlohmann/json.hpp>

#include "server/mailbox.hpp"
#include "server/signature.hpp"
#include "server/request_json.hpp"
#include "wire/records.hpp"

namespace vorn::relay_server {
namespace {

namespace type = wire::type;

// In the order of the Request alternatives.
constexpr std::string_view request_types[] = {type::push_envelope, type::poll_envelopes,
                                              type::balance_query, type::faucet_request,
                                              type::coin_transfer, type::poll_envelopes_v2};

// Builds the error record once from the reason and keeps both: the reason goes to the log and the
// text to the client. The kind stays at its default until read_request sets it.
std::unexpected<Refusal> refuse(std::string reason) {
  auto text = error_answer(reason);
  return std::unexpected(Refusal{std::move(reason), std::move(text)});
}

// Relay names compare without regard to the case of their letters.
char ascii_lower(char c) {
  // Only ASCII letters change, so 'A' becomes 'a' while bytes of other encodings pass through
  // unchanged.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text.size(), '\0');
  std::ranges::transform(text, lower.begin(), [](char c) { return ascii_lower(c); });
  return lower;
}

// Absolute difference without unsigned wraparound: distance(5, 9) and distance(9, 5) are both 4,
// so a timestamp ahead of the clock is judged like one behind it.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : b - a;
}

// Version-1 poll: the format checks run first and the signature, over the timestamp alone, is
// checked last.
std::expected<Request, Refusal> read_poll(const nlohmann::json& body, std::int64_t now_ms,
                                          std::uint64_t poll_window_ms) {
  wire::PollData data;
  if (auto ok = read_record(body, data, "Poll"); !ok) return refuse(ok.error());

  auto to = decode_base64url(data.to);
  if (!to || to->size() != public_key_bytes)
    return refuse("Poll member 'to' is not an identity public key");
  auto signature = decode_base64url(data.signature);
  if (!signature || signature->size() != signature_bytes)
    return refuse("Poll signature must be 64 bytes in base64url");

  // A timestamp exactly poll_window_ms away is still accepted; one millisecond more is refused.
  if (distance(data.timestamp, static_cast<std::uint64_t>(now_ms)) > poll_window_ms)
    return refuse("Poll timestamp is outside the accepted time window");
  // The client signs the time as 8 bytes, big-endian.
  std::uint8_t signed_time[8];
  // i walks down from the last byte while shift grows by 8, so the lowest byte lands last:
  // timestamp 0x0102 gives bytes 00 00 00 00 00 00 01 02.
  for (int i = 7, shift = 0; i >= 0; --i, shift += 8)
    signed_time[i] = static_cast<std::uint8_t>(data.timestamp >> shift);
  if (!signature_valid(signed_time, *signature, *to)) return refuse("Poll signature is not valid");
  return PollEnvelopes{std::move(*to), data.timestamp};
}

// Decodes base64url and demands an exact length; the error names the member and the expected size,
// as in "Poll member 'nonce' must be N bytes in base64url".
std::expected<Bytes, std::string> read_key(std::string_view text, std::size_t size,
                                           std::string_view what) {
  auto bytes = decode_base64url(text);
  if (!bytes || bytes->size() != size)
    return std::unexpected(std::string(what) + " must be " + std::to_string(size) +
                           " bytes in base64url");
  return std::move(*bytes);
}

// A version-2 poll names the member at fault, never its value, in one text
// whatever the fault.
std::string poll_v2_refusal(const json::ReadFailure& failure) {
  // Starts from the failing member's own name. A non-empty path overrides it with its first step
  // when that step is a member name; an index as the first step leaves the name empty.
  std::string_view name = failure.member;
  if (!failure.path.empty()) {
    const auto* member = std::get_if<std::string_view>(&failure.path.front());
    name = member ? *member : std::string_view();
  }
  // An empty name means no member could be blamed, which is reported as the body itself not being
  // an object.
  if (name.empty()) return "Poll must be a JSON object";
  return "Poll member '" + std::string(name) + "' is missing or of the wrong type";
}

std::expected<Request, Refusal> read_poll_v2(const nlohmann::json& body, std::int64_t now_ms,
                                             std::uint64_t poll_window_ms,
                                             std::span<const std::string> public_origins) {
  wire::PollV2Data data;
  json::Reader reader(json::Found::hidden);
  if (!json::read_value(body, data, reader)) return refuse(poll_v2_refusal(reader.failure()));
  auto to = read_key(data.to, public_key_bytes, "Poll member 'to'");
  if (!to) return refuse(to.error());
  auto device = read_key(data.device, wire::device_id_bytes, "Poll member 'device'");
  if (!device) return refuse(device.error());
  auto nonce = read_key(data.nonce, wire::poll_nonce_bytes, "Poll member 'nonce'");
  if (!nonce) return refuse(nonce.error());
  auto signature = read_key(data.signature, signature_bytes, "Poll signature");
  if (!signature) return refuse(signature.error());
  // The count is bounded before any entry is decoded, so an oversized list costs no decoding work.
  if (data.ack.size() > wire::max_acknowledgements)
    return refuse("Poll acknowledges more than " + std::to_string(wire::max_acknowledgements) +
                  " envelopes");
  std::vector<EnvelopeKey> acknowledged;
  acknowledged.reserve(data.ack.size());
  for (const auto& entry : data.ack) {
    auto from = read_key(entry.from, public_key_bytes, "Acknowledged member 'from'");
    if (!from) return refuse(from.error());
    // A message id must hold 1 to max_message_id_bytes bytes; it is kept as text, not decoded.
    if (entry.message_id.empty() || entry.message_id.size() > max_message_id_bytes)
      return refuse("Acknowledged message id is empty or too long");
    acknowledged.push_back(EnvelopeKey{std::move(*from), entry.message_id});
  }
  // The window is checked only after every format check, and the relay name and signature after
  // it, so the signature check runs last.
  if (distance(data.timestamp, static_cast<std::uint64_t>(now_ms)) > poll_window_ms)
    return refuse("Poll timestamp is outside the accepted time window");
  // A poll signed for another relay is refused even though reading it would
  // remove nothing: it was seen on its way elsewhere.
  if (!answers_to(public_origins, data.relay)) return refuse("Poll is signed for another relay");
  // The signature is checked over the text that poll_v2_signed_text derives from the read record,
  // not over the raw line.
  if (!signature_valid(wire::poll_v2_signed_text(data), *signature, *to))
    return refuse("Poll signature is not valid");
  // wait_ms is clamped to wire::max_wait_ms rather than refused, and the relay name is stored in
  // lower case so that names differing only in case give one origin.
  return PollEnvelopesV2{.to = std::move(*to),
                         .device = std::move(*device),
                         .timestamp = data.timestamp,
                         .wait_ms = std::min(data.wait_ms, wire::max_wait_ms),
                         .acknowledged = std::move(acknowledged),
                         .origin = ascii_lower(data.relay)};
}

// Faucet refusals, including records that do not read, answer with a failed faucet answer that
// carries the reason and no balance, not with an error record.
std::expected<Request, Refusal> read_faucet(const nlohmann::json& body) {
  auto refuse_faucet = [](std::string reason) {
    auto text = faucet_answer(false, reason, std::nullopt);
    return std::unexpected(Refusal{std::move(reason), std::move(text)});
  };
  wire::FaucetData data;
  if (auto ok = read_record(body, data, "Faucet request"); !ok) return refuse_faucet(ok.error());
  auto address = read_address(data.address, "Faucet address");
  if (!address) return refuse_faucet(address.error());
  return FaucetRequest{std::move(*address), data.amount};
}

std::expected<Request, Refusal> read_transfer_request(const nlohmann::json& body) {
  wire::CoinTransferData data;
  if (auto ok = read_record(body, data, "Coin transfer"); !ok) return refuse(ok.error());
  // A record that reads but whose transaction fails its checks gets a refused transfer answer; a
  // record that does not read at all gets a plain error record.
  auto transfer = read_transfer(data.transaction);
  if (!transfer) {
    auto text = transfer_answer(false, transfer.error());
    return std::unexpected(Refusal{transfer.error(), std::move(text)});
  }
  return CoinTransfer{std::move(*transfer)};
}

// The head of every request line: its kind, and the data its kind's record reads.
struct RequestLine {
  std::string type;
  // Points into the parsed document, so the body is not copied; it is valid only while that
  // document lives.
  const nlohmann::json* data = nullptr;

  static constexpr auto json_layout() {
    return json::layout("Request", json::field("type", &RequestLine::type),
                        json::field("data", &RequestLine::data));
  }
};

}  // namespace

// Lowers both sides of each comparison, so "Relay.Example:443" matches "relay.example:443". Names
// of different length never match, and an empty list matches nothing, so with read_request's
// default argument every version-2 poll is refused.
bool answers_to(std::span<const std::string> public_origins, std::string_view origin) {
  const auto lower = [](char c) { return ascii_lower(c); };
  return std::ranges::any_of(public_origins, [&](const std::string& name) {
    return std::ranges::equal(name, origin, {}, lower, lower);
  });
}

// For a 300-byte ciphertext and a 10-byte message id: 384 + (1200 + 2) / 3 = 400, plus 10 * 6 =
// 60, gives 844. The middle term is the base64 length of the ciphertext, rounded up.
std::size_t envelope_answer_bytes(std::size_t ciphertext_bytes, std::size_t message_id_bytes) {
  // Keys, nonce, signature, time and member names take 314 bytes, and the
  // answer's own head fits in the rest; a message id written with escapes
  // takes at most 6 bytes for each of its own.
  return 384 + (ciphertext_bytes * 4 + 2) / 3 + message_id_bytes * 6;
}

std::expected<Request, Refusal> read_request(std::string_view line, std::int64_t now_ms,
                                             std::uint64_t poll_window_ms,
                                             std::span<const std::string> public_origins) {
  // Parsing is strict, and its error text becomes the refusal reason unchanged.
  auto parsed = parse_strict(line);
  if (!parsed) return refuse(parsed.error());
  RequestLine head;
  if (auto ok = read_record(*parsed, head, "Request"); !ok) return refuse(ok.error());
  const std::string& tag = head.type;
  // body points into parsed, which outlives the read lambda below because the lambda is called
  // before this function returns.
  const nlohmann::json& body = *head.data;

  // Every branch leaves the refusal's kind at "request"; the loop after the call fills it in.
  auto read = [&]() -> std::expected<Request, Refusal> {
    if (tag == type::push_envelope) {
      auto envelope = read_envelope(body);
      if (!envelope) return refuse(envelope.error());
      return PushEnvelope{std::move(*envelope)};
    }
    if (tag == type::poll_envelopes) return read_poll(body, now_ms, poll_window_ms);
    if (tag == type::poll_envelopes_v2)
      return read_poll_v2(body, now_ms, poll_window_ms, public_origins);
    if (tag == type::balance_query) {
      wire::BalanceQueryData data;
      if (auto ok = read_record(body, data, "Balance query"); !ok) return refuse(ok.error());
      auto address = read_address(data.address, "Balance address");
      if (!address) return refuse(address.error());
      return BalanceQuery{std::move(*address)};
    }
    if (tag == type::faucet_request) return read_faucet(body);
    if (tag == type::coin_transfer) return read_transfer_request(body);
    return refuse("Unknown request type");
  };
  auto request = read();
  // The kind is set to the matching entry of request_types, which has static storage, so the view
  // stays valid. An unknown tag keeps the default "request".
  if (!request) {
    for (const auto kind : request_types)
      if (kind == tag) request.error().kind = kind;
  }
  return request;
}

std::string_view request_type(const Request& request) {
  // The variant index picks the tag only because request_types lists the tags in the order of
  // Request's alternatives; reordering either one breaks this pairing.
  return request_types[request.index()];
}

std::string error_answer(std::string_view message) {
  return wire::record_text(type::error, wire::ErrorData{std::string(message)});
}

std::string push_confirmation() {
  return wire::record_text(type::push_confirmation, nullptr);
}

namespace {

// Written straight into one buffer of the right size: a full batch is
// several megabytes, and a tree of JSON values would hold it twice more.
std::string envelope_list_answer(std::string_view head,
                                 const std::vector<StoredEnvelope>& envelopes,
                                 std::string_view tail) {
  // Head, tail and 2 bytes of slack, then each envelope's bound from envelope_answer_bytes, so
  // appending below normally never has to regrow the buffer.
  std::size_t size = head.size() + tail.size() + 2;
  for (const auto& stored : envelopes)
    size +=
        envelope_answer_bytes(stored.envelope.ciphertext.size(), stored.envelope.message_id.size());
  std::string out;
  out.reserve(size);
  out += head;
  bool first = true;
  for (const auto& stored : envelopes) {
    const auto& e = stored.envelope;
    // A comma goes before every envelope but the first, keeping the array valid JSON; an empty
    // list yields just the head and the tail.
    if (!first) out += ',';
    first = false;
    out += R"({"to":")";
    out += encode_base64url(e.to);
    out += R"(","from":")";
    out += encode_base64url(e.from);
    out += R"(","ciphertext":")";
    out += encode_base64url(e.ciphertext);
    out += R"(","nonce":")";
    out += encode_base64url(e.nonce);
    out += R"(","timestamp":)";
    out += std::to_string(e.timestamp);
    out += R"(,"messageId":)";
    // json_string_literal supplies the message id's own quotes and escapes, unlike the base64url
    // members, whose quotes are written here.
    out += json_string_literal(e.message_id);
    out += R"(,"signature":")";
    out += encode_base64url(e.signature);
    out += "\"}";
  }
  out += tail;
  return out;
}

}  // namespace

std::string poll_answer(const std::vector<StoredEnvelope>& envelopes) {
  // Version 1 puts the envelopes straight into data as an array.
  const std::string head = R"({"type":")" + std::string(type::poll_answer) + R"(","data":[)";
  return envelope_list_answer(head, envelopes, "]}");
}

// Version 2 wraps the array in an object under "envelopes", hence the extra closing brace in the
// tail.
std::string poll_answer_v2(const std::vector<StoredEnvelope>& envelopes) {
  const std::string head =
      R"({"type":")" + std::string(type::poll_answer_v2) + R"(","data":{"envelopes":[)";
  return envelope_list_answer(head, envelopes, "]}}");
}

std::string balance_answer(std::string_view address, std::int64_t balance) {
  return wire::record_text(type::balance_answer,
                           wire::BalanceResponseData{std::string(address), balance});
}

std::string faucet_answer(bool success, std::string_view message,
                          std::optional<std::int64_t> balance) {
  return wire::record_text(type::faucet_answer,
                           wire::FaucetResponseData{success, std::string(message), balance});
}

std::string transfer_answer(bool accepted, std::string_view message) {
  return wire::record_text(type::coin_transfer_answer,
                           wire::CoinTransferResponseData{accepted, std::string(message)});
}

}  // namespace vorn::relay_server
