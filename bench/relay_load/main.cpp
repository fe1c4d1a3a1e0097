// Load on vorn-relay: concurrent clients each push an envelope and then poll
// it back, every request over a fresh connection, for a fixed time: first with
// version-1 polls, then with version-2 polls whose acknowledgement rides on the
// client's next poll (each row counts requests per delivered envelope). The same
// clients then run against a minimal accept-read-write-close server in this
// process, and the figures are printed side by side with their ratio.
//
// Usage: bench_relay_load [--relay PATH] [--clients N] [--seconds S] [--held N] [--parse]
//                         [--db postgresql://… [--processes N] [--wake ROUNDS]]
// --held N then starts N idle clients that each keep a version-2 poll waiting at the (first)
// relay, runs the version-1 clients again beside them and once more after them, and prints the
// relay's memory per held poll (its VmRSS before the held polls and with all of them held).
// With --db the relay keeps its store in that PostgreSQL database (emptied of envelopes first by
// the caller), run as N processes that share it; otherwise in a fresh SQLite file.
// --wake instead times, ROUNDS times, how long after a push to one process is confirmed a
// version-2 poll held at another process is answered with it.
// --parse instead times 1 MiB lines that are costly to parse against a plain
// 1 MiB string line, as a ratio.
// The relay defaults to $VORN_RELAY_BIN, else vorn-relay beside this program.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "bench/relay_load/held_polls.hpp"
#include "bench/relay_load/requests.hpp"
#include "common/asio_tokens.hpp"
#include "relay_client/test_socket.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The longest a relay holds a version-2 poll, and what the messenger's host asks for.
constexpr std::uint64_t longest_wait_ms = 25000;

// The relay's settings for this load, all on its command line. Every client connects from the
// loopback's one network, so its per-network limits are raised to the global ones: connections,
// held polls (the 1,000 idle clients and their renewals, with room to spare; the relay allows at
// most 3/4 of the connection limits), and the push rate (off).
const std::vector<std::string> relay_settings = {
    "--max-connections", "4096", "--max-connections-per-peer", "4096",
    "--max-held-polls",  "2048", "--max-held-polls-per-peer",  "2048",
    "--push-rate-kib",   "0"};

// ---- the client side: plain blocking sockets, as independent of the relay's code as can be

using vorn::UniqueFd;
using namespace vorn::bench;

// One request as the messenger's host makes it: connect, write, read until the server closes.
bool exchange(std::uint16_t port, const std::string& request, std::string& answer) {
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (fd.get() < 0) return false;
  sockaddr_in address = vorn::posix::loopback_address(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  for (std::size_t sent = 0; sent < request.size();) {
    const auto n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  answer.clear();
  std::array<char, 8192> chunk;
  for (;;) {
    const auto n = ::recv(fd.get(), chunk.data(), chunk.size(), 0);
    if (n < 0) return false;
    if (n == 0) return true;
    answer.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

double percentile(std::vector<double> values, int percent) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         values.size() * static_cast<std::size_t>(percent) / 100)];
}

// A poll held at `held_port` and a push for its recipient to `push_port`, `rounds` times: the time
// from the push's confirmation, and from its sending, to the held poll's answer.
int run_wake(std::uint16_t push_port, std::uint16_t held_port, int rounds) {
  std::vector<double> after_confirmation;
  std::vector<double> after_sending;
  int failures = 0;
  for (int round = 0; round < rounds; ++round) {
    const Identity bob;
    std::string held_answer;
    Clock::time_point answered;
    bool held_ok = false;
    std::thread holder([&] {
      held_ok = exchange(held_port,
                         poll_v2_request(bob, random_b64u(16),
                                         "127.0.0.1:" + std::to_string(held_port), 20000, {}),
                         held_answer);
      answered = Clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the poll is held by now
    std::string answer;
    const auto sent = Clock::now();
    const bool pushed = exchange(push_port, push_request(bob, 0), answer) &&
                        answer.find("envelopeReceptionConfirmation") != std::string::npos;
    const auto confirmed = Clock::now();
    holder.join();
    if (!pushed || !held_ok || held_answer.find("bench-0") == std::string::npos) {
      ++failures;
      continue;
    }
    after_confirmation.push_back(
        std::chrono::duration<double, std::milli>(answered - confirmed).count());
    after_sending.push_back(std::chrono::duration<double, std::milli>(answered - sent).count());
  }
  std::printf("wake: a push to one process, a version-2 poll held at another, %d rounds\n", rounds);
  std::printf("%-36s %9s %9s %9s\n", "held poll answered", "p50 ms", "p90 ms", "max ms");
  for (const auto& [name, values] :
       {std::pair{"after the push's confirmation", &after_confirmation},
        std::pair{"after the push was sent", &after_sending}})
    std::printf("%-36s %9.2f %9.2f %9.2f\n", name, percentile(*values, 50), percentile(*values, 90),
                percentile(*values, 100));
  std::printf("failures: %d\n", failures);
  return failures == 0 ? 0 : 1;
}

struct Figures {
  double per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  std::size_t failures = 0;
  std::size_t requests = 0;   // every request sent, the pushes included
  std::size_t delivered = 0;  // envelopes handed over for good: read (v1) or acknowledged (v2)
};

enum class Polls {
  version_1,  // removes what it hands out once the answer was read whole
  version_2,  // removes nothing; the next poll acknowledges what this one handed out
};

// One client's push-then-poll exchanges until `end`, adding what it sent and had delivered to
// the shared counts.
void exchanges(std::uint16_t push_port, std::uint16_t poll_port, Polls polls, Clock::time_point end,
               std::vector<double>& latencies, std::atomic<std::size_t>& failures,
               std::atomic<std::size_t>& requests, std::atomic<std::size_t>& delivered) {
  const Identity self;
  const auto device = random_b64u(16);
  const auto origin = "127.0.0.1:" + std::to_string(poll_port);
  std::vector<Acknowledgement> kept;  // to acknowledge on the next version-2 poll
  std::string answer;
  auto poll = [&](std::uint64_t wait_ms) {
    ++requests;
    if (polls == Polls::version_1) {
      if (!exchange(poll_port, poll_request(self), answer) ||
          answer.find("\"pollEnvelopesResponse\"") == std::string::npos)
        return false;
      delivered += message_ids(answer).size();
      return true;
    }
    if (!exchange(poll_port, poll_v2_request(self, device, origin, wait_ms, kept), answer) ||
        answer.find("\"pollEnvelopesV2Response\"") == std::string::npos)
      return false;  // not applied: acknowledged again next time
    delivered += kept.size();
    kept.clear();
    for (auto& id : message_ids(answer)) kept.emplace_back(self.address, std::move(id));
    return true;
  };
  for (std::uint64_t i = 0; Clock::now() < end; ++i) {
    const auto began = Clock::now();
    ++requests;
    const bool pushed = exchange(push_port, push_request(self, i), answer) &&
                        answer.find("envelopeReceptionConfirmation") != std::string::npos;
    // The envelope waits already, so even a poll that may wait is answered at once.
    if (!pushed || !poll(longest_wait_ms)) {
      ++failures;
      continue;
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
  }
  // What the last poll handed out is acknowledged on a poll of its own, which waits for nothing.
  if (!kept.empty() && !poll(0)) ++failures;
}

// With several ports (one relay process each), a client pushes to one and polls from the next, so
// every envelope crosses from one process to another.
Figures run_load(const std::vector<std::uint16_t>& ports, int clients, std::chrono::seconds length,
                 Polls polls = Polls::version_1) {
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::atomic<std::size_t> failures = 0;
  std::atomic<std::size_t> requests = 0;
  std::atomic<std::size_t> delivered = 0;
  const auto start = Clock::now();
  const auto end = start + length;
  std::vector<std::jthread> threads;
  for (std::size_t c = 0; c < static_cast<std::size_t>(clients); ++c)
    threads.emplace_back([&, c] {
      exchanges(ports[c % ports.size()], ports[(c + 1) % ports.size()], polls, end, latencies[c],
                failures, requests, delivered);
    });
  threads.clear();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.failures = failures;
  f.requests = requests;
  f.delivered = delivered;
  if (all.empty()) return f;
  f.per_second = static_cast<double>(all.size()) / elapsed;
  f.p50_ms = all[all.size() / 2];
  f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

// ---- the baseline: accept, read one line, write a fixed answer, close

asio::awaitable<void> minimal_session(asio::ip::tcp::socket socket) {
  std::string request;
  auto [error, n] =
      co_await asio::async_read_until(socket, asio::dynamic_buffer(request), '\n', vorn::no_throw);
  if (error) co_return;
  const std::string answer = request.find("pollEnvelopes") != std::string::npos
                                 ? "{\"type\":\"pollEnvelopesResponse\",\"data\":[]}\n"
                                 : "{\"type\":\"envelopeReceptionConfirmation\",\"data\":null}\n";
  co_await asio::async_write(socket, asio::buffer(answer), vorn::no_throw);
  std::error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<void> minimal_accept(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(vorn::no_throw);
    if (error) co_return;
    asio::co_spawn(acceptor.get_executor(), minimal_session(std::move(socket)), asio::detached);
  }
}

// ---- the relay as a child process on a fresh database

class RelayProcess {
 public:
  /// Starts `binary` on the store `db` (a file path or a PostgreSQL URI).
  RelayProcess(const std::string& binary, const std::string& db) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {binary, "--db", db, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), relay_settings.begin(), relay_settings.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&m_pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    const UniqueFd reader(out[0]);
    if (rc != 0) throw std::runtime_error("cannot start " + binary);
    std::string text;
    char c;
    while (text.find('\n') == std::string::npos && ::read(reader.get(), &c, 1) == 1)
      text.push_back(c);
    const auto colon = text.rfind(':');
    if (text.find("listening on") == std::string::npos || colon == std::string::npos)
      throw std::runtime_error("vorn-relay did not start");
    m_port = static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1)));
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;
  ~RelayProcess() {
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
  std::uint16_t port() const { return m_port; }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  std::uint16_t m_port = 0;
};

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "vorn-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    m_path = pattern;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
  }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

std::string default_relay() {
  if (const char* env = std::getenv("VORN_RELAY_BIN")) return env;
  return (fs::read_symlink("/proc/self/exe").parent_path() / "vorn-relay").string();
}

// The resident memory of process `pid` in KiB, from its VmRSS; 0 if it cannot be read.
std::size_t rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// The machine's load average over the last minute, as /proc/loadavg gives it: other work on a
// shared machine moves every figure here.
std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string first;
  file >> first;
  return first.empty() ? "?" : first;
}

// Held polls take a descriptor each on both sides, and the relay inherits this process's limit.
// Raises the soft limit to the hard one; false if that is still below `needed`.
bool raise_file_limit(rlim_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  }
  return limit.rlim_cur >= needed;
}

// ---- reading cost: how long the relay takes to answer a 1 MiB line shaped to
// be expensive to parse, against a 1 MiB line that is one plain string.

double answer_ms(std::uint16_t port, const std::string& line) {
  std::vector<double> times;
  std::string answer;
  for (int i = 0; i < 5; ++i) {
    const auto began = Clock::now();
    if (!exchange(port, line, answer)) return -1;
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

void parse_ratios(std::uint16_t port) {
  constexpr std::size_t mib = 1 << 20;
  const std::string head = "{\"type\":\"balanceQuery\",\"data\":";
  auto fill = [&](std::string body) { return head + body + "}\n"; };
  const auto plain = fill("\"" + std::string(mib - head.size() - 5, 'x') + "\"");
  const auto objects = fill("[" + repeated("{},", (mib - head.size() - 5) / 3) + "{}]");
  std::string members = "{";
  for (std::size_t i = 0; members.size() < mib - head.size() - 16; ++i)
    members += (i ? ",\"" : "\"") + std::to_string(i) + "\":{}";
  const auto object_of_objects = fill(members + "}");
  const double base = answer_ms(port, plain);
  std::printf("\nparse: median answer time for a 1 MiB line (5 runs each)\n");
  std::printf("%-28s %10s %8s\n", "line", "ms", "ratio");
  std::printf("%-28s %10.2f %8.2f\n", "plain string", base, 1.0);
  for (const auto& [name, line] : {std::pair{"array of {}", &objects},
                                   std::pair{"object of {} members", &object_of_objects}}) {
    const double ms = answer_ms(port, *line);
    std::printf("%-28s %10.2f %8.2f\n", name, ms, base > 0 ? ms / base : 0.0);
  }
}

void print_row(const std::string& name, const Figures& f) {
  std::printf("%-40s %12.1f %9.2f %9.2f %9zu", name.c_str(), f.per_second, f.p50_ms, f.p99_ms,
              f.failures);
  if (f.delivered > 0)
    std::printf(" %13.3f\n", static_cast<double>(f.requests) / static_cast<double>(f.delivered));
  else
    std::printf(" %13s\n", "-");
}

struct HeldFigures {
  bool all_held = false;
  std::size_t rss_before_kib = 0;
  std::size_t rss_held_kib = 0;
  HeldCounts during;  // while the version-1 clients ran beside them
  std::size_t holding_at_end = 0;
};

void print_held(int held, const HeldFigures& h) {
  std::printf(
      "\nheld polls: %d idle clients, one identity and device each, a version-2 poll that waits "
      "25 s (the first 5 to 25 s, so that renewals spread out), renewed at once when answered\n",
      held);
  std::printf("all %d held at once: %s\n", held, h.all_held ? "yes" : "NO");
  std::printf(
      "relay VmRSS: %zu KiB before the held polls, %zu KiB with all held: %.1f KiB per held "
      "poll\n",
      h.rss_before_kib, h.rss_held_kib,
      (static_cast<double>(h.rss_held_kib) - static_cast<double>(h.rss_before_kib)) / held);
  std::printf(
      "during the run beside them: %llu polls sent, %llu answered at the end of their wait, %llu "
      "answered early, %llu failed; %zu held at its end\n",
      static_cast<unsigned long long>(h.during.sent),
      static_cast<unsigned long long>(h.during.answered_at_end),
      static_cast<unsigned long long>(h.during.answered_early),
      static_cast<unsigned long long>(h.during.failed), h.holding_at_end);
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  std::string relay = default_relay();
  int clients = 8;
  int seconds = 5;
  int held = 0;
  bool parse_only = false;
  std::string db;
  int processes = 1;
  int wake_rounds = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--parse")
      parse_only = true;
    else if (i + 1 >= argc)
      break;
    else if (flag == "--relay")
      relay = argv[++i];
    else if (flag == "--clients")
      clients = std::max(1, std::atoi(argv[++i]));
    else if (flag == "--seconds")
      seconds = std::max(1, std::atoi(argv[++i]));
    else if (flag == "--held")
      held = std::clamp(std::atoi(argv[++i]), 0, 100000);
    else if (flag == "--db")
      db = argv[++i];
    else if (flag == "--processes")
      processes = std::clamp(std::atoi(argv[++i]), 1, 16);
    else if (flag == "--wake")
      wake_rounds = std::max(1, std::atoi(argv[++i]));
  }
  if (wake_rounds > 0 && db.empty()) {
    std::fprintf(stderr, "bench_relay_load: --wake needs --db postgresql://…\n");
    return 2;
  }
  // Each held poll and each client takes a descriptor here and one in the relay, with some to
  // spare.
  if (!raise_file_limit(static_cast<rlim_t>(held + clients) * 2 + 256)) {
    std::fprintf(stderr, "bench_relay_load: too few file descriptors allowed (ulimit -n)\n");
    return 2;
  }

  try {
    if (wake_rounds > 0) {
      const RelayProcess a(relay, db);
      const RelayProcess b(relay, db);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both listening
      return run_wake(a.port(), b.port(), wake_rounds);
    }
    const auto length = std::chrono::seconds(seconds);
    std::printf(
        "relay_load: %d clients, %d s per run, each exchange = push then poll, fresh "
        "connections\n",
        clients, seconds);
    std::string settings;
    for (const auto& s : relay_settings) settings += " " + s;
    std::printf("relay settings, on its command line:%s\n", settings.c_str());
    std::printf("machine load average (1 min) at the start: %s\n", load_average().c_str());
    std::printf("%-40s %12s %9s %9s %9s %13s\n", "server", "exchanges/s", "p50 ms", "p99 ms",
                "failures", "req/envelope");

    std::size_t relay_failures = 0;
    Figures relay_figures;
    HeldFigures held_figures;
    {
      std::string name = "vorn-relay (SQLite)";
      TempFolder folder;
      if (db.empty()) {
        db = (folder.path() / "relay.db").string();
        processes = 1;
      } else {
        name = "vorn-relay (PostgreSQL x" + std::to_string(processes) + ")";
      }
      std::vector<std::unique_ptr<RelayProcess>> relays;
      std::vector<std::uint16_t> ports;
      for (int p = 0; p < processes; ++p) {
        relays.push_back(std::make_unique<RelayProcess>(relay, db));
        ports.push_back(relays.back()->port());
      }
      if (parse_only) {
        parse_ratios(ports.front());
        return 0;
      }
      relay_figures = run_load(ports, clients, length);
      print_row(name, relay_figures);
      const auto version_2 = run_load(ports, clients, length, Polls::version_2);
      print_row(name + ", v2 polls", version_2);
      relay_failures = relay_figures.failures + version_2.failures;
      if (held > 0) {
        const auto pid = relays.front()->pid();
        held_figures.rss_before_kib = rss_kib(pid);
        const HeldPolls idle(ports.front(), static_cast<std::size_t>(held));
        held_figures.all_held = idle.wait_all_held(std::chrono::seconds(60));
        held_figures.rss_held_kib = rss_kib(pid);
        const auto before = idle.counts();
        const auto beside = run_load(ports, clients, length);
        const auto after = idle.counts();
        held_figures.during = {
            after.sent - before.sent, after.answered_at_end - before.answered_at_end,
            after.answered_early - before.answered_early, after.failed - before.failed};
        held_figures.holding_at_end = idle.holding();
        print_row(name + ", " + std::to_string(held) + " held polls", beside);
        relay_failures += beside.failures + held_figures.during.failed;
        if (!held_figures.all_held) ++relay_failures;
      }
      if (held > 0) {
        // Once more without them (their connections closed, so the relay ended their waits): on
        // a machine shared with other work, what changed around the run shows as a difference
        // between the two rows without held polls.
        const auto again = run_load(ports, clients, length);
        print_row(name + ", again without", again);
        relay_failures += again.failures;
      }
    }

    asio::io_context io(1);
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::co_spawn(io, minimal_accept(acceptor), asio::detached);
    std::jthread server([&] { io.run(); });
    const auto minimal = run_load({acceptor.local_endpoint().port()}, clients, length);
    io.stop();
    print_row("minimal server", minimal);

    if (minimal.per_second > 0 && relay_figures.p50_ms > 0)
      std::printf("%-40s %12.2f %8.2fx %8.2fx\n", "ratio relay/minimal",
                  relay_figures.per_second / minimal.per_second,
                  relay_figures.p50_ms / minimal.p50_ms, relay_figures.p99_ms / minimal.p99_ms);
    std::printf("machine load average (1 min) at the end: %s\n", load_average().c_str());
    if (held > 0) print_held(held, held_figures);
    return relay_failures == 0 ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_relay_load: %s\n", error.what());
    return 1;
  }
}
