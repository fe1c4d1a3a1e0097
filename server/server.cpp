#include "server/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <list>
#include <map>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "common/asio_tokens.hpp"
#include "server/arrival_listener.hpp"
#include "server/database_thread.hpp"
#include "server/log_queue.hpp"
#include "server/network_prefix.hpp"
#include "server/peer_close.hpp"
#include "wire/records.hpp"

namespace vorn::relay_server {
namespace {

using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using vorn::no_throw;

constexpr std::size_t max_request_bytes = 1 << 20;
constexpr auto read_limit = 10s;     // each single read
constexpr auto request_limit = 30s;  // the whole request line, against senders that trickle
// Within that, a line may take a moment to start, then must keep coming at a
// rate no real client falls below: a trickler holds its slot for seconds, not 30.
constexpr auto slow_start = 2s;
constexpr std::size_t min_request_bytes_per_second = 1024;
constexpr auto connection_limit = 45s;  // accept to last byte, answer and poller's close included
constexpr auto close_limit = 10s;       // for the poller to close after our answer
// A connection that has sent nothing for this long while the relay is full
// makes way for a new one; a client that means business sends at once.
constexpr auto idle_grace = 1s;
// Lines up to this size are read and checked on the I/O thread itself.
constexpr std::size_t inline_read_bytes = 16 * 1024;
constexpr std::string_view busy_text = "Relay busy, try again later";
constexpr auto maintenance_period = 10min;
constexpr auto accept_backoff = 100ms;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Tracked;
struct HeldPoll;

struct Shared {
  RelayService& service;
  const Config& config;
  LogQueue& log;
  DatabaseThread* store = nullptr;
  asio::thread_pool* readers = nullptr;
  // The names clients may sign version-2 polls for.
  std::vector<std::string> public_origins = {};
  std::list<Tracked*> connections = {};
  std::map<std::string, std::size_t> per_peer = {};
  // One answer in flight per identity: a newer poll replaces the older one.
  std::map<Bytes, Tracked*> polls = {};
  // Version-2 polls waiting for an envelope, by recipient, and how many each
  // address holds; their caps keep room for pushes among the connections.
  std::multimap<Bytes, HeldPoll*> held = {};
  std::map<std::string, std::size_t> held_per_peer = {};
  std::size_t held_cap = 0;
  std::size_t held_per_peer_cap = 0;
};

// One open connection, counted against the limits from accept until it ends
// or is evicted.
struct Tracked {
  Tracked(Shared& shared_state, tcp::socket& connection, std::string address)
      : shared(shared_state), socket(connection), peer_address(std::move(address)) {
    position = shared.connections.insert(shared.connections.end(), this);
    ++shared.per_peer[peer_address];
  }
  ~Tracked() {
    forget_poll();
    release();
  }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;

  void release() {
    if (!counted) return;
    counted = false;
    shared.connections.erase(position);
    if (const auto it = shared.per_peer.find(peer_address); it != shared.per_peer.end())
      if (--it->second == 0) shared.per_peer.erase(it);
  }

  void forget_poll() {
    if (!poll_identity) return;
    if (const auto it = shared.polls.find(*poll_identity);
        it != shared.polls.end() && it->second == this)
      shared.polls.erase(it);
    poll_identity.reset();
  }

  // Ends the connection from outside its coroutine: pending reads and
  // writes complete with an error and the coroutine unwinds.
  void evict() {
    cancelled = true;
    release();
    forget_poll();
    std::error_code ignored;
    socket.close(ignored);
  }

  Shared& shared;
  tcp::socket& socket;
  std::string peer_address;
  Clock::time_point deadline = Clock::now() + connection_limit;
  Clock::time_point last_activity = Clock::now();
  bool idle_evictable = true;
  bool counted = true;
  std::optional<Bytes> poll_identity;
  std::uint64_t poll_timestamp = 0;
  // Read by the database thread: a poll replaced before its turn costs no answer.
  std::atomic<bool> cancelled = false;
  std::list<Tracked*>::iterator position;
};

// Answer bytes taken for a poller by the store, given back when the
// connection is done with them.
class AnswerHold {
 public:
  AnswerHold(AnswerBudget& budget, std::size_t bytes) : m_budget(budget), m_bytes(bytes) {}
  ~AnswerHold() { m_budget.give_back(m_bytes); }
  AnswerHold(const AnswerHold&) = delete;
  AnswerHold& operator=(const AnswerHold&) = delete;

 private:
  AnswerBudget& m_budget;
  std::size_t m_bytes;
};

// A version-2 poll waiting for an envelope for its recipient. It is counted
// before the poll first reads the store, so that a push committed while that
// read runs still wakes it.
struct HeldPoll {
  HeldPoll(Shared& shared_state, const PollEnvelopesV2& poll, std::string address,
           asio::steady_timer& wait_timer)
      : shared(shared_state),
        recipient(poll.to),
        device(poll.device),
        origin(poll.origin),
        peer_address(std::move(address)),
        timer(wait_timer) {
    // The same device polling again through the same name (a restarted
    // client, say) ends its older wait. A client that lists two names of this
    // relay holds a poll through each: ending each other's waits, the two
    // would go back and forth without pause.
    auto [first, last] = shared.held.equal_range(recipient);
    for (auto it = first; it != last; ++it)
      if (it->second->device == device && it->second->origin == origin) it->second->end();
    position = shared.held.emplace(recipient, this);
    ++shared.held_per_peer[peer_address];
  }
  ~HeldPoll() {
    shared.held.erase(position);
    if (const auto it = shared.held_per_peer.find(peer_address); it != shared.held_per_peer.end())
      if (--it->second == 0) shared.held_per_peer.erase(it);
  }
  HeldPoll(const HeldPoll&) = delete;
  HeldPoll& operator=(const HeldPoll&) = delete;

  void envelope_committed() {
    committed = true;
    timer.cancel();
  }
  void end() {
    ended = true;
    timer.cancel();
  }

  Shared& shared;
  Bytes recipient;
  Bytes device;
  std::string origin;
  std::string peer_address;
  asio::steady_timer& timer;
  Clock::time_point since = Clock::now();
  bool committed = false;
  bool ended = false;
  std::multimap<Bytes, HeldPoll*>::iterator position;
};

bool may_hold(const Shared& shared, const std::string& address) {
  if (shared.held.size() >= shared.held_cap) return false;
  const auto it = shared.held_per_peer.find(address);
  return it == shared.held_per_peer.end() || it->second < shared.held_per_peer_cap;
}

void wake_held(Shared& shared, const Bytes& recipient) {
  auto [first, last] = shared.held.equal_range(recipient);
  for (auto it = first; it != last; ++it) it->second->envelope_committed();
}

// Makes way for a new connection by answering the longest-held poll (from
// `address`, when given) now: its client polls again at once, but a push
// need not wait.
bool end_longest_hold(Shared& shared, std::string_view address = {}) {
  HeldPoll* longest = nullptr;
  for (const auto& [recipient, held] : shared.held) {
    if (held->ended || (!address.empty() && held->peer_address != address)) continue;
    if (!longest || held->since < longest->since) longest = held;
  }
  if (!longest) return false;
  longest->end();
  return true;
}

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

// The network limits count by (see network_prefix).
std::string peer_network(const tcp::socket& socket) {
  std::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  return ec ? std::string() : network_prefix(endpoint.address().to_string());
}

// Keys and ciphertexts never reach these lines: reasons are our own texts.
void log_refusal(LogQueue& log, std::string_view peer, std::string_view type,
                 std::string_view reason) {
  log.line("vorn-relay: refused " + std::string(type) + " from " + std::string(peer) + ": " +
           std::string(reason));
}

void log_error(LogQueue& log, std::string_view what, std::string_view error) {
  log.line("vorn-relay: " + std::string(what) + ": " + std::string(error));
}

// Runs `work` on a reader thread and resumes the caller on its own executor:
// reading and checking a request (parsing, signatures) never holds up the
// I/O thread that serves everyone else.
template <class Work>
awaitable<std::invoke_result_t<Work&>> on_reader(asio::thread_pool& readers, Work work) {
  using Result = std::invoke_result_t<Work&>;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      [&readers](auto handler, Work job) {
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(readers, [handler = std::move(handler), job = std::move(job),
                             guard = std::move(guard)]() mutable {
          auto result = job();
          auto executor = guard.get_executor();
          asio::post(executor,
                     [handler = std::move(handler), result = std::move(result)]() mutable {
                       std::move(handler)(std::move(result));
                     });
        });
      },
      asio::use_awaitable, std::move(work));
}

// Runs storage work on the database thread and resumes the caller on its own
// once the work's group has been committed.
template <class Work, class Failure>
awaitable<std::invoke_result_t<Work&>> on_store(Shared& shared, Work work, Failure failure,
                                                Durability durability = Durability::full) {
  switch (durability) {
    case Durability::none:
      co_return co_await shared.store->submit_read(std::move(work), std::move(failure),
                                                   asio::use_awaitable);
    case Durability::light:
      co_return co_await shared.store->submit_light(std::move(work), std::move(failure),
                                                    asio::use_awaitable);
    case Durability::full:
      break;
  }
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
  auto result = co_await (socket.async_read_some(buffer, no_throw) || timer.async_wait(no_throw));
  if (result.index() == 1) co_return IoResult{.error = {}, .bytes = 0, .timed_out = true};
  auto [error, bytes] = std::get<0>(result);
  co_return IoResult{error, bytes};
}

awaitable<bool> write_all(tcp::socket& socket, std::string_view text, Clock::time_point deadline) {
  asio::steady_timer timer(socket.get_executor(), deadline);
  auto result = co_await (asio::async_write(socket, asio::buffer(text), no_throw) ||
                          timer.async_wait(no_throw));
  if (result.index() == 1) co_return false;
  co_return !std::get<0>(std::get<0>(result));
}

struct LineFailure {
  std::string reason;  // empty: nothing was asked, nothing to log
  bool answer = true;
};

awaitable<std::expected<std::string, LineFailure>> read_request_line(tcp::socket& socket,
                                                                     Tracked& tracked) {
  std::string data;
  std::array<char, 8192> chunk;
  const auto started = Clock::now();
  const auto last_chance = std::min(started + request_limit, tracked.deadline);
  for (;;) {
    const auto earned = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(data.size()) / static_cast<double>(min_request_bytes_per_second)));
    const auto deadline = std::min(last_chance, started + slow_start + earned);
    const auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero())
      co_return std::unexpected(LineFailure{"Request not received in time"});
    const auto read = co_await read_some(socket, asio::buffer(chunk),
                                         std::min<Clock::duration>(read_limit, remaining));
    if (read.timed_out) co_return std::unexpected(LineFailure{"Request not received in time"});
    if (read.error == asio::error::eof) {
      if (data.empty()) co_return std::unexpected(LineFailure{"", false});
      co_return std::unexpected(LineFailure{"Request ended without a line feed"});
    }
    if (read.error)
      co_return std::unexpected(LineFailure{"Read error: " + read.error.message(), false});
    tracked.last_activity = Clock::now();

    const auto scanned = data.size();
    data.append(chunk.data(), read.bytes);
    if (const auto end = data.find('\n', scanned); end != std::string::npos) {
      if (end > max_request_bytes) break;
      data.resize(end);
      co_return data;
    }
    if (data.size() > max_request_bytes) break;
  }
  co_return std::unexpected(LineFailure{"Request larger than 1 MiB"});
}

// Writes the answer and ends our side; the connection is ours to close.
awaitable<bool> send_answer(tcp::socket& socket, std::string answer,
                            Clock::time_point deadline = Clock::now() + connection_limit) {
  answer.push_back('\n');
  if (!co_await write_all(socket, answer, deadline)) co_return false;
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_return true;
}

// The host never half-closes: it reads until our end of stream, then closes.
// Only that close, seen after our whole answer, proves the envelopes arrived.
awaitable<bool> poller_read_everything(tcp::socket& socket, Clock::time_point connection_deadline) {
  std::array<char, 512> sink;
  const auto deadline = std::min(Clock::now() + close_limit, connection_deadline);
  for (;;) {
    const auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) co_return false;
    const auto read = co_await read_some(socket, asio::buffer(sink), remaining);
    if (read.timed_out) co_return false;
    if (read.error == asio::error::eof) co_return peer_received_everything(socket.native_handle());
    if (read.error) co_return false;
  }
}

// A version-2 poll: acknowledgements applied and envelopes read in one store
// job; when nothing waits, held until an envelope for the recipient is
// committed, the wait ends, or room is needed. Reading removes nothing, so
// the answer is written and the connection closed without waiting for proof
// that it arrived.
awaitable<void> serve_poll_v2(tcp::socket& socket, Tracked& tracked, Shared& shared,
                              PollEnvelopesV2 poll, const std::string& peer) {
  constexpr std::string_view type = wire::type::poll_envelopes_v2;
  // The wait ends early enough to write the answer within the connection's deadline.
  const auto hold_end = std::min(Clock::now() + std::chrono::milliseconds(poll.wait_ms),
                                 tracked.deadline - close_limit);
  asio::steady_timer timer(socket.get_executor());
  std::optional<HeldPoll> held;
  if (hold_end > Clock::now() && may_hold(shared, tracked.peer_address))
    held.emplace(shared, poll, tracked.peer_address, timer);

  auto read = [&] { return shared.service.poll_v2(poll, now_ms()); };
  auto reply = co_await on_store(shared, read, storage_failure, Durability::light);
  std::optional<AnswerHold> hold;
  if (reply.reserved > 0) hold.emplace(shared.service.answer_budget(), reply.reserved);
  if (!reply.refusal.empty()) log_refusal(shared.log, peer, type, reply.refusal);
  if (!socket.is_open()) co_return;

  if (held && reply.envelopes == 0 && reply.refusal.empty()) {
    if (!held->committed && !held->ended) {
      timer.expires_at(hold_end);
      // A poller that closes (or writes) while held wants no answer any more.
      co_await (timer.async_wait(no_throw) || socket.async_wait(tcp::socket::wait_read, no_throw));
    }
    if (held->committed && !held->ended && socket.is_open()) {
      poll.acknowledged.clear();  // applied by the first read
      hold.reset();
      reply = co_await on_store(shared, read, storage_failure, Durability::light);
      if (reply.reserved > 0) hold.emplace(shared.service.answer_budget(), reply.reserved);
      if (!reply.refusal.empty()) log_refusal(shared.log, peer, type, reply.refusal);
    }
  }
  held.reset();
  if (!socket.is_open()) co_return;
  co_await send_answer(socket, std::move(reply.answer), tracked.deadline);
}

awaitable<void> serve(tcp::socket socket, Shared& shared) {
  Tracked tracked(shared, socket, peer_network(socket));
  const auto peer = peer_text(socket);

  auto line = co_await read_request_line(socket, tracked);
  if (!line) {
    if (line.error().reason.empty()) co_return;
    log_refusal(shared.log, peer, "request", line.error().reason);
    if (line.error().answer)
      co_await send_answer(socket, error_answer(line.error().reason), tracked.deadline);
    co_return;
  }
  tracked.idle_evictable = false;

  const auto window = shared.config.limits.poll_window_ms;
  // By reference: the frame outlives the work, and GCC 12 mishandles
  // init-captures in lambdas made inside coroutines.
  auto read = [&] {
    try {
      return read_request(*line, now_ms(), window, shared.public_origins);
    } catch (const std::exception&) {
      // Our own text only: a library's message may quote the input.
      std::string reason = "Request could not be read";
      auto answer = error_answer(reason);
      return std::expected<Request, Refusal>(std::unexpect, Refusal{reason, std::move(answer)});
    }
  };
  // A short line costs microseconds to read and check; only a long one is
  // worth the trip to the reader thread.
  std::expected<Request, Refusal> request = std::unexpected(Refusal{});
  if (line->size() <= inline_read_bytes)
    request = read();
  else
    request = co_await on_reader(*shared.readers, read);
  if (!request) {
    log_refusal(shared.log, peer, request.error().kind, request.error().reason);
    co_await send_answer(socket, std::move(request.error().answer), tracked.deadline);
    co_return;
  }
  const auto type = request_type(*request);
  if (auto* waiting = std::get_if<PollEnvelopesV2>(&*request)) {
    co_await serve_poll_v2(socket, tracked, shared, std::move(*waiting), peer);
    co_return;
  }
  const auto* poll = std::get_if<PollEnvelopes>(&*request);
  if (poll) {
    // One answer in flight per identity: a newer poll replaces an older one
    // (which is delivered again later); an older or equal one waits its turn.
    if (const auto it = shared.polls.find(poll->to); it != shared.polls.end()) {
      if (it->second->poll_timestamp >= poll->timestamp) {
        log_refusal(shared.log, peer, type, "Another poll for this identity is in progress");
        co_await send_answer(socket, error_answer(busy_text), tracked.deadline);
        co_return;
      }
      it->second->evict();
    }
    shared.polls[poll->to] = &tracked;
    tracked.poll_identity = poll->to;
    tracked.poll_timestamp = poll->timestamp;
  }
  // A balance only reads; a poll writes only its mark, which a crash of the
  // machine (not of the relay) may cost: then the same envelopes come again.
  const auto durability = std::holds_alternative<BalanceQuery>(*request) ? Durability::none
                          : poll                                         ? Durability::light
                                                                         : Durability::full;
  auto reply = co_await on_store(
      shared,
      [&] {
        if (poll && tracked.cancelled) return shared.service.note_poll(*poll, now_ms());
        return shared.service.handle(*request, now_ms(), tracked.peer_address);
      },
      storage_failure, durability);
  // A poller that never reads must not make the relay hold answers without
  // bound: besides one per identity, a budget for all of them.
  std::optional<AnswerHold> hold;
  if (reply.reserved > 0) hold.emplace(shared.service.answer_budget(), reply.reserved);
  if (!reply.refusal.empty()) log_refusal(shared.log, peer, type, reply.refusal);
  if (const auto* push = std::get_if<PushEnvelope>(&*request); push && reply.refusal.empty())
    wake_held(shared, push->envelope.to);
  if (!socket.is_open()) co_return;  // evicted while the store worked

  if (!co_await send_answer(socket, std::move(reply.answer), tracked.deadline) || !reply.delivery)
    co_return;
  tracked.idle_evictable = true;
  tracked.last_activity = Clock::now();
  const bool received = co_await poller_read_everything(socket, tracked.deadline);
  hold.reset();
  tracked.forget_poll();
  if (!received || !socket.is_open()) co_return;  // delivered again next time
  tracked.release();
  auto ack = co_await on_store(
      shared, [&] { return shared.service.acknowledge(*reply.delivery, now_ms()); },
      failed<AckResult>, Durability::light);
  if (!ack) log_error(shared.log, "cannot remove delivered envelopes", ack.error());
}

// Beyond the connection limits a client gets a short answer at once rather
// than a wait that would look like a dead relay.
awaitable<void> turn_away(tcp::socket socket, LogQueue& log, std::string_view reason) {
  log_refusal(log, peer_text(socket), "connection", reason);
  co_await send_answer(socket, error_answer(busy_text), Clock::now() + close_limit);
}

// Makes way for a new connection by ending the one (from `address`, when
// given) that has been silent longest, if any has been silent long enough.
bool evict_idlest(Shared& shared, std::string_view address = {}) {
  const auto now = Clock::now();
  Tracked* idlest = nullptr;
  for (auto* candidate : shared.connections) {
    if (!candidate->idle_evictable || now - candidate->last_activity < idle_grace) continue;
    if (!address.empty() && candidate->peer_address != address) continue;
    if (!idlest || candidate->last_activity < idlest->last_activity) idlest = candidate;
  }
  if (!idlest) return false;
  log_refusal(shared.log, peer_text(idlest->socket), "connection", "Idle connection evicted");
  idlest->evict();
  return true;
}

// A full relay is shared fairly between networks: when none of its
// connections is idle, the network holding the most (if it holds more than
// the newcomer's would) gives up the one of its connections that has waited
// longest for its request to finish.
bool evict_from_busiest_network(Shared& shared, const std::string& newcomer) {
  const auto busiest =
      std::ranges::max_element(shared.per_peer, {}, [](const auto& entry) { return entry.second; });
  if (busiest == shared.per_peer.end()) return false;
  const auto own = shared.per_peer.find(newcomer);
  const std::size_t newcomer_count = own == shared.per_peer.end() ? 0 : own->second;
  if (busiest->second <= newcomer_count + 1) return false;
  Tracked* oldest = nullptr;
  for (auto* candidate : shared.connections) {
    if (!candidate->idle_evictable || candidate->peer_address != busiest->first) continue;
    if (!oldest || candidate->deadline < oldest->deadline) oldest = candidate;
  }
  // Its held polls come next: their clients simply poll again.
  if (!oldest) return end_longest_hold(shared, busiest->first);
  log_refusal(shared.log, peer_text(oldest->socket), "connection",
              "Evicted: its network holds the most connections");
  oldest->evict();
  return true;
}

// What an exception says may quote the input; the log gets our own words.
auto crash_reporter(LogQueue& log) {
  return [&log](std::exception_ptr crash) {
    if (crash) log_error(log, "connection ended by an internal error", "request abandoned");
  };
}

awaitable<void> accept_loop(tcp::acceptor& acceptor, Shared& shared) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(no_throw);
    if (!acceptor.is_open() || error == asio::error::operation_aborted) co_return;
    if (error) {
      // Out of descriptors, for instance: wait for some to close rather than spin.
      log_error(shared.log, "accept failed", error.message());
      asio::steady_timer pause(executor, accept_backoff);
      co_await pause.async_wait(no_throw);
      continue;
    }
    const auto address = peer_network(socket);
    const auto per_peer = shared.per_peer.find(address);
    const auto peer_limit =
        std::min(shared.config.max_connections_per_peer, shared.config.max_connections);
    if (per_peer != shared.per_peer.end() && per_peer->second >= peer_limit &&
        !evict_idlest(shared, address) && !end_longest_hold(shared, address)) {
      asio::co_spawn(
          executor,
          turn_away(std::move(socket), shared.log, "Too many connections from this address"),
          crash_reporter(shared.log));
      continue;
    }
    if (shared.connections.size() >= shared.config.max_connections && !evict_idlest(shared) &&
        !evict_from_busiest_network(shared, address) && !end_longest_hold(shared)) {
      asio::co_spawn(executor, turn_away(std::move(socket), shared.log, "Relay busy"),
                     crash_reporter(shared.log));
      continue;
    }
    asio::co_spawn(executor, serve(std::move(socket), shared), crash_reporter(shared.log));
  }
}

awaitable<void> maintenance_loop(Shared& shared) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto done = co_await on_store(
        shared, [&] { return shared.service.maintain(now_ms()); }, failed<void>, Durability::light);
    if (!done) log_error(shared.log, "maintenance failed", done.error());
    timer.expires_after(maintenance_period);
    if (auto [error] = co_await timer.async_wait(no_throw); error) co_return;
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
  std::unique_ptr<LogQueue> log_owner;
  if (config.log_file.empty()) {
    log_owner = std::make_unique<LogQueue>();
  } else {
    auto opened = LogQueue::to_file(config.log_file);
    if (!opened) return std::unexpected(opened.error());
    log_owner = std::move(*opened);
  }
  LogQueue& log = *log_owner;
  Shared shared{service, config, log};
  // Before the event loop, so that it outlives everything the loop runs.
  std::optional<ArrivalListener> arrivals;
  asio::io_context io(1);
  DatabaseThread store(service.store());
  shared.store = &store;
  asio::thread_pool readers(1);
  shared.readers = &readers;

  auto acceptors = open_listeners(io, config.listen);
  if (!acceptors) return std::unexpected(acceptors.error());
  shared.public_origins = config.public_origins;
  if (shared.public_origins.empty()) {
    // By default the relay answers to its listen addresses, as written and as bound.
    for (const auto& text : config.listen)
      if (!text.ends_with(":0")) shared.public_origins.push_back(text);
    for (const auto& acceptor : *acceptors)
      shared.public_origins.push_back(endpoint_text(acceptor.local_endpoint()));
  }
  // Held polls never take more than three quarters of the connections, in
  // all and per address, so that pushes always find room.
  const auto peer_limit = std::min(config.max_connections_per_peer, config.max_connections);
  shared.held_cap = std::min(config.max_held_polls, config.max_connections * 3 / 4);
  shared.held_per_peer_cap = std::min(config.max_held_polls_per_peer, peer_limit * 3 / 4);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const std::error_code& error, int) {
    if (error) return;
    log.line("vorn-relay: shutting down");
    for (auto& acceptor : *acceptors) acceptor.close();
    io.stop();
  });
  // SIGHUP, sent after the log file was rotated, opens it again; without one it is ignored.
  asio::signal_set hangups(io, SIGHUP);
  std::function<void(const std::error_code&, int)> on_hangup = [&](const std::error_code& error,
                                                                   int) {
    if (error) return;
    log.reopen();
    hangups.async_wait(on_hangup);
  };
  hangups.async_wait(on_hangup);

  for (auto& acceptor : *acceptors) {
    std::cout << "vorn-relay listening on " << endpoint_text(acceptor.local_endpoint()) << '\n';
    asio::co_spawn(io, accept_loop(acceptor, shared), crash_reporter(log));
  }
  std::cout << std::flush;
  asio::co_spawn(io, maintenance_loop(shared), crash_reporter(log));
  // Relays sharing one database hear of each other's pushes, so that a poll held here is
  // answered as soon as a push for it commits at any of them.
  if (auto location = service.store().shared_location(); !location.empty()) {
    arrivals.emplace(
        std::move(location), [&shared](const Bytes& recipient) { wake_held(shared, recipient); },
        [&log](std::string line) { log.line(std::move(line)); });
    arrivals->start(io.get_executor());
  }

  io.run();
  readers.stop();
  readers.join();
  // A group already started is committed (or not) as a whole; what waited
  // behind it is dropped unanswered, and its clients retry.
  store.stop();
  return {};
}

}  // namespace vorn::relay_server
