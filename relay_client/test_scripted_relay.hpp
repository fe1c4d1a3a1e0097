#pragma once
// Test-only: a scripted relay on loopback, and a way to run a task to its end.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>

namespace vorn::relay_client::testing {

// One thing the relay does after reading a request line; the connection is
// closed once the script ends.
struct Step {
  enum class Kind { send, pause, reset, hold, drip };
  Kind kind = Kind::send;
  std::string bytes;
  std::chrono::milliseconds wait{0};
};

Step send(std::string bytes);
Step pause(std::chrono::milliseconds wait);
Step reset();  // abortive close
Step hold();   // keeps the connection open until the client closes it
Step drip(std::string bytes, std::chrono::milliseconds every);  // sends bytes again and again

// Listens on 127.0.0.1 and plays the same script on every connection.
class ScriptedRelay {
 public:
  explicit ScriptedRelay(std::vector<Step> script);
  ~ScriptedRelay();
  ScriptedRelay(const ScriptedRelay&) = delete;
  ScriptedRelay& operator=(const ScriptedRelay&) = delete;

  std::uint16_t port() const;
  // The request lines received so far, line feed included.
  std::vector<std::string> requests() const;
  // How many held connections the client has closed.
  std::size_t closed_by_client() const;

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// Runs task on a fresh single-threaded context and returns its value.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context context;
  auto future = asio::co_spawn(context, std::move(task), asio::use_future);
  context.run();
  return future.get();
}

}  // namespace vorn::relay_client::testing
