// Push exchanges per second through send_tcp_request, beside a plain blocking
// socket client making the same exchanges with the same local relay.
// Usage: bench_relay_client [EXCHANGES]   (default 5000)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio.hpp>

#include "relay/records.hpp"
#include "relay/test_socket.hpp"
#include "relay/transport.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// The one answer the local relay gives to every request, whatever it asked: a single line ending
// in a newline.
constexpr std::string_view confirmation = "{\"type\":\"envelopeReceptionConfirmation\"}\n";

using vorn::UniqueFd;
using vorn::posix::loopback_address;

// Loops because write may take only part of the bytes; returns false on an error or a zero-byte
// write, leaving the rest unsent.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The least a relay does: read one request line, answer, close.
class LocalRelay {
 public:
  // The listener exists before the serving thread starts, so port() is usable as soon as the
  // constructor returns.
  LocalRelay() : m_listener(vorn::posix::listen_on_loopback(128)) {
    m_thread = std::thread([this] { serve(); });
  }
  ~LocalRelay() {
    // Setting the flag alone would not wake a blocked accept; shutting the listening socket down
    // makes accept fail, so serve sees m_stopping and the join returns.
    m_stopping = true;
    ::shutdown(m_listener.fd.get(), SHUT_RDWR);
    m_thread.join();
  }
  std::uint16_t port() const { return m_listener.port; }

 private:
  void serve() {
    char buffer[8192];
    while (!m_stopping) {
      const int client = ::accept(m_listener.fd.get(), nullptr, nullptr);
      // A failed accept, including the one the shutdown causes, loops back to check m_stopping.
      if (client < 0) continue;
      const UniqueFd connection(client);
      for (;;) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        // Reads until a chunk ends in a newline, end of file or an error; the request's content is
        // never looked at, and a newline inside a chunk does not stop the reading.
        if (n <= 0 || std::string_view(buffer, static_cast<std::size_t>(n)).ends_with('\n')) break;
      }
      // Answers even if reading failed; the connection closes when it leaves scope, and that close
      // is how the client knows the answer has ended.
      write_all(client, confirmation);
    }
  }

  vorn::posix::LoopbackListener m_listener;
  std::atomic<bool> m_stopping{false};
  std::thread m_thread;
};

// One fresh connection per exchange: connect, send, then read until the relay closes. An empty
// string stands for failure, which works because every answer the local relay gives is non-empty.
std::string blocking_exchange(std::uint16_t port, const std::string& request) {
  const UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
  if (socket.get() < 0) return {};
  const sockaddr_in address = loopback_address(port);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return {};
  if (!write_all(socket.get(), request)) return {};
  std::string answer;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(socket.get(), buffer, sizeof buffer);
    if (n < 0) return {};
    if (n == 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

double run_blocking(std::uint16_t port, const std::string& request, int exchanges) {
  const auto start = Clock::now();
  for (int i = 0; i < exchanges; ++i) {
    if (blocking_exchange(port, request).empty())
      throw std::runtime_error("blocking exchange failed");
  }
  // Exchanges per second of wall time: 5000 exchanges in 2.5 s give 2000.
  return exchanges / std::chrono::duration<double>(Clock::now() - start).count();
}

// Every exchange runs in turn inside one coroutine on this io_context, so the rate measures
// one-at-a-time exchanges, as the blocking client does.
double run_asio(std::uint16_t port, const std::string& request, int exchanges) {
  asio::io_context context;
  const auto start = Clock::now();
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < exchanges; ++i) {
          auto answer = co_await vorn::relay::send_tcp_request("127.0.0.1", port, request);
          if (!answer) throw std::runtime_error("exchange failed: " + answer.error());
        }
      },
      [](std::exception_ptr error) {
        // An exchange failure escapes context.run as the thrown exception and ends the program.
        if (error) std::rethrow_exception(error);
      });
  context.run();
  return exchanges / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, which the check below rejects.
  const int exchanges = argc > 1 ? std::atoi(argv[1]) : 5000;
  if (exchanges <= 0) {
    std::fprintf(stderr, "usage: bench_relay_client [EXCHANGES]\n");
    return 2;
  }
  using namespace vorn::relay;
  const PushRequest push{EnvelopeJson{
      std::string(43, 'T'), std::string(43, 'F'), std::string(200, 'C'), std::string(32, 'N'),
      1700000000000, "6f1c1d3e-2b1a-4c55-9a51-3d1b9a7f0c42", std::string(86, 'S')}};
  const std::string request = request_text(push) + "\n";

  LocalRelay relay;
  // An unmeasured 200-exchange run of each client, so first-use costs stay out of the timed runs.
  run_asio(relay.port(), request, 200);  // warm-up
  run_blocking(relay.port(), request, 200);
  const double asio_rate = run_asio(relay.port(), request, exchanges);
  const double blocking_rate = run_blocking(relay.port(), request, exchanges);

  std::printf("push exchanges: %d each, one at a time, loopback\n", exchanges);
  std::printf("send_tcp_request:       %10.0f exchanges/s\n", asio_rate);
  std::printf("blocking POSIX client:  %10.0f exchanges/s\n", blocking_rate);
  std::printf("ratio (asio/blocking):  %10.2f\n", asio_rate / blocking_rate);
  return 0;
}
