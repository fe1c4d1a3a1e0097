#include "bench/relay_load/held_polls.hpp"

#include <algorithm>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "bench/relay_load/requests.hpp"
#include "common/asio_tokens.hpp"

namespace vorn::bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr std::chrono::milliseconds full_wait{25000};
constexpr std::chrono::milliseconds first_backoff{1000};
constexpr std::chrono::milliseconds max_backoff{30000};
// Beyond its wait, how long an answer may take before the client gives up on it.
constexpr std::chrono::seconds answer_grace{15};
// An answer this close to the end of the wait came because the wait ended.
constexpr std::chrono::milliseconds wait_end_margin{250};

}  // namespace

HeldPolls::HeldPolls(std::uint16_t port, std::size_t clients)
    : m_port(port), m_clients(clients), m_origin("127.0.0.1:" + std::to_string(port)) {
  for (std::size_t c = 0; c < clients; ++c) {
    const auto first_wait = std::chrono::milliseconds(5000 + randombytes_uniform(20001));
    asio::co_spawn(m_io, client(first_wait), asio::detached);
  }
  m_thread = std::thread([this] { m_io.run(); });
}

HeldPolls::~HeldPolls() {
  m_io.stop();
  m_thread.join();
  // The io_context, destroyed next, destroys the suspended clients and closes their sockets.
}

bool HeldPolls::wait_all_held(std::chrono::seconds limit) const {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (m_holding == m_clients) {
      const auto answered = m_answered_at_end + m_answered_early + m_failed;
      std::this_thread::sleep_for(1s);
      if (m_holding == m_clients && answered == m_answered_at_end + m_answered_early + m_failed)
        return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

HeldCounts HeldPolls::counts() const {
  return {m_sent, m_answered_at_end, m_answered_early, m_failed};
}

asio::awaitable<void> HeldPolls::client(std::chrono::milliseconds first_wait) {
  const auto executor = co_await asio::this_coro::executor;
  const Identity self;
  const auto device = random_b64u(16);
  const asio::ip::tcp::endpoint relay(asio::ip::address_v4::loopback(), m_port);
  asio::steady_timer timer(executor);
  auto wait = first_wait;
  auto backoff = first_backoff;
  for (;;) {
    asio::ip::tcp::socket socket(executor);
    bool answered = false;
    auto [connect_error] = co_await socket.async_connect(relay, no_throw);
    const auto request =
        poll_v2_request(self, device, m_origin, static_cast<std::uint64_t>(wait.count()), {});
    if (!connect_error) {
      auto [write_error, written] =
          co_await asio::async_write(socket, asio::buffer(request), no_throw);
      if (!write_error) {
        ++m_sent;
        ++m_holding;
        const auto began = Clock::now();
        std::string answer;
        timer.expires_after(wait + answer_grace);
        const auto read =
            co_await (asio::async_read(socket, asio::dynamic_buffer(answer), no_throw) ||
                      timer.async_wait(no_throw));
        --m_holding;
        // The relay answers with one line and closes: the whole answer ends in end of file.
        if (read.index() == 0 && std::get<0>(std::get<0>(read)) == asio::error::eof &&
            answer.find("\"pollEnvelopesV2Response\"") != std::string::npos) {
          answered = true;
          ++(Clock::now() - began >= wait - wait_end_margin ? m_answered_at_end : m_answered_early);
        }
      }
    }
    if (answered) {
      wait = full_wait;
      backoff = first_backoff;
      continue;  // polls again at once, as the host does
    }
    ++m_failed;
    timer.expires_after(backoff);
    co_await timer.async_wait(no_throw);
    backoff = std::min(backoff * 2, max_backoff);
  }
}

}  // namespace vorn::bench
