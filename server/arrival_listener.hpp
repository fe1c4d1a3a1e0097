#pragma once
// The one listening connection of a relay process that shares its PostgreSQL database with others:
// it hears of every push committed by any of them, so that a poll waiting here for that recipient
// is answered at once. It is read in the process's event loop, and connects without blocking it.
// A lost connection is made again; what was announced meanwhile is missed, and the waits it should
// have ended end by their own time limit.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "pq/connection.hpp"
#include "server/base64url.hpp"

namespace vorn::relay_server {

class ArrivalListener {
 public:
  /// Called with the recipient of each committed push, in the event loop.
  using OnArrival = std::function<void(Bytes recipient)>;
  /// Called with a line for the log when the connection is lost or back.
  using OnEvent = std::function<void(std::string line)>;

  /// Listens with `conninfo` once started, trying again every `retry` while the server is
  /// unreachable; a connection attempt is given up after `connect_limit`.
  ArrivalListener(std::string conninfo, OnArrival on_arrival, OnEvent on_event,
                  std::chrono::milliseconds retry = std::chrono::seconds(1),
                  std::chrono::milliseconds connect_limit = std::chrono::seconds(5));
  ArrivalListener(const ArrivalListener&) = delete;
  ArrivalListener& operator=(const ArrivalListener&) = delete;

  /// Starts listening in the event loop of `executor`. The listener must outlive the loop's
  /// running (it stops when the loop does).
  void start(const asio::any_io_executor& executor);

  /// True while the listening connection is up and subscribed.
  [[nodiscard]] bool listening() const { return m_listening; }

 private:
  asio::awaitable<void> run();
  asio::awaitable<std::expected<pq::Connection, std::string>> connect();
  asio::awaitable<std::string> hear(pq::Connection& conn);

  std::string m_conninfo;
  OnArrival m_on_arrival;
  OnEvent m_on_event;
  std::chrono::milliseconds m_retry;
  std::chrono::milliseconds m_connect_limit;
  std::atomic<bool> m_listening = false;
};

/// The recipient named by an arrival's payload (hex); empty when it is malformed.
Bytes arrival_recipient(std::string_view payload);

}  // namespace vorn::relay_server
