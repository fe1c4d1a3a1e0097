/*
 * Receives envelopes for one identity from every configured relay and hands them to a page that
 * keeps asking for more. Delivery starts a single io_context thread on the first page call, and
 * all receiving state lives on that thread. start() loads the signing key and spawns one receive
 * loop per origin, each tagged with the current epoch. Each loop polls, keeps what arrives in the
 * history, and acknowledges it on the next poll. keep() and set_state() raise the generation and
 * cancel waiting page timers, which wakes next_here() to answer with whatever is newer than the
 * page's `seen`.
 */
#include "host/delivery/delivery.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/arguments.hpp"
#include "common/asio_tokens.hpp"
#include "host/key_record.hpp"
#include "json/parse.hpp"
#include "relay_client/commands.hpp"
#include "relay_client/delivery.hpp"

namespace vorn::host::delivery {
namespace {

using Json = nlohmann::ordered_json;

// The length from sodium_base64_encoded_len counts a terminating NUL, which sodium_bin2base64
// writes and which is then cut off.
std::string encode(std::span<const unsigned char> bytes) {
  std::string text(
      sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

// Decodes into a buffer of exactly `size` bytes, so text that is too long fails in libsodium and
// text that is too short fails the length check.
std::optional<std::vector<unsigned char>> decode(std::string_view text, std::size_t size) {
  std::vector<unsigned char> bytes(size);
  std::size_t length = 0;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      length != size)
    return std::nullopt;
  return bytes;
}

// Returns `size` random bytes as unpadded base64url; for example, 16 bytes give 22 characters.
std::string random_text(std::size_t size) {
  std::vector<unsigned char> bytes(size);
  randombytes_buf(bytes.data(), bytes.size());
  return encode(bytes);
}

// A plain function, not a lambda: GCC 12 mistakes a coroutine lambda's frame
// for a mismatched allocation.
asio::awaitable<void> pause_for(asio::steady_timer& timer, std::chrono::milliseconds span) {
  timer.expires_after(span);
  co_await timer.async_wait(no_throw);
}

// Uses wall-clock time rather than steady time, because the value is signed into polls as a
// timestamp.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

void log(std::string_view what, std::string_view error) {
  std::cerr << what << ' ' << error << std::endl;
}

// Looks the entry up by name and dereferences the result without a check, so the relay client's
// table must contain "poll_envelopes".
const relay_client::CommandEntry& version_1_poll() {
  const auto table = relay_client::commands();
  return *std::ranges::find(table, std::string_view("poll_envelopes"),
                            &relay_client::CommandEntry::name);
}

}  // namespace

std::expected<std::string, std::string> device_id(const std::filesystem::path& file) {
  // Accepts the first line only when it decodes to exactly device_id_bytes; a missing, empty or
  // damaged file falls through to making a new id.
  const auto read = [&]() -> std::optional<std::string> {
    std::ifstream in(file);
    std::string text;
    if (!in || !std::getline(in, text)) return std::nullopt;
    if (!decode(text, wire::device_id_bytes)) return std::nullopt;
    return text;
  };
  if (auto known = read()) return *known;
  // Must succeed before randombytes_buf can be used.
  if (sodium_init() < 0) return std::unexpected(std::string("Could not start libsodium"));
  const auto made = random_text(wire::device_id_bytes) + "\n";
  // Written whole under a temporary name, then moved in place: a crash
  // leaves either no id or a whole one.
  auto temporary = file;
  temporary += ".new";
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return std::unexpected("Could not write the device id: " + std::string(strerror(errno)));
  // A short write or a failed fsync both count as failure; the fsync puts the bytes on disk before
  // the rename makes them the id.
  const bool written = ::write(fd, made.data(), made.size()) == static_cast<ssize_t>(made.size()) &&
                       ::fsync(fd) == 0;
  ::close(fd);
  std::error_code error;
  if (written) std::filesystem::rename(temporary, file, error);
  if (!written || error) return std::unexpected(std::string("Could not write the device id"));
  // Reads the file back, so the id returned is the one the file now holds.
  if (auto kept = read()) return *kept;
  return std::unexpected(std::string("Could not read the device id back"));
}

// Signs the text produced by poll_v2_signed_text, so every other field of `poll` must already be
// set; the 64-byte signature is stored base64url.
void sign_poll(wire::PollV2Data& poll, std::span<const unsigned char> secret_key) {
  const auto text = wire::poll_v2_signed_text(poll);
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       secret_key.data());
  poll.signature = encode(signature);
}

Delivery::Delivery(history::History& history, const RelayOrigins& origins,
                   platform::CredentialStore& credentials, std::filesystem::path device_file,
                   Settings settings)
    : m_history(history),
      m_origins(origins),
      m_credentials(credentials),
      m_device_file(std::move(device_file)),
      m_settings(settings) {}

// Drops the work guard, stops the context and joins the thread first, so the key is zeroed only
// once nothing can still use it.
Delivery::~Delivery() {
  m_keep_running.reset();
  m_io.stop();
  if (m_thread.joinable()) m_thread.join();
  if (!m_secret_key.empty()) sodium_memzero(m_secret_key.data(), m_secret_key.size());
}

// The lock makes two concurrent first calls start one thread; the work guard keeps run() from
// returning while no work is queued.
void Delivery::ensure_thread() {
  std::scoped_lock lock(m_starting);
  if (m_thread.joinable()) return;
  m_keep_running.emplace(m_io.get_executor());
  m_thread = std::thread([this] { m_io.run(); });
}

CommandResult Delivery::device() const {
  auto id = device_id(m_device_file);
  if (!id) return std::unexpected(id.error());
  return Json(*id);
}

// Arguments are checked on the caller's executor, and the rest runs on m_io so that receiving
// state is touched from one thread; a missing `seen` counts as 0.
asio::awaitable<CommandResult> Delivery::next(Json args) {
  const Arguments arguments("delivery:next", args);
  auto identity = arguments.read<std::string>("identityPublicKey");
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  auto seen = arguments.read_optional<std::uint64_t>("seen");
  if (!seen) co_return std::unexpected(std::move(seen.error()));
  ensure_thread();
  co_return co_await asio::co_spawn(m_io, next_here(std::move(*identity), seen->value_or(0)),
                                    asio::use_awaitable);
}

void Delivery::origins_changed() {
  {
    std::scoped_lock lock(m_starting);
    if (!m_thread.joinable()) return;  // nothing receives yet
  }
  // The restart runs on the receiving thread; start() returns at once when neither the identity
  // nor the origins changed, and notify() wakes pages so they report the new status.
  asio::post(m_io, [this] {
    if (m_identity.empty()) return;
    if (auto started = start(m_identity); !started)
      log("Failed to poll messages:", started.error());
    notify();
  });
}

asio::awaitable<CommandResult> Delivery::next_here(std::string identity, std::uint64_t seen) {
  if (auto started = start(identity); !started) co_return std::unexpected(started.error());
  const auto envelopes_after = [&](std::uint64_t after) -> CommandResult {
    // Only what contacts, or one's own other devices, sent goes to the page:
    // whoever knows our key can send, and a stranger's envelope waits sealed
    // here until its sender is added (the page then asks for theirs alone).
    auto readers = m_history.contacts();
    if (!readers) return std::unexpected(readers.error());
    // Adding one's own identity lets through envelopes from one's own other devices.
    readers->push_back(m_identity);
    // Sorted so from_reader can use binary_search.
    std::ranges::sort(*readers);
    const auto from_reader = [&](const std::string& sender) {
      return std::ranges::binary_search(*readers, sender);
    };
    Json list = Json::array();
    bool more = false;
    if (after == 0) {
      // A fresh page: what still waits, from earlier runs too, a page at a
      // time; `more` sends the page on to read the rest in pages of its own.
      auto waiting = m_history.waiting(0, m_settings.first_page, *readers);
      if (!waiting) return std::unexpected(waiting.error());
      // A full page means more may wait: with first_page 2 and four waiting rows, two are returned
      // with more set to true.
      more = waiting->size() == m_settings.first_page;
      for (const auto& p : *waiting) {
        auto envelope = json::parse_text(p.envelope);
        if (!envelope) continue;  // a damaged row the page could not open either
        list.push_back(
            Json{{"seq", p.seq}, {"sender", p.sender}, {"envelope", std::move(*envelope)}});
      }
      // A fresh page has just read the history, so the in-memory kept list would only repeat what
      // it holds.
      m_fresh.clear();
    } else {
      // Drops what the page has already seen: with after 3, entries of generations 2 and 3 go and
      // one of generation 4 stays.
      std::erase_if(m_fresh, [&](const Kept& k) { return k.generation <= after; });
      for (const auto& k : m_fresh)
        if (from_reader(k.sender))
          list.push_back(Json{{"seq", k.seq}, {"sender", k.sender}, {"envelope", k.envelope}});
    }
    return Json{{"status", status()},
                {"seen", m_generation},
                {"envelopes", std::move(list)},
                {"more", more}};
  };
  // Answers at once for a fresh page or for a page that is behind; seen 5 against generation 6
  // returns right away, while seen 6 waits.
  if (seen == 0 || seen < m_generation) co_return envelopes_after(seen);

  const auto before = status();
  // The page_wait timer bounds the wait, and notify() cancels it earlier; the answer is built the
  // same way in both cases.
  asio::steady_timer timer(co_await asio::this_coro::executor, m_settings.page_wait);
  m_waiting_pages.push_back(&timer);
  co_await timer.async_wait(no_throw);
  std::erase(m_waiting_pages, &timer);
  (void)before;
  co_return envelopes_after(seen);
}

std::expected<void, std::string> Delivery::start(const std::string& identity) {
  const auto origins = m_origins.list();
  // Skips all work when the identity and the relay list are unchanged, which leaves the running
  // loops as they are.
  if (identity == m_identity && origins == m_running_origins) return {};
  auto record = m_credentials.get(key_record_item);
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::unexpected(std::string("Not initialized"));
  auto keys = read_key_record(**record);
  std::optional<std::vector<unsigned char>> secret;
  if (keys && keys->identity_secret_key) {
    // The secret is used only when the record's public key matches the requested identity; the
    // decoded text copy is zeroed either way.
    if (keys->identity_public_key == identity)
      secret = decode(*keys->identity_secret_key, crypto_sign_SECRETKEYBYTES);
    sodium_memzero(keys->identity_secret_key->data(), keys->identity_secret_key->size());
  }
  if (!secret) return std::unexpected(std::string("Not initialized"));
  // Read once and cached for every later poll.
  if (!m_device) {
    auto id = device_id(m_device_file);
    if (!id) return std::unexpected(id.error());
    m_device = *id;
  }
  if (!m_secret_key.empty()) sodium_memzero(m_secret_key.data(), m_secret_key.size());
  m_secret_key = std::move(*secret);
  m_identity = identity;
  m_history.set_own_identity(identity);
  m_running_origins = origins;
  // Cleared so that status() reflects only the loops spawned below.
  m_states.clear();
  ++m_epoch;  // the loops of an earlier identity or list end at their next step
  for (const auto& origin : origins) asio::co_spawn(m_io, receive(origin, m_epoch), asio::detached);
  return {};
}

// Sends a random nonce, the current time, the wait in milliseconds and the acknowledgements due;
// signing comes last because the signature covers those fields.
asio::awaitable<Delivery::Answer> Delivery::poll_version_2(const std::string& origin,
                                                           const RelayOrigin& where,
                                                           std::vector<wire::Acknowledgement> ack) {
  wire::PollV2Data poll{m_identity,     *m_device,
                        origin,         random_text(wire::poll_nonce_bytes),
                        now_ms(),       static_cast<std::uint64_t>(m_settings.wait.count()),
                        std::move(ack), ""};
  sign_poll(poll, m_secret_key);
  co_return co_await relay_client::poll_v2(where.host, where.port, std::move(poll));
}

asio::awaitable<Delivery::Answer> Delivery::poll_version_1(const RelayOrigin& where) {
  const auto timestamp = now_ms();
  std::array<unsigned char, 8> signed_time{};
  // Writes the timestamp as 8 big-endian bytes: index 7 gets the lowest byte, so 0x0102 ends in
  // 0x01, 0x02.
  for (int i = 7, shift = 0; i >= 0; --i, shift += 8)
    signed_time[static_cast<std::size_t>(i)] = static_cast<unsigned char>(timestamp >> shift);
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, signed_time.data(), signed_time.size(),
                       m_secret_key.data());
  // Built outside the co_await: GCC 12 miscompiles braced lists inside one.
  Json request = Json::object();
  request["host"] = where.host;
  request["port"] = where.port;
  request["identityPublicKey"] = m_identity;
  request["signature"] = encode(signature);
  request["timestamp"] = timestamp;
  auto result = co_await version_1_poll().run(std::move(request), {});
  if (!result) co_return std::unexpected(std::move(result.error()));
  std::vector<wire::EnvelopeJson> read;
  // Elements that do not read as an envelope are dropped.
  for (const auto& element : *result) {
    wire::EnvelopeJson envelope;
    json::Reader reader;
    if (json::read_value(element, envelope, reader)) read.push_back(std::move(envelope));
  }
  co_return read;
}

// The shared flag outlives whichever of this timer or the poll finishes first.
asio::awaitable<void> Delivery::mark_held(std::string origin, std::uint64_t epoch,
                                          std::shared_ptr<const bool> answered) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  co_await pause_for(timer, m_settings.held_after);
  // A relay says nothing while it holds a poll: one that neither answered
  // nor failed by now holds ours, and the page may say so at once rather
  // than when the wait ends.
  if (!*answered && epoch == m_epoch) set_state(origin, RelayState::holding);
}

asio::awaitable<void> Delivery::receive(std::string origin, std::uint64_t epoch) {
  const auto where = split_origin(origin);
  if (!where) co_return;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::vector<wire::Acknowledgement> ack;
  auto backoff = m_settings.first_backoff;
  bool version_1 = false;
  // Ends once start() raises the epoch for a new identity or relay list.
  while (epoch == m_epoch) {
    Answer answer;
    bool quick_and_empty = false;
    if (version_1)
      answer = co_await poll_version_1(*where);
    else {
      const auto answered = std::make_shared<bool>(false);
      asio::co_spawn(m_io, mark_held(origin, epoch, answered), asio::detached);
      const auto asked = std::chrono::steady_clock::now();
      answer = co_await poll_version_2(origin, *where, ack);
      *answered = true;
      // A successful empty answer that came back sooner than held_after means the relay did not
      // hold the poll.
      quick_and_empty = answer && answer->empty() &&
                        std::chrono::steady_clock::now() - asked < m_settings.held_after;
    }
    // A restart during the poll discards this answer, and its acknowledgements go unsent.
    if (epoch != m_epoch) co_return;
    // Switches this loop to version 1 for good and polls again without pausing.
    if (!version_1 && !answer && answer.error() == relay_client::version_1_only) {
      version_1 = true;  // from now on the 5-second poll, which removes what it reads
      continue;
    }
    if (!answer) {
      log("Failed to poll messages:", origin + ": " + answer.error());
      set_state(origin, RelayState::failing);
      co_await pause_for(pause, backoff);
      // The backoff doubles with a cap: with the defaults it grows 1, 2, 4, 8, 16, then 30
      // seconds.
      backoff = std::min(backoff * 2, m_settings.max_backoff);
      continue;
    }
    // The relay applied the acknowledgements that rode on this poll.
    ack.clear();
    backoff = m_settings.first_backoff;
    set_state(origin, RelayState::holding);
    if (!answer->empty()) {
      if (auto kept = keep(*answer); !kept) {
        // Not acknowledged: the relay hands them out again.
        log("Failed to poll messages:", "Could not keep the polled envelopes: " + kept.error());
        co_await pause_for(pause, backoff);
        continue;
      }
      // These acknowledgements go out with the next poll, after the envelopes are in the history.
      for (const auto& envelope : *answer) ack.push_back({envelope.from, envelope.message_id});
    }
    if (version_1) co_await pause_for(pause, m_settings.version_1_interval);
    // A wait ended at once with nothing (the relay held another poll of ours
    // instead, or had no room): asked again at once, two polls of one relay
    // under two names would end each other's waits without pause.
    if (quick_and_empty) co_await pause_for(pause, m_settings.held_after);
  }
}

// Stores each envelope's compact JSON text with its sender. The whole batch shares one new
// generation, and returned seqs pair with envelopes by index, up to the shorter list.
std::expected<void, std::string> Delivery::keep(const std::vector<wire::EnvelopeJson>& envelopes) {
  m_history.checkpoint("answered");
  std::vector<std::pair<std::string, std::string>> items;
  std::vector<Json> values;
  for (const auto& envelope : envelopes) {
    values.push_back(json::to_json_value<Json>(envelope));
    items.emplace_back(envelope.from, json::compact_text(values.back()));
  }
  auto seqs = m_history.keep_waiting(items);
  if (!seqs) return std::unexpected(seqs.error());
  m_history.checkpoint("kept");
  ++m_generation;
  for (std::size_t i = 0; i < seqs->size() && i < values.size(); ++i)
    m_fresh.push_back(Kept{m_generation, (*seqs)[i], envelopes[i].from, std::move(values[i])});
  notify();
  return {};
}

void Delivery::set_state(const std::string& origin, RelayState state) {
  const auto before = status();
  m_states[origin] = state;
  // Only a change of the overall status wakes pages; a second relay going to holding while one
  // already holds changes nothing.
  if (status() == before) return;
  // A new generation, so that a page asking after this change, and not only
  // one already waiting, is answered at once with the new status.
  ++m_generation;
  notify();
}

// Any holding relay makes the status online. It is offline only when every running origin has a
// state and all are failing: with two origins, one failing and one without a state, it is
// connecting.
std::string Delivery::status() const {
  bool failing = !m_states.empty();
  for (const auto& [origin, state] : m_states) {
    if (state == RelayState::holding) return "online";
    if (state != RelayState::failing) failing = false;
  }
  return failing && m_states.size() == m_running_origins.size() ? "offline" : "connecting";
}

void Delivery::notify() {
  // Cancelling completes each waiting page's async_wait early; those coroutines resume later on
  // this thread and remove their own timers from the list.
  for (auto* timer : m_waiting_pages) timer->cancel();
}

}  // namespace vorn::host::delivery
