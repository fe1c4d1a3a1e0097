#pragma once
// One request and its answer over a fresh TCP connection to a relay.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include <asio/awaitable.hpp>

namespace vorn::relay_client {

inline constexpr std::chrono::milliseconds connect_time_limit{5'000};
inline constexpr std::chrono::milliseconds read_time_limit{10'000};
// Bounds of our own against a relay that never stops sending.
inline constexpr std::chrono::milliseconds answer_time_limit{60'000};
inline constexpr std::size_t answer_size_limit = 16 * 1024 * 1024;
inline constexpr std::size_t read_chunk_size = 8192;

struct TransportLimits {
  std::chrono::milliseconds connect = connect_time_limit;  // resolution and connection, as a whole
  std::chrono::milliseconds read = read_time_limit;        // each single read
  std::chrono::milliseconds answer = answer_time_limit;    // the whole read loop
  std::size_t max_answer_bytes = answer_size_limit;        // bytes received, before decoding
};

// Connects to host:port, writes request, reads until the relay closes; the
// trimmed answer text, or the error text of the step that failed.
asio::awaitable<std::expected<std::string, std::string>> send_tcp_request(
    std::string host, std::uint16_t port, std::string request, TransportLimits limits = {});

}  // namespace vorn::relay_client
