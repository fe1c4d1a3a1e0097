#pragma once
// What the history holds and hands out: messages, conversations, the
// envelopes on their way in and out, and what a backup carries.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/history/search.hpp"

namespace vorn::host::history {

/// Where an own message stands. It only moves forward: a relay's
/// confirmation makes it `sent`, the peer's receipt `received`; `failed`
/// (after the retries gave up) goes back to `sending` for another try.
enum class State { sending, sent, received, failed };

std::string_view state_name(State state);
std::optional<State> state_named(std::string_view name);

struct Message {
  std::string id;
  std::string content;
  std::string from;
  std::string to;
  std::int64_t timestamp = 0;
  bool sent = false;
  std::optional<State> state;  // own messages only
  std::string reason;          // why the last push failed, while `failed`
  // When this device filed a received message, by its own clock; the
  // timestamp is the sender's. Messages filed before this was kept have none.
  std::optional<std::int64_t> received_at;
  bool operator==(const Message&) const = default;
};

struct Conversation {
  std::string peer;
  std::string last_message;
  std::int64_t last_at = 0;
  std::int64_t unread = 0;
  std::optional<State> last_state;   // when the last message is one's own
  std::optional<std::string> draft;  // what was typed and not sent
  bool operator==(const Conversation&) const = default;
};

/// An envelope waiting to be confirmed by a relay, with the id it carries.
struct Outgoing {
  std::string peer;
  std::string id;
  std::string envelope;  // its JSON text, pushed as it is every time
  bool operator==(const Outgoing&) const = default;
};

/// Messages of one conversation, oldest first, and the cursor that asks for
/// the ones before them (none when these are the oldest).
struct Page {
  std::vector<Message> messages;
  std::optional<std::int64_t> older;
};

/// Messages of one conversation after a cursor, oldest first, and the
/// cursor that asks for the ones after them (none when these are the newest).
struct LaterPage {
  std::vector<Message> messages;
  std::optional<std::int64_t> newer;
};

/// A message a search found; `seq` places it among its conversation's pages.
struct Found {
  std::int64_t seq = 0;
  std::string peer;
  Message message;
  Snippet snippet;
};

/// What one search call found, newest first, and the cursor that goes on
/// with older messages (none when every message was searched).
struct Findings {
  std::vector<Found> found;
  std::optional<std::int64_t> older;
  bool cancelled = false;  // a newer search took over; `found` is partial
};

/// An envelope that a relay handed over and that is not filed yet.
struct WaitingEnvelope {
  std::int64_t seq = 0;
  std::string sender;
  std::string envelope;  // the envelope's JSON text, as the relay sent it
};

/// One waiting envelope to file: the message its text makes, and the
/// sender's own id for it (a relay may hand the same envelope out again).
struct ReceivedMessage {
  std::int64_t seq = 0;
  std::string peer;
  std::string envelope_id;
  Message message;
};

struct PeerMessages {
  std::string peer;
  std::vector<Message> messages;
};

/// What an import wrote; `done_before` when an earlier run had written it already.
struct Imported {
  std::int64_t conversations = 0;
  std::int64_t messages = 0;
  bool done_before = false;
};

/// One message of a conversation, as a backup carries it.
struct PeerMessage {
  std::string peer;
  Message message;
};

/// What a merge added or brought up to date.
struct Merged {
  std::int64_t conversations = 0;
  std::int64_t messages = 0;
};

/// A conversation's unsent text, as a backup carries it.
struct Draft {
  std::string peer;
  std::string text;
};

using MergeItem = std::variant<Conversation, PeerMessage, Draft, Outgoing>;
/// Yields the next item to merge, nothing at the end, or a failure that
/// undoes the merge.
using MergeSource = std::function<std::expected<std::optional<MergeItem>, std::string>()>;
using ConversationVisitor = std::function<std::expected<void, std::string>(const Conversation&)>;
using MessageVisitor =
    std::function<std::expected<void, std::string>(std::string_view peer, const Message&)>;
/// Drafts and the outbox's envelopes; a walk shows them after the messages.
using ExtraVisitor = std::function<std::expected<void, std::string>(const MergeItem&)>;

}  // namespace vorn::host::history
