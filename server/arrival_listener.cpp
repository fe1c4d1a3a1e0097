/*
 * Keeps one PostgreSQL LISTEN connection inside an asio event loop and hands each notification's
 * recipient to the arrival callback. start() spawns run(), which loops: connect() drives libpq's
 * non-blocking handshake on a duplicated socket under one time limit and sends LISTEN; hear()
 * waits for readability and drains notifications until an error. run() logs losses once and paces
 * reconnection. m_listening, read by listening() from any thread, turns true only in hear() and
 * false whenever hearing or the coroutine ends.
 */
#include "server/arrival_listener.hpp"

#include <unistd.h>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "common/asio_tokens.hpp"
#include "server/postgres_store.hpp"

namespace vorn::relay_server {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using vorn::no_throw;

// Only lowercase hex counts; an uppercase digit gives -1 and so makes the whole payload malformed.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The event loop watches a copy of libpq's socket: libpq closes its own, the loop its copy, and
// neither closes the other's (libpq may also replace its socket while connecting).
std::expected<asio::posix::stream_descriptor, std::string> watch(
    const asio::any_io_executor& executor, const pq::Connection& conn) {
  // The loop gets its own descriptor for the same socket, so destroying the stream_descriptor
  // closes only the copy; a missing socket and a failed dup both end in the error below.
  const int fd = conn.socket() >= 0 ? ::dup(conn.socket()) : -1;
  if (fd < 0) return std::unexpected(conn.error_text("no socket to watch"));
  return asio::posix::stream_descriptor(executor, fd);
}

}  // namespace

// 64 hex characters make exactly 32 bytes, two per byte; for example "0a" gives 0*16+10 = 10. A
// wrong length or any non-hex character yields an empty vector, which callers treat as no
// recipient.
Bytes arrival_recipient(std::string_view payload) {
  // Anyone who may connect to the database could send on the channel: only a key's worth of hex
  // is taken.
  if (payload.size() != 64) return {};
  Bytes out;
  for (std::size_t i = 0; i < payload.size(); i += 2) {
    const int high = hex_digit(payload[i]);
    const int low = hex_digit(payload[i + 1]);
    if (high < 0 || low < 0) return {};
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

ArrivalListener::ArrivalListener(std::string conninfo, OnArrival on_arrival, OnEvent on_event,
                                 std::chrono::milliseconds retry,
                                 std::chrono::milliseconds connect_limit)
    : m_conninfo(std::move(conninfo)),
      m_on_arrival(std::move(on_arrival)),
      m_on_event(std::move(on_event)),
      m_retry(retry),
      m_connect_limit(connect_limit) {}

void ArrivalListener::start(const asio::any_io_executor& executor) {
  // The handler runs when run() finishes, normally or by an exception, so listening() turns false
  // either way; only an exception is logged, because run() logs its own losses.
  asio::co_spawn(executor, run(), [this](const std::exception_ptr& crash) {
    m_listening = false;
    if (crash) m_on_event("vorn-relay: stopped listening for arrivals after an internal error");
  });
}

asio::awaitable<void> ArrivalListener::run() {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // Set once a loss is logged, so a server that stays unreachable gives one line rather than one
  // per retry, and the next success logs that listening is back.
  bool reported_loss = false;
  for (;;) {
    auto conn = co_await connect();
    if (!conn) {
      if (!reported_loss)
        m_on_event("vorn-relay: cannot listen for arrivals: " + conn.error() + "; trying again");
      reported_loss = true;
    } else {
      if (reported_loss) m_on_event("vorn-relay: listening for arrivals again");
      reported_loss = false;
      const auto since = Clock::now();
      const auto lost = co_await hear(*conn);
      m_listening = false;
      m_on_event("vorn-relay: lost the arrivals connection: " + lost);
      reported_loss = true;
      // A connection that lasted is made again at once; one lost as soon as made waits its turn.
      if (Clock::now() - since >= m_retry) continue;
    }
    pause.expires_after(m_retry);
    // A failed wait, such as the timer being cancelled when the loop shuts down, ends the
    // coroutine instead of retrying.
    if (auto [error] = co_await pause.async_wait(no_throw); error) co_return;
  }
}

asio::awaitable<std::expected<pq::Connection, std::string>> ArrivalListener::connect() {
  const auto executor = co_await asio::this_coro::executor;
  auto conn = pq::Connection::start(
      m_conninfo, {.name = "Relay database", .application_name = "vorn-relay listener"});
  if (!conn) co_return std::unexpected(conn.error());
  // Started once and never reset, so m_connect_limit bounds all handshake steps together, not each
  // wait.
  asio::steady_timer limit(executor, m_connect_limit);
  // The first step waits for the socket to be writable; each advance() then says whether libpq
  // next needs to read or write, until ready or failed.
  for (auto progress = pq::Progress::writing; progress != pq::Progress::ready;
       progress = conn->advance()) {
    if (progress == pq::Progress::failed) co_return std::unexpected(conn->failure());
    auto socket = watch(executor, *conn);
    if (!socket) co_return std::unexpected(socket.error());
    const auto wanted = progress == pq::Progress::reading
                            ? asio::posix::descriptor_base::wait_read
                            : asio::posix::descriptor_base::wait_write;
    // Races the socket wait against the limit; index 1 means the timer finished first.
    auto waited = co_await (socket->async_wait(wanted, no_throw) || limit.async_wait(no_throw));
    if (waited.index() == 1)
      co_return std::unexpected(
          conn->error_text("no answer within " + std::to_string(m_connect_limit.count()) + " ms"));
  }
  // Only the command is sent here; its answer is read in hear(), which is where listening() can
  // turn true.
  if (auto r = conn->send_listen(arrival_channel); !r) co_return std::unexpected(r.error());
  co_return std::move(*conn);
}

// Reads notifications until the connection fails; answers why.
asio::awaitable<std::string> ArrivalListener::hear(pq::Connection& conn) {
  auto socket = watch(co_await asio::this_coro::executor, conn);
  if (!socket) co_return socket.error();
  for (;;) {
    auto [error] = co_await socket->async_wait(asio::posix::descriptor_base::wait_read, no_throw);
    if (error) co_return conn.error_text(error.message());
    auto heard = conn.take_notifications();
    if (!heard) co_return heard.error();
    m_listening = !conn.busy();  // the LISTEN's own answer is in
    for (const auto& notification : *heard)
      if (auto recipient = arrival_recipient(notification.payload); !recipient.empty())
        m_on_arrival(std::move(recipient));
  }
}

}  // namespace vorn::relay_server
