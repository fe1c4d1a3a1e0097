/*
 * Runs a TCP server on a free loopback port on its own thread, for tests. For each connection, it
 * reads one request line, records it, and then plays the shared script of steps. `State` is owned
 * through a unique pointer and shared with the server thread. Its mutex guards only `requests` and
 * `closed_by_client`, which tests read from their own thread. The destructor stops the context and
 * joins the thread before `State` is destroyed.
 */
#include "relay_client/test_scripted_relay.hpp"

#include <array>
#include <mutex>
#include <thread>

#include "common/asio_tokens.hpp"

namespace vorn::relay_client::testing {
namespace {

using asio::ip::tcp;
using vorn::no_throw;

}  // namespace

// These helpers set only the fields their kind reads. `drip` reuses `wait` as its interval.
Step send(std::string bytes) {
  return Step{Step::Kind::send, std::move(bytes), {}};
}
Step pause(std::chrono::milliseconds wait) {
  return Step{Step::Kind::pause, {}, wait};
}
Step reset() {
  return Step{Step::Kind::reset, {}, {}};
}
Step hold() {
  return Step{Step::Kind::hold, {}, {}};
}
Step drip(std::string bytes, std::chrono::milliseconds every) {
  return Step{Step::Kind::drip, std::move(bytes), every};
}

// Members initialise in declaration order, so the acceptor is built after `context` and `port`
// after the acceptor. Binding to port 0 lets the system choose a free port.
struct ScriptedRelay::State {
  explicit State(std::vector<Step> steps) : script(std::move(steps)) {}

  asio::io_context context;
  tcp::acceptor acceptor{context, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::uint16_t port = acceptor.local_endpoint().port();
  std::vector<Step> script;
  mutable std::mutex mutex;
  std::vector<std::string> requests;
  std::size_t closed_by_client = 0;
  std::thread thread;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // An accept error ends the loop. Each connection runs as its own detached coroutine, so
      // several can overlap.
      auto [error, socket] = co_await acceptor.async_accept(no_throw);
      if (error) co_return;
      asio::co_spawn(context, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    std::string request;
    auto [read_error, length] =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(request), '\n', no_throw);
    if (read_error) co_return;
    // `async_read_until` may read past the line feed; cutting to `length` keeps the first line,
    // with its line feed.
    request.resize(length);
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }
    asio::steady_timer timer(context);
    for (const Step& step : script) {
      switch (step.kind) {
        case Step::Kind::send: {
          auto [error, n] = co_await asio::async_write(socket, asio::buffer(step.bytes), no_throw);
          if (error) co_return;
          break;
        }
        case Step::Kind::pause: {
          timer.expires_after(step.wait);
          co_await timer.async_wait(no_throw);
          break;
        }
        case Step::Kind::reset: {
          asio::error_code ignored;
          // A zero linger makes `close` reset the connection instead of ending it normally.
          socket.set_option(tcp::socket::linger(true, 0), ignored);
          socket.close(ignored);
          co_return;
        }
        case Step::Kind::hold: {
          // Waits for the client to give up and close its side.
          std::array<char, 256> sink;
          for (;;) {
            // Reads are discarded until an error, such as end of stream when the client closes.
            // Only then is the close counted.
            auto [error, n] = co_await socket.async_read_some(asio::buffer(sink), no_throw);
            if (error) break;
          }
          std::lock_guard lock(mutex);
          ++closed_by_client;
          co_return;
        }
        case Step::Kind::drip: {
          // The loop ends only when a write fails, so steps after a drip never run.
          for (;;) {
            auto [error, n] =
                co_await asio::async_write(socket, asio::buffer(step.bytes), no_throw);
            if (error) co_return;
            timer.expires_after(step.wait);
            co_await timer.async_wait(no_throw);
          }
        }
      }
    }
    // Shutting down gives the client end of stream, which ends its read of the answer.
    asio::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

ScriptedRelay::ScriptedRelay(std::vector<Step> script)
    : m_state(std::make_unique<State>(std::move(script))) {
  asio::co_spawn(m_state->context, m_state->accept_loop(), asio::detached);
  // A raw pointer is enough: the destructor joins this thread before `m_state` is released.
  m_state->thread = std::thread([state = m_state.get()] { state->context.run(); });
}

ScriptedRelay::~ScriptedRelay() {
  // `stop` makes `run` return even while connections are still paused or held.
  m_state->context.stop();
  m_state->thread.join();
}

std::uint16_t ScriptedRelay::port() const {
  return m_state->port;
}

// Returns a copy taken under the lock, because the server thread may still be appending.
std::vector<std::string> ScriptedRelay::requests() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->requests;
}

}  // namespace vorn::relay_client::testing

namespace vorn::relay_client::testing {

std::size_t ScriptedRelay::closed_by_client() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->closed_by_client;
}

}  // namespace vorn::relay_client::testing
