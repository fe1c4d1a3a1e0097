// Fuzzes what a request line goes through on the relay before any state is
// touched: strict parsing, reading and checking of every request kind, and
// the refusal written back. Whatever the line, the answer must be one record
// that a client reads, and a refusal must not carry the line back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <sodium.h>

#include "server/protocol.hpp"
#include "wire/records.hpp"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

constexpr std::int64_t now_ms = 1'700'000'000'000;
constexpr std::uint64_t poll_window_ms = 300'000;
constexpr std::size_t max_refusal_bytes = 512;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return sodium_init() < 0 ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto request = vorn::relay_server::read_request(line, now_ms, poll_window_ms);
  if (request) return 0;
  const auto answer = vorn::wire::read_answer<vorn::wire::Response>(request.error().answer);
  require(answer.has_value());
  // The relay's texts are its own: an answer that quoted the line would grow
  // with it, and lines here run to 64 KiB.
  require(request.error().answer.size() <= max_refusal_bytes);
  return 0;
}
