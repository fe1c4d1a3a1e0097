#include "relay_client/transport.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <variant>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "common/asio_tokens.hpp"
#include "common/utf8.hpp"

namespace vorn::relay_client {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Result = std::expected<std::string, std::string>;
using vorn::no_throw;

// Resolution cannot be cancelled once the system has it, so the connection
// phase runs as a task of its own that the exchange may leave behind at the
// time limit; whatever it still holds is released when it finishes.
struct ConnectAttempt {
  explicit ConnectAttempt(const asio::any_io_executor& executor)
      : resolver(executor), socket(executor), wake(executor) {}
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer wake;
  bool finished = false;
  bool abandoned = false;
  std::string error;
};

// An address literal resolves to itself; the resolver would answer the same
// after a round trip through its own thread.
asio::awaitable<std::tuple<asio::error_code, tcp::resolver::results_type>> resolve(
    tcp::resolver& resolver, const std::string& host, std::uint16_t port) {
  const std::string service = std::to_string(port);
  asio::error_code not_literal;
  const auto address = asio::ip::make_address(host, not_literal);
  if (!not_literal)
    co_return std::tuple{asio::error_code{}, tcp::resolver::results_type::create(
                                                 tcp::endpoint(address, port), host, service)};
  co_return co_await resolver.async_resolve(host, service, tcp::resolver::numeric_service,
                                            no_throw);
}

asio::awaitable<void> run_connect(std::shared_ptr<ConnectAttempt> attempt, std::string host,
                                  std::uint16_t port) {
  auto [resolve_error, endpoints] = co_await resolve(attempt->resolver, host, port);
  if (attempt->abandoned) co_return;
  if (resolve_error) {
    attempt->error = "Failed to connect: " + resolve_error.message();
  } else if (endpoints.empty()) {
    attempt->error = "Failed to connect: could not resolve to any address";
  } else {
    // Tries each address in the order returned; the last failure is the one reported.
    auto [connect_error, endpoint] =
        co_await asio::async_connect(attempt->socket, endpoints, no_throw);
    if (attempt->abandoned) co_return;
    if (connect_error) attempt->error = "Failed to connect: " + connect_error.message();
  }
  attempt->finished = true;
  attempt->wake.cancel();
}

asio::awaitable<std::expected<tcp::socket, std::string>> connect(std::string host,
                                                                 std::uint16_t port,
                                                                 std::chrono::milliseconds limit) {
  const auto executor = co_await asio::this_coro::executor;
  // An IPv6 literal may come in brackets, as in an address text.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  auto attempt = std::make_shared<ConnectAttempt>(executor);
  attempt->wake.expires_after(limit);
  asio::co_spawn(executor, run_connect(attempt, std::move(host), port), asio::detached);
  // Both run on one strand: the attempt cannot finish between this check and the wait.
  if (!attempt->finished) co_await attempt->wake.async_wait(no_throw);
  if (!attempt->finished) {
    attempt->abandoned = true;
    attempt->resolver.cancel();
    asio::error_code ignored;
    attempt->socket.close(ignored);
    co_return std::unexpected(std::string("Connection timeout"));
  }
  if (!attempt->error.empty()) co_return std::unexpected(std::move(attempt->error));
  co_return std::move(attempt->socket);
}

asio::awaitable<std::expected<void, std::string>> write_all(tcp::socket& socket,
                                                            const std::string& request) {
  std::size_t written = 0;
  while (written < request.size()) {
    auto [error, n] = co_await socket.async_write_some(
        asio::buffer(request.data() + written, request.size() - written), no_throw);
    if (error) co_return std::unexpected("Write error: " + error.message());
    if (n == 0) co_return std::unexpected(std::string("Write error: write zero"));
    written += n;
  }
  co_return std::expected<void, std::string>{};
}

struct ReadDeadlines {
  Clock::time_point read;
  Clock::time_point answer;
};

enum class Expired { read, answer };

asio::awaitable<Result> read_answer(tcp::socket& socket, ReadDeadlines& deadlines,
                                    TransportLimits limits) {
  std::string answer;
  std::array<char, read_chunk_size> chunk;
  std::size_t received = 0;
  // A character whose bytes straddle two reads is held back until the rest
  // arrives, instead of being replaced: where reads split depends on TCP.
  std::string pending;
  for (;;) {
    deadlines.read = Clock::now() + limits.read;
    auto [error, n] = co_await socket.async_read_some(asio::buffer(chunk), no_throw);
    if (error == asio::error::eof || (!error && n == 0)) {
      append_utf8_lossy(answer, pending);
      break;
    }
    if (error) co_return std::unexpected("Read error: " + error.message());
    received += n;
    if (received > limits.max_answer_bytes)
      co_return std::unexpected("Response too large: more than " +
                                std::to_string(limits.max_answer_bytes) + " bytes");
    pending.append(chunk.data(), n);
    const std::size_t held = unfinished_utf8_suffix(pending);
    append_utf8_lossy(answer, std::string_view(pending).substr(0, pending.size() - held));
    pending.erase(0, pending.size() - held);
  }
  co_return answer;
}

// Ends when a deadline passes; the read deadline moves with every read.
asio::awaitable<Expired> watchdog(const ReadDeadlines& deadlines) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadlines.answer) co_return Expired::answer;
    if (now >= deadlines.read) co_return Expired::read;
    timer.expires_at(std::min(deadlines.read, deadlines.answer));
    auto [error] = co_await timer.async_wait(no_throw);
    if (error) co_return Expired::read;  // cancelled: the read loop ended first
  }
}

asio::awaitable<Result> exchange(std::string host, std::uint16_t port, std::string request,
                                 TransportLimits limits) {
  auto connected = co_await connect(std::move(host), port, limits.connect);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  tcp::socket socket = std::move(*connected);

  // The relay ends the request by its line feed; our side stays open while reading.
  auto written = co_await write_all(socket, request);
  if (!written) co_return std::unexpected(std::move(written.error()));

  using namespace asio::experimental::awaitable_operators;
  ReadDeadlines deadlines{Clock::now() + limits.read, Clock::now() + limits.answer};
  auto outcome = co_await (read_answer(socket, deadlines, limits) || watchdog(deadlines));
  if (outcome.index() == 1) {
    if (std::get<1>(outcome) == Expired::read)
      co_return std::unexpected(std::string("Response timeout"));
    co_return std::unexpected("Response too slow: no end after " +
                              std::to_string(limits.answer.count()) + " ms");
  }
  Result answer = std::move(std::get<0>(outcome));
  if (!answer) co_return answer;
  const std::string_view trimmed = trim_unicode_whitespace(*answer);
  if (trimmed.empty()) co_return std::unexpected(std::string("Empty response"));
  co_return std::string(trimmed);
}

}  // namespace

asio::awaitable<Result> send_tcp_request(std::string host, std::uint16_t port, std::string request,
                                         TransportLimits limits) {
  // The connection task, the read loop and its watchdog share state, so they
  // run on one strand even when the caller's executor has several threads.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, exchange(std::move(host), port, std::move(request), limits), asio::use_awaitable);
}

}  // namespace vorn::relay_client
