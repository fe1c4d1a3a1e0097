/*
 * Builds the newline-terminated JSON requests that a simulated client sends to the relay, and
 * reads message ids back out of an answer. Each Identity holds an Ed25519 key pair from libsodium,
 * and its address is the public key in unpadded base64url. push_request addresses an envelope to
 * its own sender, so a client can poll back what it pushed. Each signature covers the request text
 * exactly as written, so the signature member is added by cutting off the closing brace and
 * appending it, never by writing the object again.
 */
#include "bench/relay_load/requests.hpp"

#include <chrono>
#include <cstring>

namespace vorn::bench {

std::string b64u(const unsigned char* bytes, std::size_t size) {
  // The encoded-length macro counts a terminating NUL, so the buffer starts longer than the text;
  // the resize trims it to what sodium_bin2base64 wrote.
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string random_b64u(std::size_t size) {
  std::vector<unsigned char> bytes(size);
  randombytes_buf(bytes.data(), bytes.size());
  return b64u(bytes.data(), bytes.size());
}

// Wall-clock milliseconds since the epoch, sent as request timestamps.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Every instance makes a fresh random key pair; the address is the public key itself in base64url.
Identity::Identity() {
  crypto_sign_keypair(public_key, secret_key);
  address = b64u(public_key, sizeof public_key);
}

// Wipes the secret key before the memory is released; copying is deleted, so the key is never
// duplicated by value.
Identity::~Identity() {
  sodium_memzero(secret_key, sizeof secret_key);
}

std::string Identity::sign(std::string_view message) const {
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret_key);
  return b64u(signature, sizeof signature);
}

std::string push_request(const Identity& self, std::uint64_t counter) {
  const auto to = self.address;
  // Random bytes the size of a 100-byte message plus the 16-byte secretbox tag.
  const auto ct = random_b64u(116);
  const auto n = random_b64u(crypto_secretbox_NONCEBYTES);
  const auto ts = std::to_string(now_ms());
  const auto id = "bench-" + std::to_string(counter);
  const auto payload = "{\"to\":\"" + to + "\",\"from\":\"" + self.address +
                       "\",\"ciphertext\":\"" + ct + "\",\"nonce\":\"" + n +
                       "\",\"timestamp\":" + ts + ",\"messageId\":\"" + id + "\"}";
  // The signature is computed over the payload without it, then spliced in before the payload's
  // closing brace, so member order and spacing must not change between signing and sending.
  const auto envelope =
      payload.substr(0, payload.size() - 1) + ",\"signature\":\"" + self.sign(payload) + "\"}";
  return "{\"type\":\"pushEnvelope\",\"data\":" + envelope + "}\n";
}

std::string poll_request(const Identity& self) {
  const auto t = now_ms();
  unsigned char be[8];
  // The signed message is the timestamp as 8 big-endian bytes, for example t = 0x0102030405060708
  // gives be = {01,02,…,08}; the same t is sent in decimal.
  for (int i = 0; i < 8; ++i) be[i] = static_cast<unsigned char>(t >> (56 - 8 * i));
  const auto signature = self.sign(std::string_view(reinterpret_cast<const char*>(be), 8));
  return "{\"type\":\"pollEnvelopes\",\"data\":{\"to\":\"" + self.address + "\",\"signature\":\"" +
         signature + "\",\"timestamp\":" + std::to_string(t) + "}}\n";
}

std::string poll_v2_request(const Identity& self, const std::string& device,
                            const std::string& relay, std::uint64_t wait_ms,
                            const std::vector<Acknowledgement>& ack) {
  std::string acknowledged;
  // Joins the acknowledgements with commas; an empty list yields "ack":[]. Addresses and ids are
  // inserted without escaping.
  for (const auto& [from, id] : ack)
    acknowledged += (acknowledged.empty() ? "{\"from\":\"" : ",{\"from\":\"") + from +
                    "\",\"messageId\":\"" + id + "\"}";
  const auto data = "{\"to\":\"" + self.address + "\",\"device\":\"" + device + "\",\"relay\":\"" +
                    relay + "\",\"nonce\":\"" + random_b64u(16) +
                    "\",\"timestamp\":" + std::to_string(now_ms()) +
                    ",\"waitMs\":" + std::to_string(wait_ms) + ",\"ack\":[" + acknowledged + "]}";
  // The signed text is the fixed prefix and a newline followed by data exactly as sent; the
  // signature then goes before data's closing brace.
  const auto signature = self.sign("vorn-poll-v2\n" + data);
  return "{\"type\":\"pollEnvelopesV2\",\"data\":" + data.substr(0, data.size() - 1) +
         ",\"signature\":\"" + signature + "\"}}\n";
}

std::vector<std::string> message_ids(std::string_view answer) {
  constexpr std::string_view member = "\"messageId\":\"";
  std::vector<std::string> ids;
  // Resuming the search at the id's first character finds the next member; an id with no closing
  // quote ends the scan.
  for (auto at = answer.find(member); at != std::string_view::npos; at = answer.find(member, at)) {
    at += member.size();
    const auto end = answer.find('"', at);
    if (end == std::string_view::npos) break;
    ids.emplace_back(answer.substr(at, end - at));
  }
  return ids;
}

}  // namespace vorn::bench
