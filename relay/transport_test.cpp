/*
 * Tests send_tcp_request against a ScriptedRelay on loopback. Each parametrized case gives a
 * script of sends, pauses, holds, resets or drips, a set of limits and the exact answer or error
 * text expected, and also checks that the relay received the request byte for byte. The remaining
 * tests cover the client closing after a read timeout, a refused port, a host name that resolves
 * to several addresses, a connect phase that never completes, and the default limits.
 */
#include "relay/transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "relay/test_relay.hpp"
#include "relay/test_socket.hpp"

namespace vorn::relay {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedRelay;
using Result = std::expected<std::string, std::string>;

// What each invalid or unfinished byte sequence in an answer is expected to become, as the UTF-8
// cases below show.
const std::string r = "\xEF\xBF\xBD";
constexpr std::string_view request = "{\"type\":\"pollEnvelopes\",\"data\":{}}\n";

// Short limits keep the timing cases quick; the defaults are the constants.
TransportLimits quick(std::chrono::milliseconds read = 300ms) {
  // read is the longest silence allowed while the answer arrives. The pause cases show this: a 200
  // ms pause passes under 1500 ms, and a 1500 ms pause fails under 200 ms.
  TransportLimits limits;
  limits.connect = 2s;
  limits.read = read;
  return limits;
}

std::string shown(const Result& result) {
  // Both outcomes become one string with their kind in front, so a mismatch prints readably
  // whichever side it is on.
  return result ? "answer " + *result : "error " + result.error();
}

Result exchange(std::uint16_t port, TransportLimits limits = quick(),
                std::string host = "127.0.0.1") {
  return testing::run(send_tcp_request(std::move(host), port, std::string(request), limits));
}

std::string long_answer() {
  // More than 20000 bytes with a non-ASCII character on every line. That is above the 10000-byte
  // cap, and by its case's name it is longer than one read.
  std::string text;
  for (int i = 0; text.size() < 20'000; ++i) text += "line " + std::to_string(i) + " é\n";
  return "{" + text + "}";
}

struct RelayCase {
  const char* name;
  std::vector<testing::Step> script;
  TransportLimits limits;
  Result expected;
};

// Lets gtest show a case by its name instead of its bytes.
void PrintTo(const RelayCase& c, std::ostream* os) {
  *os << c.name;
}

class RelayBehaviour : public ::testing::TestWithParam<RelayCase> {};

TEST_P(RelayBehaviour, YieldsTheAnswerOrItsErrorText) {
  const RelayCase& c = GetParam();
  ScriptedRelay relay(c.script);
  EXPECT_EQ(shown(exchange(relay.port(), c.limits)), shown(c.expected));
  // The request went out as given, line feed included and nothing more.
  EXPECT_EQ(relay.requests(), std::vector<std::string>{std::string(request)});
}

TransportLimits capped_size() {
  // The two size cases show that exactly 10000 bytes is accepted and any more is refused.
  TransportLimits limits = quick();
  limits.max_answer_bytes = 10'000;
  return limits;
}

TransportLimits capped_time() {
  // read is raised to 1 s so that drips every 20 ms never trip it, which leaves answer, the limit
  // on the whole exchange, to end it after 300 ms.
  TransportLimits limits = quick(1s);
  limits.answer = 300ms;
  return limits;
}

// The expected answers show what the transport does: white space around the answer is dropped, an
// answer that is empty after that is an error, characters split across reads are joined, and
// broken or unfinished ones become r.
INSTANTIATE_TEST_SUITE_P(
    Script, RelayBehaviour,
    ::testing::Values(
        RelayCase{"answers_and_closes",
                  {testing::send("  {\"type\":\"x\"}\n")},
                  quick(),
                  "{\"type\":\"x\"}"},
        RelayCase{"closes_at_once", {}, quick(), std::unexpected("Empty response")},
        RelayCase{"only_line_feeds",
                  {testing::send("\n\n\n")},
                  quick(),
                  std::unexpected("Empty response")},
        RelayCase{"unicode_white_space_only",
                  {testing::send("\xC2\xA0\t\xE3\x80\x80")},
                  quick(),
                  std::unexpected("Empty response")},
        RelayCase{"never_closes",
                  {testing::send("{\"type\":"), testing::hold()},
                  quick(),
                  std::unexpected("Response timeout")},
        RelayCase{"pause_within_read_limit",
                  {testing::send("{\"a\":"), testing::pause(200ms), testing::send("1}")},
                  quick(1500ms),
                  "{\"a\":1}"},
        RelayCase{"pause_beyond_read_limit",
                  {testing::send("{\"a\":"), testing::pause(1500ms), testing::send("1}")},
                  quick(200ms),
                  std::unexpected("Response timeout")},
        RelayCase{"longer_than_one_read", {testing::send(long_answer())}, quick(), long_answer()},
        RelayCase{"invalid_utf8",
                  {testing::send("a\xFF"
                                 "b\xC0")},
                  quick(),
                  "a" + r + "b" + r},
        RelayCase{"character_split_across_reads",
                  {testing::send("x\xE2\x82"), testing::pause(250ms), testing::send("\xAC")},
                  quick(1500ms),
                  "x\xE2\x82\xAC"},
        RelayCase{"four_byte_character_in_three_reads",
                  {testing::send("\xF0\x9F"), testing::pause(100ms), testing::send("\x98"),
                   testing::pause(100ms), testing::send("\x80y")},
                  quick(1500ms),
                  "\xF0\x9F\x98\x80y"},
        RelayCase{
            "unfinished_character_at_close", {testing::send("ok\xE2\x82")}, quick(), "ok" + r},
        RelayCase{"broken_character_across_reads",
                  {testing::send("x\xE2"), testing::pause(100ms), testing::send("y")},
                  quick(1500ms),
                  "x" + r + "y"},
        RelayCase{"resets",
                  {testing::send("{\"partial\""), testing::pause(50ms), testing::reset()},
                  quick(),
                  std::unexpected("Read error: Connection reset by peer")},
        RelayCase{"exceeds_size_cap",
                  {testing::send(long_answer())},
                  capped_size(),
                  std::unexpected("Response too large: more than 10000 bytes")},
        RelayCase{"exactly_at_size_cap",
                  {testing::send(std::string(10'000, 'x'))},
                  capped_size(),
                  std::string(10'000, 'x')},
        RelayCase{"never_stops_sending",
                  {testing::drip("x", 20ms)},
                  capped_time(),
                  std::unexpected("Response too slow: no end after 300 ms")}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(Transport, ClosesTheConnectionWhenTheReadLimitEndsTheExchange) {
  ScriptedRelay relay({testing::send("{"), testing::hold()});
  ASSERT_EQ(shown(exchange(relay.port())), "error Response timeout");
  // The relay sees the close on its own thread, so wait up to 200 times 10 ms for it before
  // counting.
  for (int i = 0; i < 200 && relay.closed_by_client() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(relay.closed_by_client(), 1u);
}

// A port that nothing listens on: bound for a moment, then released.
std::uint16_t closed_port() {
  asio::io_context context;
  // The acceptor takes a port the system chose and releases it when it is destroyed on return.
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

TEST(Transport, RefusedPortFailsAtOnce) {
  EXPECT_EQ(shown(exchange(closed_port())), "error Failed to connect: Connection refused");
}

TEST(Transport, HostNameIsResolvedAndEachAddressTried) {
  // "localhost" may resolve to ::1 first, where nothing listens: the next address is tried.
  ScriptedRelay relay({testing::send("ok")});
  EXPECT_EQ(shown(exchange(relay.port(), quick(), "localhost")), "answer ok");
}

// A loopback listener that never accepts, its queue filled so that a further
// handshake gets no answer: connecting to it waits until the time limit.
class FullListener {
 public:
  // Backlog 0, then up to 16 non-blocking connects, each given 300 ms. The first connect that does
  // not complete marks the queue full, and the clients are kept open so it stays full.
  FullListener() : m_listener(vorn::posix::listen_on_loopback(0)) {
    const sockaddr_in address = vorn::posix::loopback_address(m_listener.port);
    for (int i = 0; i < 16; ++i) {
      vorn::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
      ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
      pollfd waiting{client.get(), POLLOUT, 0};
      const bool connected = ::poll(&waiting, 1, 300) == 1;
      m_clients.push_back(std::move(client));
      if (!connected) {
        m_full = true;
        break;
      }
    }
  }
  std::uint16_t port() const { return m_listener.port; }
  bool full() const { return m_full; }

 private:
  vorn::posix::LoopbackListener m_listener;
  std::vector<vorn::UniqueFd> m_clients;
  bool m_full = false;
};

TEST(Transport, ConnectionPhaseEndsAtItsTimeLimit) {
  FullListener listener;
  // Without a full queue the connect would succeed, and the case would not reach the connect
  // limit.
  ASSERT_TRUE(listener.full());
  TransportLimits limits = quick();
  limits.connect = 300ms;
  EXPECT_EQ(shown(exchange(listener.port(), limits)), "error Connection timeout");
}

TEST(Transport, DefaultLimitsAreTheConstants) {
  const TransportLimits limits;
  EXPECT_EQ(limits.connect, 5s);
  EXPECT_EQ(limits.read, 10s);
  EXPECT_EQ(limits.answer, 60s);
  EXPECT_EQ(limits.max_answer_bytes, 16u * 1024 * 1024);
}

}  // namespace
}  // namespace vorn::relay
