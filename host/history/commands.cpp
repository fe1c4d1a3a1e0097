/*
 * Turns the page's "history:*" commands into calls on History. Each handler checks and bounds its
 * JSON arguments and reports the first bad one through invalid_argument. It then calls one or two
 * History methods and shapes their result back into JSON with camelCase keys. Shared readers
 * (member, read_message, read_id, read_limit) keep the checks the same across commands, and every
 * handler holds History by reference. The poll wrapper sits between the relay and the page: it
 * stores each envelope a poll returns as waiting before the page gets the answer.
 */
#include "host/history/commands.hpp"

#include "common/arguments.hpp"
#include "common/base64.hpp"
#include "json/parse.hpp"

#include <asio/awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <type_traits>
#include <utility>

namespace vorn::host::history {

namespace {

using json = nlohmann::ordered_json;

// The largest page a caller may ask for.
constexpr std::int64_t max_page = 1000;
// The most results one search call returns, and the longest query.
constexpr std::int64_t max_found = 200;
constexpr std::size_t max_query = 1000;
// The most items one call takes: a relay's poll batch is smaller.
constexpr std::size_t max_batch = 1000;
// A sender's message id is a UUID; anything much longer is not one of ours.
constexpr std::size_t max_envelope_id = 128;
// A text no relay would carry (its limit is 64 KiB of ciphertext) is not a
// message; keys, ids and names are far shorter still.
constexpr std::size_t max_content = 64 * 1024;
constexpr std::size_t max_name = 256;
// Far more contacts than anyone keeps; the list is replaced whole each time.
constexpr std::size_t max_contacts = 100000;
// An envelope carries at most 64 KiB of ciphertext, in base64, and a few keys.
constexpr std::size_t max_envelope_text = 96 * 1024;

// Wraps invalid_argument's message as an error result, so a handler can return it straight away as
// a failed CommandResult.
std::unexpected<std::string> invalid(std::string_view command, std::string_view name,
                                     std::string_view description) {
  return std::unexpected(invalid_argument(command, name, description));
}

// Reads member `name` of `object` as T; `command` names the failing command.
// Texts are bounded: `max_name` bytes unless `limit` says otherwise.
template <typename T>
std::expected<T, std::string> member(std::string_view command, const json& object,
                                     std::string_view name, std::size_t limit = max_name) {
  // A missing member or one of the wrong type already fails inside Arguments; the length check
  // below only runs on a text that was read.
  auto value = Arguments(command, object).read<T>(name);
  if constexpr (std::is_same_v<T, std::string>) {
    // The bound is inclusive: with max_content a text of 65536 bytes passes and one of 65537 is
    // refused.
    if (value && value->size() > limit)
      return invalid(command, name, "expected at most " + std::to_string(limit) + " bytes");
  }
  return value;
}

// All six required members are read first and their errors checked afterwards in a fixed order, so
// the error reported is the first failing one among id, content, from, to, timestamp and sent.
// Content may hold max_content bytes; the other texts hold max_name.
std::expected<Message, std::string> read_message(std::string_view command, const json& value) {
  if (!value.is_object()) return invalid(command, "message", "a message must be an object");
  auto id = member<std::string>(command, value, "id");
  auto content = member<std::string>(command, value, "content", max_content);
  auto from = member<std::string>(command, value, "from");
  auto to = member<std::string>(command, value, "to");
  auto timestamp = member<std::int64_t>(command, value, "timestamp");
  auto sent = member<bool>(command, value, "sent");
  if (!id) return std::unexpected(id.error());
  if (!content) return std::unexpected(content.error());
  if (!from) return std::unexpected(from.error());
  if (!to) return std::unexpected(to.error());
  if (!timestamp) return std::unexpected(timestamp.error());
  if (!sent) return std::unexpected(sent.error());
  // The last three members start empty; state and reason are filled below from optional keys, and
  // nothing in this function sets the third.
  Message message{*id, *content, *from, *to, *timestamp, *sent, {}, {}, {}};
  const Arguments optional(command, value);
  auto state = optional.read_optional<std::string>("state");
  if (!state) return std::unexpected(state.error());
  // A state is only accepted on a message whose sent is true; an unknown name and a state on a
  // received message get the same error.
  if (*state) {
    message.state = state_named(**state);
    if (!message.state || !*sent)
      return invalid(command, "state",
                     "expected sending, sent, received or failed, for an own message");
  }
  auto reason = optional.read_optional<std::string>("reason");
  if (!reason) return std::unexpected(reason.error());
  // An absent reason becomes the empty text and is kept whatever the state, though message_json
  // only writes it back for failed messages.
  message.reason = reason->value_or("");
  return message;
}

// The six core fields are always written; state, reason and receivedAt only when they apply, so a
// message without a state has no "state" key at all.
json message_json(const Message& m) {
  json out{{"id", m.id}, {"content", m.content},     {"from", m.from},
           {"to", m.to}, {"timestamp", m.timestamp}, {"sent", m.sent}};
  if (m.state) out["state"] = state_name(*m.state);
  if (m.state == State::failed) out["reason"] = m.reason;
  if (m.received_at) out["receivedAt"] = *m.received_at;
  return out;
}

// lastState and draft are left out when absent rather than written as null.
json conversation_json(const Conversation& c) {
  json out{{"peerPublicKey", c.peer},
           {"lastMessage", c.last_message},
           {"lastMessageAt", c.last_at},
           {"unread", c.unread}};
  if (c.last_state) out["lastState"] = state_name(*c.last_state);
  if (c.draft) out["draft"] = *c.draft;
  return out;
}

// A message id as a sender writes it (a UUID), never an empty or huge text.
std::expected<std::string, std::string> read_id(std::string_view command, std::string_view name,
                                                const json& value) {
  // Anything but a string is refused, as are "" and any id over max_envelope_id bytes; a null
  // passed in for a missing key therefore fails here too.
  if (!value.is_string() || value.get_ref<const std::string&>().empty() ||
      value.get_ref<const std::string&>().size() > max_envelope_id)
    return invalid(command, name,
                   "expected a text of 1 to " + std::to_string(max_envelope_id) + " characters");
  return value.get<std::string>();
}

// The envelope's messageId becomes the outgoing id. A message given beside it must be an own one
// with that same id, so the history entry and the queued envelope name the same message.
CommandResult enqueue(History& history, const json& args) {
  constexpr std::string_view command = "history:enqueue";
  auto peer = member<std::string>(command, args, "peer");
  if (!peer) return std::unexpected(peer.error());
  // A non-object args yields end() here, which the check below turns into the missing-envelope
  // error.
  const auto envelope = args.is_object() ? args.find("envelope") : args.end();
  if (envelope == args.end() || !envelope->is_object())
    return invalid(command, "envelope", "expected the envelope object");
  const auto message_id = envelope->find("messageId");
  // A missing messageId is passed on as null JSON, so read_id reports it under the name
  // "envelope".
  auto id = read_id(command, "envelope", message_id == envelope->end() ? json() : *message_id);
  if (!id) return std::unexpected(id.error());
  std::optional<Message> message;
  // Absent and null both mean no message: only the envelope and the draft go to History.
  if (const auto found = args.find("message"); found != args.end() && !found->is_null()) {
    auto read = read_message(command, *found);
    if (!read) return std::unexpected(read.error());
    if (!read->sent || read->id != *id)
      return invalid(command, "message", "expected the own message that the envelope carries");
    message = std::move(*read);
  }
  auto draft = Arguments(command, args).read_optional<std::string>("draft");
  if (!draft) return std::unexpected(draft.error());
  if (*draft && (*draft)->size() > max_content)
    return invalid(command, "draft", "expected at most " + std::to_string(max_content) + " bytes");
  // The envelope is stored as compact JSON text, with invalid UTF-8 replaced rather than making
  // dump throw; the size bound is measured on this text, not on the input.
  auto text = envelope->dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > max_envelope_text)
    return invalid(command, "envelope",
                   "expected at most " + std::to_string(max_envelope_text) + " bytes of JSON");
  // The peer goes both as the target and inside Outgoing; an error from History becomes the
  // command's error unchanged.
  auto queued = history.enqueue(*peer, Outgoing{*peer, *id, std::move(text)}, message, *draft);
  if (!queued) return std::unexpected(queued.error());
  return *queued;
}

// Every id is checked before History is called, so one bad id refuses the whole batch and nothing
// is marked.
CommandResult mark(History& history, const json& args) {
  constexpr std::string_view command = "history:mark";
  auto peer = member<std::string>(command, args, "peer");
  if (!peer) return std::unexpected(peer.error());
  auto name = member<std::string>(command, args, "state");
  if (!name) return std::unexpected(name.error());
  const auto state = state_named(*name);
  if (!state) return invalid(command, "state", "expected sending, sent, received or failed");
  const auto found = args.find("ids");
  if (found == args.end() || !found->is_array() || found->empty() || found->size() > max_batch)
    return invalid(command, "ids",
                   "expected an array of 1 to " + std::to_string(max_batch) + " message ids");
  std::vector<std::string> ids;
  for (const auto& item : *found) {
    auto id = read_id(command, "ids", item);
    if (!id) return std::unexpected(id.error());
    ids.push_back(std::move(*id));
  }
  auto reason = Arguments(command, args).read_optional<std::string>("reason");
  if (!reason) return std::unexpected(reason.error());
  // failed needs a non-empty reason; for other states the reason is optional and goes on as ""
  // when absent.
  if (*state == State::failed && (!*reason || (*reason)->empty()))
    return invalid(command, "reason", "a failure needs its reason");
  auto changed = history.mark(*peer, ids, *state, reason->value_or(""));
  if (!changed) return std::unexpected(changed.error());
  // The answer is the booleans History returns, in its order, written as a JSON array.
  json out = json::array();
  for (const bool one : *changed) out.push_back(one);
  return out;
}

json page_json(const std::vector<Message>& list) {
  json messages = json::array();
  for (const auto& m : list) messages.push_back(message_json(m));
  return messages;
}

// A missing cursor is written as null, telling the page there is nothing further on that side.
json cursor_json(const std::optional<std::int64_t>& cursor) {
  return cursor ? json(*cursor) : json(nullptr);
}

json found_json(const Found& f) {
  json marks = json::array();
  // Each highlight becomes a [start, end] pair, in the snippet's own order.
  for (const auto& mark : f.snippet.marks) marks.push_back(json::array({mark.start, mark.end}));
  return json{{"peer", f.peer},
              {"seq", f.seq},
              {"message", message_json(f.message)},
              {"snippet", f.snippet.text},
              {"marks", std::move(marks)},
              {"cutBefore", f.snippet.cut_before},
              {"cutAfter", f.snippet.cut_after}};
}

// limit is required and must lie between 1 and `most`; with max_found, for example, 0 and 201 are
// refused and 200 passes.
std::expected<std::size_t, std::string> read_limit(std::string_view command, const json& args,
                                                   std::int64_t most) {
  auto limit = member<std::int64_t>(command, args, "limit");
  if (!limit) return std::unexpected(limit.error());
  if (*limit < 1 || *limit > most)
    return invalid(command, "limit", "expected 1 to " + std::to_string(most));
  return static_cast<std::size_t>(*limit);
}

// One search at a time: each call takes over from the one before it, which
// stops at its next batch and answers as cancelled. The page searches again
// as the user types, and only the latest query matters.
CommandResult search(History& history, std::atomic<std::uint64_t>& latest, const json& args) {
  constexpr std::string_view command = "history:search";
  // The counter is raised before any argument is checked, so even a call refused below cancels the
  // search in progress. If call A takes ticket 5 and call B then takes 6, A's predicate sees 6 !=
  // 5 and returns true.
  const auto mine = ++latest;
  auto query = member<std::string>(command, args, "query");
  if (!query) return std::unexpected(query.error());
  if (query->size() > max_query)
    return invalid(command, "query", "expected at most " + std::to_string(max_query) + " bytes");
  Arguments read(command, args);
  auto peer = read.read_optional<std::string>("peer");
  if (!peer) return std::unexpected(peer.error());
  auto before = read.read_optional<std::int64_t>("before");
  if (!before) return std::unexpected(before.error());
  auto limit = read_limit(command, args, max_found);
  if (!limit) return std::unexpected(limit.error());
  std::optional<std::string_view> in;
  // `in` views the string inside `peer`, which lives until this function returns, past the search
  // call.
  if (*peer) in = **peer;
  auto findings = history.search(*query, in, *before, *limit,
                                 [&latest, mine] { return latest.load() != mine; });
  if (!findings) return std::unexpected(findings.error());
  json found = json::array();
  for (const auto& f : findings->found) found.push_back(found_json(f));
  // cancelled passes on whether History stopped early; older is the cursor for continuing the
  // search.
  return json{{"found", std::move(found)},
              {"older", cursor_json(findings->older)},
              {"cancelled", findings->cancelled}};
}

// Each part may be absent or null, which hands History nullopt rather than an empty list; an empty
// array or object hands it an empty one. The first bad item refuses the whole import before
// anything reaches History.
CommandResult import(History& history, const json& args) {
  constexpr std::string_view command = "history:import";
  std::optional<std::vector<Conversation>> conversations;
  std::optional<std::vector<PeerMessages>> messages;
  if (const auto found = args.find("conversations"); found != args.end() && !found->is_null()) {
    if (!found->is_array()) return invalid(command, "conversations", "expected an array");
    conversations.emplace();
    for (const auto& item : *found) {
      auto peer = member<std::string>(command, item, "peerPublicKey");
      auto last = member<std::string>(command, item, "lastMessage", max_content);
      auto at = member<std::int64_t>(command, item, "lastMessageAt");
      auto unread = member<std::int64_t>(command, item, "unread");
      if (!peer) return std::unexpected(peer.error());
      if (!last) return std::unexpected(last.error());
      if (!at) return std::unexpected(at.error());
      if (!unread) return std::unexpected(unread.error());
      // Only the four summary fields come from the input; the last two members stay empty.
      conversations->push_back({*peer, *last, *at, *unread, {}, {}});
    }
  }
  if (const auto found = args.find("messages"); found != args.end() && !found->is_null()) {
    if (!found->is_object()) return invalid(command, "messages", "expected an object");
    messages.emplace();
    // Peers are the object's keys, bounded like any name, and each maps to an array read message
    // by message.
    for (const auto& [peer, list] : found->items()) {
      if (peer.size() > max_name)
        return invalid(command, "messages",
                       "a peer key holds at most " + std::to_string(max_name) + " bytes");
      if (!list.is_array()) return invalid(command, "messages", "expected an array per peer");
      PeerMessages entry{peer, {}};
      for (const auto& item : list) {
        auto m = read_message(command, item);
        if (!m) return std::unexpected(m.error());
        entry.messages.push_back(std::move(*m));
      }
      messages->push_back(std::move(entry));
    }
  }
  auto done = history.import(conversations, messages);
  if (!done) return std::unexpected(done.error());
  // The three result fields are copied from History's answer unchanged.
  return json{{"conversations", done->conversations},
              {"messages", done->messages},
              {"doneBefore", done->done_before}};
}

// A key as the page writes it (base64url without padding), whatever form of
// base64 a relay wrote it in, so that the page finds its contacts' envelopes
// by sender; a text that is no base64 stays as it is.
std::string canonical_key(std::string_view text) {
  // Whitespace and any existing padding are dropped and the URL-safe letters mapped to the
  // standard ones. Padding is then added up to a multiple of four: a 43-character key gets one
  // "=", 42 characters get two, 44 none.
  std::string standard;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '=') continue;
    standard.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  standard.append((4 - standard.size() % 4) % 4, '=');
  const auto bytes = from_base64(standard);
  // A text that from_base64 refuses comes back exactly as given, whitespace included.
  if (!bytes) return std::string(text);
  // Re-encoding gives one spelling for every form of the same bytes; the padding is then removed
  // and + and / become - and _.
  std::string out = to_base64(*bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::ranges::replace(out, '+', '-');
  std::ranges::replace(out, '/', '_');
  return out;
}

// An error, or an answer that is not an array, passes through untouched. An envelope over
// max_envelope_text is dropped from both the stored list and the answer, so the page only sees
// what was stored.
asio::awaitable<CommandResult> poll_and_keep(History& history, CommandTask poll, json args) {
  auto answer = co_await poll(std::move(args));
  if (!answer || !answer->is_array()) co_return answer;
  std::vector<std::pair<std::string, std::string>> kept;
  json passed = json::array();
  for (auto& envelope : *answer) {
    const auto from = envelope.is_object() ? envelope.find("from") : envelope.end();
    // A missing or non-string "from" leaves the sender empty; the envelope is still kept.
    std::string sender = from != envelope.end() && from->is_string()
                             ? canonical_key(from->get_ref<const std::string&>())
                             : "";
    auto text = envelope.dump(-1, ' ', false, json::error_handler_t::replace);
    // No relay hands out more than 64 KiB of ciphertext: a larger envelope
    // is a relay's attempt to fill the disk, and is not kept.
    if (text.size() > max_envelope_text) {
      // The sender is cut to max_name bytes for the log line.
      std::cerr << "History: refused a polled envelope of " << text.size() << " bytes from "
                << sender.substr(0, max_name) << " (at most " << max_envelope_text << ")\n";
      continue;
    }
    kept.emplace_back(std::move(sender), std::move(text));
    passed.push_back(std::move(envelope));
  }
  // keep_waiting runs even with an empty list. If it fails, the whole answer becomes an error, so
  // the page never gets envelopes that were not stored.
  if (auto ok = history.keep_waiting(kept); !ok)
    co_return std::unexpected("Could not keep the polled envelopes: " + ok.error());
  // A checkpoint is only asked for when at least one envelope was stored.
  if (!kept.empty()) history.checkpoint("kept");
  co_return passed;
}

}  // namespace

CommandTask keep_polled(History& history, CommandTask poll) {
  // The task moves `poll` into itself and holds `history` by reference, so History must outlive
  // every task made here; each call forwards its args to poll_and_keep.
  return [&history, poll = std::move(poll)](json args) {
    return poll_and_keep(history, poll, std::move(args));
  };
}

void register_history_commands(CommandRegistry& registry, History& history) {
  add_immediate(registry, "history:conversations", [&history](const json&) -> CommandResult {
    // Summaries come back in the order History returns them, each through conversation_json.
    auto list = history.conversations();
    if (!list) return std::unexpected(list.error());
    json out = json::array();
    for (const auto& c : *list) out.push_back(conversation_json(c));
    return out;
  });
  add_immediate(registry, "history:messages", [&history](const json& args) -> CommandResult {
    // With no cursor the newest page is read, with before the page older than it, with after the
    // page newer than it. The older page answers with "older", the newer with "newer".
    constexpr std::string_view command = "history:messages";
    auto peer = member<std::string>(command, args, "peer");
    if (!peer) return std::unexpected(peer.error());
    Arguments read(command, args);
    auto before = read.read_optional<std::int64_t>("before");
    if (!before) return std::unexpected(before.error());
    auto after = read.read_optional<std::int64_t>("after");
    if (!after) return std::unexpected(after.error());
    auto limit = read_limit(command, args, max_page);
    if (!limit) return std::unexpected(limit.error());
    // Both cursors at once are refused; this is checked after the limit, so a bad limit is
    // reported first.
    if (*before && *after) return invalid(command, "after", "expected before or after, not both");
    if (*after) {
      auto later = history.messages_after(*peer, **after, *limit);
      if (!later) return std::unexpected(later.error());
      return json{{"messages", page_json(later->messages)}, {"newer", cursor_json(later->newer)}};
    }
    auto page = history.messages(*peer, *before, *limit);
    if (!page) return std::unexpected(page.error());
    return json{{"messages", page_json(page->messages)}, {"older", cursor_json(page->older)}};
  });
  // The pages on both sides of one message, which is the last of the older ones.
  add_immediate(registry, "history:around", [&history](const json& args) -> CommandResult {
    constexpr std::string_view command = "history:around";
    auto peer = member<std::string>(command, args, "peer");
    if (!peer) return std::unexpected(peer.error());
    auto seq = member<std::int64_t>(command, args, "seq");
    if (!seq) return std::unexpected(seq.error());
    // seq must be at least 1, and INT64_MAX is refused because seq + 1 below would overflow.
    if (*seq < 1 || *seq == INT64_MAX) return invalid(command, "seq", "expected a message's place");
    auto limit = read_limit(command, args, max_page);
    if (!limit) return std::unexpected(limit.error());
    // before is exclusive, so seq + 1 makes the message at seq the last of the older page, and
    // messages_after, exclusive too, starts just past it. With seq 40 and limit 3 that is 38, 39,
    // 40 and then 41, 42, 43, where those seqs exist.
    auto page = history.messages(*peer, *seq + 1, *limit);
    if (!page) return std::unexpected(page.error());
    auto later = history.messages_after(*peer, *seq, *limit);
    if (!later) return std::unexpected(later.error());
    json messages = page_json(page->messages);
    for (auto& m : page_json(later->messages)) messages.push_back(std::move(m));
    return json{{"messages", std::move(messages)},
                {"older", cursor_json(page->older)},
                {"newer", cursor_json(later->newer)}};
  });
  // The counter lives in a shared_ptr captured by the handler, so every copy of the handler shares
  // one counter for as long as any copy lives.
  add_immediate(registry, "history:search",
                [&history, latest = std::make_shared<std::atomic<std::uint64_t>>(0)](
                    const json& args) { return search(history, *latest, args); });
  add_immediate(registry, "history:append", [&history](const json& args) -> CommandResult {
    auto peer = member<std::string>("history:append", args, "peer");
    if (!peer) return std::unexpected(peer.error());
    // A missing message key reads as null, which read_message refuses as not an object.
    auto message =
        read_message("history:append", args.is_object() ? args.value("message", json()) : json());
    if (!message) return std::unexpected(message.error());
    return to_result(history.append(*peer, *message));
  });
  add_immediate(registry, "history:mark_read", [&history](const json& args) -> CommandResult {
    auto peer = member<std::string>("history:mark_read", args, "peer");
    if (!peer) return std::unexpected(peer.error());
    return to_result(history.mark_read(*peer));
  });
  add_immediate(registry, "history:mark_unread", [&history](const json& args) -> CommandResult {
    auto peer = member<std::string>("history:mark_unread", args, "peer");
    if (!peer) return std::unexpected(peer.error());
    return to_result(history.mark_unread(*peer));
  });
  add_immediate(registry, "history:delete_conversation",
                [&history](const json& args) -> CommandResult {
                  auto peer = member<std::string>("history:delete_conversation", args, "peer");
                  if (!peer) return std::unexpected(peer.error());
                  return to_result(history.remove_conversation(*peer));
                });
  add_immediate(registry, "history:clear",
                [&history](const json&) -> CommandResult { return to_result(history.clear()); });
  add_immediate(registry, "history:import",
                [&history](const json& args) -> CommandResult { return import(history, args); });
  add_immediate(registry, "history:waiting", [&history](const json& args) -> CommandResult {
    constexpr std::string_view command = "history:waiting";
    const Arguments arguments(command, args);
    // An absent after starts from 0.
    auto after = arguments.read_optional<std::int64_t>("after");
    if (!after) return std::unexpected(after.error());
    auto limit = arguments.read_optional<std::int64_t>("limit");
    if (!limit) return std::unexpected(limit.error());
    if (*limit && (**limit < 1 || **limit > max_page))
      return invalid(command, "limit", "expected 1 to " + std::to_string(max_page));
    std::optional<std::vector<std::string>> senders;
    // Absent or null senders hands History nullopt; an empty array hands it an empty list.
    if (const auto found = args.is_object() ? args.find("senders") : args.end();
        found != args.end() && !found->is_null()) {
      if (!found->is_array() || found->size() > max_contacts)
        return invalid(command, "senders",
                       "expected an array of at most " + std::to_string(max_contacts) + " keys");
      senders.emplace();
      for (const auto& sender : *found) {
        if (!sender.is_string() || sender.get_ref<const std::string&>().size() > max_name)
          return invalid(command, "senders",
                         "expected texts of at most " + std::to_string(max_name) + " bytes");
        senders->push_back(sender.get<std::string>());
      }
    }
    // Without a limit, everything (callers that read it whole).
    auto list = history.waiting(after->value_or(0),
                                *limit ? static_cast<std::size_t>(**limit) : SIZE_MAX, senders);
    if (!list) return std::unexpected(list.error());
    json out = json::array();
    for (const auto& p : *list) {
      // Kept as the relay sent it, so it reads back as JSON; a row damaged
      // on disk is left out rather than spoiling the whole list.
      auto envelope = vorn::json::parse_text(p.envelope);
      if (!envelope) continue;
      // Each row gives its waiting seq, which history:drop and history:add_received take back, its
      // sender and the envelope as JSON.
      out.push_back(json{{"seq", p.seq}, {"sender", p.sender}, {"envelope", std::move(*envelope)}});
    }
    return out;
  });
  add_immediate(registry, "history:add_received", [&history](const json& args) -> CommandResult {
    constexpr std::string_view command = "history:add_received";
    const auto found = args.is_object() ? args.find("received") : args.end();
    // A missing key and a wrong value get separate errors, and an empty array is refused like an
    // oversized one.
    if (found == args.end()) return invalid(command, "received", "missing required key received");
    if (!found->is_array() || found->empty() || found->size() > max_batch)
      return invalid(
          command, "received",
          "expected an array of 1 to " + std::to_string(max_batch) + " received messages");
    std::vector<ReceivedMessage> received;
    for (const auto& item : *found) {
      auto seq = member<std::int64_t>(command, item, "seq");
      if (!seq) return std::unexpected(seq.error());
      auto peer = member<std::string>(command, item, "peer");
      if (!peer) return std::unexpected(peer.error());
      auto id = member<std::string>(command, item, "messageId");
      if (!id) return std::unexpected(id.error());
      // member already bounds the id to max_name, so ids of 129 to 256 bytes fail here and longer
      // ones fail in member.
      if (id->empty() || id->size() > max_envelope_id)
        return invalid(command, "messageId",
                       "expected 1 to " + std::to_string(max_envelope_id) + " characters");
      auto message =
          read_message(command, item.is_object() ? item.value("message", json()) : json());
      if (!message) return std::unexpected(message.error());
      // Every item is checked before History sees any, so one bad item refuses the whole batch.
      received.push_back({*seq, std::move(*peer), std::move(*id), std::move(*message)});
    }
    auto filed = history.add_received(received);
    if (!filed) return std::unexpected(filed.error());
    json out = json::array();
    for (const bool one : *filed) out.push_back(one);
    return out;
  });
  add_immediate(registry, "history:drop", [&history](const json& args) -> CommandResult {
    // The seq goes to History without a range check.
    auto seq = member<std::int64_t>("history:drop", args, "seq");
    if (!seq) return std::unexpected(seq.error());
    return to_result(history.drop_waiting(*seq));
  });
  add_immediate(registry, "history:contacts", [&history](const json& args) -> CommandResult {
    constexpr std::string_view command = "history:contacts";
    const auto found = args.is_object() ? args.find("peers") : args.end();
    if (found == args.end()) return invalid(command, "peers", "missing required key peers");
    // Unlike senders in history:waiting, peers is required; it may still be an empty array.
    if (!found->is_array() || found->size() > max_contacts)
      return invalid(command, "peers",
                     "expected an array of at most " + std::to_string(max_contacts) + " keys");
    std::vector<std::string> peers;
    peers.reserve(found->size());
    for (const auto& peer : *found) {
      if (!peer.is_string() || peer.get_ref<const std::string&>().size() > max_name)
        return invalid(command, "peers",
                       "expected texts of at most " + std::to_string(max_name) + " bytes");
      peers.push_back(peer.get<std::string>());
    }
    return to_result(history.set_contacts(peers));
  });
  add_immediate(registry, "history:enqueue",
                [&history](const json& args) -> CommandResult { return enqueue(history, args); });
  add_immediate(registry, "history:outbox", [&history](const json&) -> CommandResult {
    auto list = history.outbox();
    if (!list) return std::unexpected(list.error());
    json out = json::array();
    for (const auto& o : *list) {
      // Rows whose stored text no longer parses are skipped, as in history:waiting.
      auto envelope = vorn::json::parse_text(o.envelope);
      if (!envelope) continue;
      out.push_back(json{{"peer", o.peer}, {"id", o.id}, {"envelope", std::move(*envelope)}});
    }
    return out;
  });
  add_immediate(registry, "history:mark",
                [&history](const json& args) -> CommandResult { return mark(history, args); });
  add_immediate(registry, "history:draft", [&history](const json& args) -> CommandResult {
    auto peer = member<std::string>("history:draft", args, "peer");
    if (!peer) return std::unexpected(peer.error());
    auto text = history.draft(*peer);
    if (!text) return std::unexpected(text.error());
    // Having no draft is answered as null, not as an empty text.
    return *text ? json(**text) : json(nullptr);
  });
  add_immediate(registry, "history:set_draft", [&history](const json& args) -> CommandResult {
    auto peer = member<std::string>("history:set_draft", args, "peer");
    if (!peer) return std::unexpected(peer.error());
    // An empty text is accepted and passed on like any other; the bound is max_content.
    auto text = member<std::string>("history:set_draft", args, "text", max_content);
    if (!text) return std::unexpected(text.error());
    return to_result(history.set_draft(*peer, *text));
  });
}

}  // namespace vorn::host::history
