#pragma once
// The one listening connection of a relay process that shares its PostgreSQL database with others:
// it hears of every push committed by any of them, so that a poll waiting here for that recipient
// is answered at once. A lost connection is made again; what was announced meanwhile is missed,
// and the waits it should have ended end by their own time limit.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "server/base64url.hpp"

namespace vorn::relay_server {

class ArrivalListener {
 public:
  /// Called with the recipient of each committed push, on the listener's thread; it must be quick
  /// (post to the serving loop).
  using OnArrival = std::function<void(Bytes recipient)>;
  /// Called with a line for the log when the connection is lost or back.
  using OnEvent = std::function<void(std::string line)>;

  /// Starts listening with `conninfo`, trying again every `retry` while the server is unreachable.
  ArrivalListener(std::string conninfo, OnArrival on_arrival, OnEvent on_event,
                  std::chrono::milliseconds retry = std::chrono::seconds(1));
  /// Stops within about the wait slice (a tenth of a second) plus any connection attempt.
  ~ArrivalListener();
  ArrivalListener(const ArrivalListener&) = delete;
  ArrivalListener& operator=(const ArrivalListener&) = delete;

  /// True while the listening connection is up.
  [[nodiscard]] bool listening() const { return m_listening; }

 private:
  void loop();
  bool pause(std::chrono::milliseconds how_long);

  std::string m_conninfo;
  OnArrival m_on_arrival;
  OnEvent m_on_event;
  std::chrono::milliseconds m_retry;
  std::atomic<bool> m_listening = false;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stopping = false;
  std::thread m_thread;
};

/// The recipient named by an arrival's payload (hex); empty when it is malformed.
Bytes arrival_recipient(std::string_view payload);

}  // namespace vorn::relay_server
