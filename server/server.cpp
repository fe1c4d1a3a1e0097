#include "server.hpp"

#include <array>
#include <chrono>
#include <iostream>
#include <list>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "peer_close.hpp"
#include "store_worker.hpp"

namespace vorn::relay_server {
namespace {

using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t k_max_request_bytes = 1 << 20;
constexpr auto k_read_limit = 10s;     // each single read
constexpr auto k_request_limit = 30s;  // the whole request line, against senders that trickle
constexpr auto k_write_limit = 30s;    // the whole answer, against pollers that never read
constexpr auto k_close_limit = 10s;    // for the poller to close after our answer
constexpr auto k_maintenance_period = 10min;
constexpr auto k_accept_backoff = 100ms;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Shared {
  RelayService& service;
  const Config& config;
  StoreWorker* store = nullptr;
  std::size_t open_connections = 0;
};

class OpenConnection {
 public:
  explicit OpenConnection(std::size_t& count) : m_count(count) { ++m_count; }
  ~OpenConnection() { --m_count; }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  std::size_t& m_count;
};

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const auto host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

std::string peer_text(const tcp::socket& socket) {
  std::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  return ec ? std::string("unknown peer") : endpoint_text(endpoint);
}

// Keys and ciphertexts never reach these lines: reasons are our own texts.
void log_refusal(std::string_view peer, std::string_view type, std::string_view reason) {
  std::cerr << "vorn-relay: refused " << type << " from " << peer << ": " << reason << std::endl;
}

void log_error(std::string_view what, std::string_view error) {
  std::cerr << "vorn-relay: " << what << ": " << error << std::endl;
}

// Runs storage work on the store thread and resumes the caller on its own
// once the work's group has been committed.
template <class Work, class Failure>
awaitable<std::invoke_result_t<Work&>> on_store(Shared& shared, Work work, Failure failure,
                                                bool read_only = false) {
  if (read_only)
    co_return co_await shared.store->submit_read(std::move(work), std::move(failure),
                                                 asio::use_awaitable);
  co_return co_await shared.store->submit(std::move(work), std::move(failure), asio::use_awaitable);
}

template <class T>
std::expected<T, std::string> failed(std::string error) {
  return std::unexpected(std::move(error));
}

struct IoResult {
  std::error_code error;
  std::size_t bytes = 0;
  bool timed_out = false;
};

awaitable<IoResult> read_some(tcp::socket& socket, asio::mutable_buffer buffer,
                              Clock::duration limit) {
  asio::steady_timer timer(socket.get_executor(), limit);
  auto result = co_await (socket.async_read_some(buffer, use_tuple) || timer.async_wait(use_tuple));
  if (result.index() == 1) co_return IoResult{.error = {}, .bytes = 0, .timed_out = true};
  auto [error, bytes] = std::get<0>(result);
  co_return IoResult{error, bytes};
}

awaitable<bool> write_all(tcp::socket& socket, std::string_view text) {
  asio::steady_timer timer(socket.get_executor(), k_write_limit);
  auto result = co_await (asio::async_write(socket, asio::buffer(text), use_tuple) ||
                          timer.async_wait(use_tuple));
  if (result.index() == 1) co_return false;
  co_return !std::get<0>(std::get<0>(result));
}

struct LineFailure {
  std::string reason;  // empty: nothing was asked, nothing to log
  bool answer = true;
};

awaitable<std::expected<std::string, LineFailure>> read_request_line(tcp::socket& socket) {
  std::string data;
  std::array<char, 8192> chunk;
  const auto deadline = Clock::now() + k_request_limit;
  for (;;) {
    const auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero())
      co_return std::unexpected(LineFailure{"Request not received in time"});
    const auto read = co_await read_some(socket, asio::buffer(chunk),
                                         std::min<Clock::duration>(k_read_limit, remaining));
    if (read.timed_out) co_return std::unexpected(LineFailure{"Request not received in time"});
    if (read.error == asio::error::eof) {
      if (data.empty()) co_return std::unexpected(LineFailure{"", false});
      co_return std::unexpected(LineFailure{"Request ended without a line feed"});
    }
    if (read.error)
      co_return std::unexpected(LineFailure{"Read error: " + read.error.message(), false});

    const auto scanned = data.size();
    data.append(chunk.data(), read.bytes);
    if (const auto end = data.find('\n', scanned); end != std::string::npos) {
      if (end > k_max_request_bytes) break;
      data.resize(end);
      co_return data;
    }
    if (data.size() > k_max_request_bytes) break;
  }
  co_return std::unexpected(LineFailure{"Request larger than 1 MiB"});
}

// Writes the answer and ends our side; the connection is ours to close.
awaitable<bool> send_answer(tcp::socket& socket, std::string answer) {
  answer.push_back('\n');
  if (!co_await write_all(socket, answer)) co_return false;
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_return true;
}

// The host never half-closes: it reads until our end of stream, then closes.
// Only that close, seen after our whole answer, proves the envelopes arrived.
awaitable<bool> poller_read_everything(tcp::socket& socket) {
  std::array<char, 512> sink;
  const auto deadline = Clock::now() + k_close_limit;
  for (;;) {
    const auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) co_return false;
    const auto read = co_await read_some(socket, asio::buffer(sink), remaining);
    if (read.timed_out) co_return false;
    if (read.error == asio::error::eof) co_return peer_received_everything(socket.native_handle());
    if (read.error) co_return false;
  }
}

awaitable<void> serve(tcp::socket socket, Shared& shared) {
  OpenConnection open(shared.open_connections);
  const auto peer = peer_text(socket);

  auto line = co_await read_request_line(socket);
  if (!line) {
    if (line.error().reason.empty()) co_return;
    log_refusal(peer, "request", line.error().reason);
    if (line.error().answer) co_await send_answer(socket, error_answer(line.error().reason));
    co_return;
  }

  auto request = read_request(*line, now_ms(), shared.config.limits.poll_window_ms);
  if (!request) {
    log_refusal(peer, request.error().kind, request.error().reason);
    co_await send_answer(socket, std::move(request.error().answer));
    co_return;
  }
  const auto type = request_type(*request);
  const bool read_only = std::holds_alternative<PollEnvelopes>(*request) ||
                         std::holds_alternative<BalanceQuery>(*request);
  auto reply = co_await on_store(
      shared, [&] { return shared.service.handle(*request, now_ms()); }, storage_failure,
      read_only);
  if (!reply.refusal.empty()) log_refusal(peer, type, reply.refusal);

  if (!co_await send_answer(socket, std::move(reply.answer)) || !reply.delivery) co_return;
  if (!co_await poller_read_everything(socket)) co_return;  // delivered again next time
  auto ack = co_await on_store(
      shared, [&] { return shared.service.acknowledge(*reply.delivery, now_ms()); },
      failed<AckResult>);
  if (!ack) log_error("cannot remove delivered envelopes", ack.error());
}

// Beyond the connection limit a client gets a short answer at once rather
// than a wait that would look like a dead relay.
awaitable<void> turn_away(tcp::socket socket) {
  log_refusal(peer_text(socket), "connection", "Relay busy");
  co_await send_answer(socket, error_answer("Relay busy, try again later"));
}

void report_crash(std::exception_ptr crash) {
  if (!crash) return;
  try {
    std::rethrow_exception(crash);
  } catch (const std::exception& error) {
    log_error("connection ended by an internal error", error.what());
  } catch (...) {
    log_error("connection ended by an internal error", "unknown");
  }
}

awaitable<void> accept_loop(tcp::acceptor& acceptor, Shared& shared) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(use_tuple);
    if (!acceptor.is_open() || error == asio::error::operation_aborted) co_return;
    if (error) {
      // Out of descriptors, for instance: wait for some to close rather than spin.
      log_error("accept failed", error.message());
      asio::steady_timer pause(executor, k_accept_backoff);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    if (shared.open_connections >= shared.config.max_connections)
      asio::co_spawn(executor, turn_away(std::move(socket)), report_crash);
    else
      asio::co_spawn(executor, serve(std::move(socket), shared), report_crash);
  }
}

awaitable<void> maintenance_loop(Shared& shared) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto done = co_await on_store(
        shared, [&] { return shared.service.maintain(now_ms()); }, failed<void>);
    if (!done) log_error("maintenance failed", done.error());
    timer.expires_after(k_maintenance_period);
    if (auto [error] = co_await timer.async_wait(use_tuple); error) co_return;
  }
}

std::expected<std::list<tcp::acceptor>, std::string> open_listeners(
    asio::io_context& io, const std::vector<std::string>& addresses) {
  std::list<tcp::acceptor> acceptors;
  tcp::resolver resolver(io);
  for (const auto& text : addresses) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
      return std::unexpected("Listen address must be HOST:PORT: " + text);
    auto host = text.substr(0, colon);
    const auto port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    std::error_code error;
    const auto results = resolver.resolve(
        host, port, tcp::resolver::passive | tcp::resolver::numeric_service, error);
    if (error)
      return std::unexpected("Cannot resolve listen address " + text + ": " + error.message());
    for (const auto& entry : results) {
      auto& acceptor = acceptors.emplace_back(io);
      const auto endpoint = entry.endpoint();
      if (acceptor.open(endpoint.protocol(), error); !error)
        if (acceptor.set_option(tcp::acceptor::reuse_address(true), error); !error)
          if (acceptor.bind(endpoint, error); !error)
            acceptor.listen(asio::socket_base::max_listen_connections, error);
      if (error)
        return std::unexpected("Cannot listen on " + endpoint_text(endpoint) + ": " +
                               error.message());
    }
  }
  return acceptors;
}

}  // namespace

std::expected<void, std::string> run_relay(const Config& config, RelayService& service) {
  // Declared first, destroyed last: connections torn down with the worker
  // or the context below still count themselves out of it.
  Shared shared{service, config};
  asio::io_context io(1);
  StoreWorker store(service.database());
  shared.store = &store;

  auto acceptors = open_listeners(io, config.listen);
  if (!acceptors) return std::unexpected(acceptors.error());

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const std::error_code& error, int) {
    if (error) return;
    std::cerr << "vorn-relay: shutting down" << std::endl;
    for (auto& acceptor : *acceptors) acceptor.close();
    io.stop();
  });

  for (auto& acceptor : *acceptors) {
    std::cout << "vorn-relay listening on " << endpoint_text(acceptor.local_endpoint()) << '\n';
    asio::co_spawn(io, accept_loop(acceptor, shared), report_crash);
  }
  std::cout << std::flush;
  asio::co_spawn(io, maintenance_loop(shared), report_crash);

  io.run();
  // A group already started is committed (or not) as a whole; what waited
  // behind it is dropped unanswered, and its clients retry.
  store.stop();
  return {};
}

}  // namespace vorn::relay_server
