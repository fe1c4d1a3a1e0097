#pragma once
// The host's receiving side: one waiting version-2 poll per configured relay,
// envelopes kept in the history before they are acknowledged, and the page
// told when there is something to file.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "common/command_result.hpp"
#include "host/history/history.hpp"
#include "host/platform/credential_store.hpp"
#include "host/relay_origins.hpp"
#include "wire/records.hpp"

namespace vorn::host::delivery {

/// The file in the data folder that holds this installation's device id.
inline constexpr std::string_view device_file_name = "device-id";
/// The credential item that holds the key record.
inline constexpr std::string_view key_record_item = "vorn_keys";

/// This installation's device id (16 random bytes, base64url): read from `file`, or made and
/// written there on first use.
std::expected<std::string, std::string> device_id(const std::filesystem::path& file);

/// Signs `poll` with a 64-byte Ed25519 secret key.
void sign_poll(wire::PollV2Data& poll, std::span<const unsigned char> secret_key);

struct Settings {
  std::chrono::milliseconds wait{wire::max_wait_ms};   // how long a relay may hold our poll
  std::chrono::milliseconds version_1_interval{5000};  // between polls of a version-1 relay
  std::chrono::milliseconds first_backoff{1000};       // after a failed poll, doubling
  std::chrono::milliseconds max_backoff{30000};
  // Longest a page's call waits for news. The window's engine lets go of the
  // context a call's answer is built in once no call has come for ten
  // seconds; an answer built in it later corrupted the engine's heap, so the
  // page's waiting call is answered, and made again, well within that.
  std::chrono::milliseconds page_wait{8000};
  std::chrono::milliseconds held_after{1000};  // a poll unanswered this long is held
  std::size_t first_page = 500;                // waiting envelopes in a fresh page's first answer
};

/// Receives for the identity whose key record the credential store holds, from every configured
/// relay at once, and hands what it kept to the page.
class Delivery {
 public:
  Delivery(history::History& history, const RelayOrigins& origins,
           platform::CredentialStore& credentials, std::filesystem::path device_file,
           Settings settings = {});
  ~Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  /// "delivery:next" {identityPublicKey, seen}: starts receiving for that identity when not yet
  /// (or again, when the identity or the relays changed), then answers as soon as there are
  /// envelopes kept after `seen` (with `seen` 0: the first of those waiting in the history, and
  /// `more` when there are others), the reception status changed, or the page's wait ends:
  /// {status, seen, envelopes: [{seq, sender, envelope}], more}. Only envelopes from contacts and
  /// from the identity itself are handed over. Status is "online" while at least one relay holds
  /// our poll.
  asio::awaitable<CommandResult> next(nlohmann::ordered_json args);

  /// Follows a change of the configured relays at once, rather than at the page's next call.
  void origins_changed();

  /// The device id shown beside the keys ("delivery:device").
  CommandResult device() const;

 private:
  struct Kept {
    std::uint64_t generation = 0;
    std::int64_t seq = 0;
    std::string sender;
    nlohmann::ordered_json envelope;
  };
  enum class RelayState { unknown, holding, failing };

  void ensure_thread();
  asio::awaitable<CommandResult> next_here(std::string identity, std::uint64_t seen);
  std::expected<void, std::string> start(const std::string& identity);
  using Answer = std::expected<std::vector<wire::EnvelopeJson>, std::string>;
  asio::awaitable<void> receive(std::string origin, std::uint64_t epoch);
  asio::awaitable<void> mark_held(std::string origin, std::uint64_t epoch,
                                  std::shared_ptr<const bool> answered);
  asio::awaitable<Answer> poll_version_2(const std::string& origin, const RelayOrigin& where,
                                         std::vector<wire::Acknowledgement> ack);
  asio::awaitable<Answer> poll_version_1(const RelayOrigin& where);
  std::expected<void, std::string> keep(const std::vector<wire::EnvelopeJson>& envelopes);
  void set_state(const std::string& origin, RelayState state);
  std::string status() const;
  void notify();

  history::History& m_history;
  const RelayOrigins& m_origins;
  platform::CredentialStore& m_credentials;
  std::filesystem::path m_device_file;
  Settings m_settings;
  std::optional<std::string> m_device;

  // Receiving runs on a thread of its own, started by the first page call:
  // one thread, so the state below needs no lock, and a context that ends
  // with this object.
  asio::io_context m_io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_keep_running;
  std::mutex m_starting;
  std::thread m_thread;
  // Everything below is used on that thread only.
  std::string m_identity;
  std::vector<unsigned char> m_secret_key;
  std::vector<std::string> m_running_origins;
  std::uint64_t m_epoch = 0;
  std::uint64_t m_generation = 1;
  std::vector<Kept> m_fresh;
  std::map<std::string, RelayState> m_states;
  std::vector<asio::steady_timer*> m_waiting_pages;
};

}  // namespace vorn::host::delivery
