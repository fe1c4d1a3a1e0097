#pragma once
// The benchmark's clients write their requests by hand, as independent of the
// relay's and the client library's code as can be: what they send is what the
// wire format says, nothing more.

#include <sodium.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::bench {

/// Unpadded base64url, as every byte member of a request is written.
std::string b64u(const unsigned char* bytes, std::size_t size);

/// `size` fresh random bytes, in base64url.
std::string random_b64u(std::size_t size);

std::uint64_t now_ms();

/// An identity key pair and its address; one per simulated client.
struct Identity {
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  std::string address;

  Identity();
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  std::string sign(std::string_view message) const;
};

/// An envelope to oneself holding a 100-byte message, sealed as a client would (the relay never
/// opens it), with the message id "bench-COUNTER".
std::string push_request(const Identity& self, std::uint64_t counter);

/// A version-1 poll, which removes what it hands out once the answer was read whole.
std::string poll_request(const Identity& self);

/// (sender's address, message id) of an envelope the device has kept.
using Acknowledgement = std::pair<std::string, std::string>;

/// A version-2 poll from `device` signed for `relay` (HOST:PORT), which the relay may hold up to
/// `wait_ms` and which acknowledges `ack`.
std::string poll_v2_request(const Identity& self, const std::string& device,
                            const std::string& relay, std::uint64_t wait_ms,
                            const std::vector<Acknowledgement>& ack);

/// The message ids of the envelopes in an answer, in order. The benchmark's ids need no escapes.
std::vector<std::string> message_ids(std::string_view answer);

}  // namespace vorn::bench
