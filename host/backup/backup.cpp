/*
 * Writes and restores backup files. The history and the page's own data become one JSON object per
 * line, each with a single member that names its kind, streamed through SealedWriter. Reading runs
 * SealedReader's chunks through LineReader and feeds the records to History::merge. The first line
 * is an about record whose kind must match and whose message count sets the progress total. A page
 * record follows, then whatever History::walk gives: conversations, messages, drafts and outgoing
 * items. Each record is read against a fixed layout, and any mismatch gives the same damaged-file
 * refusal.
 */
#include "host/backup/backup.hpp"

#include <sodium.h>

#include <ctime>
#include <optional>

#include "json/parse.hpp"
#include "json/record.hpp"

namespace vorn::host::backup {

namespace {

using json = nlohmann::ordered_json;

// Written into the about record and checked on restore, so a sealed file of another kind is
// refused as damaged.
constexpr std::string_view content_kind = "vorn-sauvegarde";
// Messages between two updates of the progress the page reads.
constexpr std::int64_t progress_every = 1024;
// The longest record: a message holds at most a relay envelope's text, and
// the page's records are small. Longer is damage, not a reason to grow.
constexpr std::size_t max_line = 16 * 1024 * 1024;

// Every framing or shape error ends in this one message, so callers see a single kind of damage.
std::unexpected<std::string> damaged() {
  return std::unexpected(std::string(refused_damaged));
}

// Lines of JSON, written through the sealed stream.
class LineWriter {
 public:
  explicit LineWriter(SealedWriter& out) : m_out(out) {}
  // The line is built in a member buffer and wiped after each write; the write's result is passed
  // on unchanged.
  std::expected<void, std::string> add(const json& record) {
    m_line = record.dump();
    m_line += '\n';
    auto ok = m_out.write(m_line);
    sodium_memzero(m_line.data(), m_line.size());
    return ok;
  }

 private:
  SealedWriter& m_out;
  std::string m_line;
};

// Lines of JSON, read back chunk by chunk.
class LineReader {
 public:
  explicit LineReader(SealedReader& in) : m_in(in) {}
  // Wipes whatever is still buffered, including an unfinished line left behind by an error.
  ~LineReader() { sodium_memzero(m_buffer.data(), m_buffer.size()); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next record; nullopt at the authenticated end of the file.
  std::expected<std::optional<json>, std::string> next() {
    for (;;) {
      // Searches from m_start, the first byte not yet consumed. Complete lines are parsed where
      // they lie.
      const auto end = m_buffer.find('\n', m_start);
      if (end != std::string::npos) {
        auto record =
            vorn::json::parse_text(std::string_view(m_buffer).substr(m_start, end - m_start));
        m_start = end + 1;
        // A record must be an object with exactly one member, its kind; read_backup relies on this
        // when it takes begin().
        if (!record || !record->is_object() || record->size() != 1) return damaged();
        return std::optional(std::move(*record));
      }
      // An unfinished line longer than 16 MiB is refused before more is read, so a file with no
      // newlines cannot grow the buffer without bound.
      if (m_buffer.size() - m_start > max_line) return damaged();
      // Keep only the unfinished line before reading more.
      sodium_memzero(m_buffer.data(), m_start);
      m_buffer.erase(0, m_start);
      m_start = 0;
      auto chunk = m_in.next();
      if (!chunk) return std::unexpected(chunk.error());
      // At the end of the stream, leftover bytes are a last line without its newline, which add
      // never writes, so they count as damage.
      if (!*chunk) {
        if (!m_buffer.empty()) return damaged();
        return std::optional<json>();
      }
      m_buffer.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
    }
  }

 private:
  SealedReader& m_in;
  std::string m_buffer;
  std::size_t m_start = 0;
};

// Member names here must match ConversationJson's layout, which reads them back.
json conversation_record(const history::Conversation& c) {
  return json{{"conversation",
               {{"peer", c.peer},
                {"lastMessage", c.last_message},
                {"lastMessageAt", c.last_at},
                {"unread", c.unread}}}};
}

// Optional members are written only when set, because read_as treats a member that is present but
// null as damage.
json message_record(std::string_view peer, const history::Message& m) {
  json record{{"peer", peer},   {"id", m.id}, {"content", m.content},
              {"from", m.from}, {"to", m.to}, {"timestamp", m.timestamp},
              {"sent", m.sent}};
  if (m.state) record["state"] = history::state_name(*m.state);
  if (!m.reason.empty()) record["reason"] = m.reason;
  if (m.received_at) record["receivedAt"] = *m.received_at;
  return json{{"message", std::move(record)}};
}

// Anything that is not a draft is read as an outgoing item, and std::get throws
// std::bad_variant_access if it is not one.
json extra_record(const history::MergeItem& item) {
  if (const auto* d = std::get_if<history::Draft>(&item))
    return json{{"draft", {{"peer", d->peer}, {"text", d->text}}}};
  const auto& o = std::get<history::Outgoing>(item);
  return json{{"outgoing", {{"peer", o.peer}, {"id", o.id}, {"envelope", o.envelope}}}};
}

// The records' layouts. A sealed file that authenticated but holds the
// wrong shapes is damaged all the same.
struct AboutJson {
  std::string kind;
  std::int64_t messages = 0;

  // Declares only kind and messages; the about record is also written with createdAt.
  static constexpr auto json_layout() {
    return vorn::json::layout("About", vorn::json::field("kind", &AboutJson::kind),
                              vorn::json::field("messages", &AboutJson::messages));
  }
};

struct ConversationJson {
  std::string peer;
  std::string last_message;
  std::int64_t last_at = 0;
  std::int64_t unread = 0;

  static constexpr auto json_layout() {
    using C = ConversationJson;
    return vorn::json::layout("Conversation", vorn::json::field("peer", &C::peer),
                              vorn::json::field("lastMessage", &C::last_message),
                              vorn::json::field("lastMessageAt", &C::last_at),
                              vorn::json::field("unread", &C::unread));
  }
};

struct MessageJson {
  std::string peer;
  std::string id;
  std::string content;
  std::string from;
  std::string to;
  std::int64_t timestamp = 0;
  bool sent = false;
  std::optional<std::string> state;
  std::optional<std::string> reason;
  // Files of earlier versions have no arrival time: those messages show as before.
  std::optional<std::int64_t> received_at;

  static constexpr auto json_layout() {
    using M = MessageJson;
    return vorn::json::layout(
        "Message", vorn::json::field("peer", &M::peer), vorn::json::field("id", &M::id),
        vorn::json::field("content", &M::content), vorn::json::field("from", &M::from),
        vorn::json::field("to", &M::to), vorn::json::field("timestamp", &M::timestamp),
        vorn::json::field("sent", &M::sent), vorn::json::field("state", &M::state),
        vorn::json::field("reason", &M::reason), vorn::json::field("receivedAt", &M::received_at));
  }
};

struct DraftJson {
  std::string peer;
  std::string text;

  static constexpr auto json_layout() {
    return vorn::json::layout("Draft", vorn::json::field("peer", &DraftJson::peer),
                              vorn::json::field("text", &DraftJson::text));
  }
};

struct OutgoingJson {
  std::string peer;
  std::string id;
  std::string envelope;

  static constexpr auto json_layout() {
    return vorn::json::layout("Outgoing", vorn::json::field("peer", &OutgoingJson::peer),
                              vorn::json::field("id", &OutgoingJson::id),
                              vorn::json::field("envelope", &OutgoingJson::envelope));
  }
};

// This program writes an optional member only when it has a value: one
// that is there but null is damage, like any other wrong shape.
template <class R>
std::optional<R> read_as(const json& value) {
  // The fold runs over every declared member. For example, {"state": null} on a message fails even
  // though state is optional.
  R record;
  vorn::json::Reader reader;
  if (!vorn::json::read_value(value, record, reader)) return std::nullopt;
  const bool has_null = std::apply(
      [&](const auto&... field) {
        return ((value.contains(field.name) && value[field.name].is_null()) || ...);
      },
      R::json_layout().fields);
  if (has_null) return std::nullopt;
  return record;
}

std::optional<history::Conversation> read_conversation(const json& v) {
  auto read = read_as<ConversationJson>(v);
  // A negative unread count is refused; the other numbers are taken as stored.
  if (!read || read->unread < 0) return std::nullopt;
  history::Conversation c;
  c.peer = std::move(read->peer);
  c.last_message = std::move(read->last_message);
  c.last_at = read->last_at;
  c.unread = read->unread;
  return c;
}

std::optional<history::PeerMessage> read_message(const json& v) {
  auto read = read_as<MessageJson>(v);
  if (!read) return std::nullopt;
  history::PeerMessage item{std::move(read->peer), {}};
  auto& m = item.message;
  m.id = std::move(read->id);
  m.content = std::move(read->content);
  m.from = std::move(read->from);
  m.to = std::move(read->to);
  m.timestamp = read->timestamp;
  m.sent = read->sent;
  if (read->state) {
    // A state name that is present but unknown is damage, not a message without a state.
    m.state = history::state_named(*read->state);
    if (!m.state) return std::nullopt;
  }
  // A missing reason becomes an empty one, matching message_record, which leaves empty reasons
  // out.
  m.reason = read->reason.value_or("");
  m.received_at = read->received_at;
  return item;
}

// Only "draft" and "outgoing" are passed here; any name other than "draft" is read as outgoing.
std::optional<history::MergeItem> read_extra(std::string_view name, const json& v) {
  if (name == "draft") {
    auto read = read_as<DraftJson>(v);
    if (!read) return std::nullopt;
    return history::Draft{std::move(read->peer), std::move(read->text)};
  }
  auto read = read_as<OutgoingJson>(v);
  if (!read) return std::nullopt;
  return history::Outgoing{std::move(read->peer), std::move(read->id), std::move(read->envelope)};
}

}  // namespace

std::string file_name_for(std::chrono::system_clock::time_point when) {
  // The name uses the UTC day from gmtime_r, so it changes at midnight UTC. The 64-byte buffer
  // holds the fixed pattern with a four-digit year.
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm day{};
  ::gmtime_r(&t, &day);
  char text[64];
  std::strftime(text, sizeof text, "vorn-sauvegarde-%Y-%m-%d.vornbackup", &day);
  return text;
}

// Steps run in a fixed order: count the messages, open the sealed file, write about, write page,
// walk the history, finish. Any error returns at once.
std::expected<Exported, std::string> write_backup(const std::filesystem::path& file,
                                                  const BackupKey& key, history::History& history,
                                                  const json& page, Progress* progress) {
  // The page must be null or an object, the same rule the restore checks.
  if (!page.is_null() && !page.is_object())
    return std::unexpected(std::string("Les données de la page doivent être un objet"));
  // The count is taken before the walk and stored in the about record. Both progress totals come
  // from it, not from the number of messages actually written.
  auto total = history.message_count();
  if (!total) return std::unexpected(total.error());
  if (progress) {
    progress->done = 0;
    progress->total = *total;
  }
  auto out = SealedWriter::create(file, key);
  if (!out) return std::unexpected(out.error());
  LineWriter lines(*out);
  // createdAt is in milliseconds since the epoch.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (auto ok = lines.add(
          json{{"about", {{"kind", content_kind}, {"createdAt", now}, {"messages", *total}}}});
      !ok)
    return std::unexpected(ok.error());
  if (auto ok = lines.add(json{{"page", page}}); !ok) return std::unexpected(ok.error());
  Exported exported;
  auto walked = history.walk(
      [&](const history::Conversation& c) {
        ++exported.conversations;
        return lines.add(conversation_record(c));
      },
      [&](std::string_view peer, const history::Message& m) {
        ++exported.messages;
        // Every 1024th message updates progress and calls history.checkpoint. For example, the
        // 2048th sets done to 2048, and until the 3072nd the page keeps seeing 2048.
        if (exported.messages % progress_every == 0) {
          if (progress) progress->done = exported.messages;
          history.checkpoint("backup");
        }
        return lines.add(message_record(peer, m));
      },
      [&](const history::MergeItem& item) { return lines.add(extra_record(item)); });
  if (!walked) return std::unexpected(walked.error());
  // finish ends the sealed stream; the reader reports an end only at that authenticated end.
  if (auto ok = out->finish(); !ok) return std::unexpected(ok.error());
  // Sets done to the count written, which may differ from the total counted before the walk.
  if (progress) progress->done = exported.messages;
  return exported;
}

// The about record must come first. Everything after it is pulled by History::merge through the
// lambda, one MergeItem per call, until it returns nullopt.
std::expected<Restored, std::string> read_backup(const std::filesystem::path& file,
                                                 const BackupKey& key, history::History& history,
                                                 Progress* progress) {
  auto in = SealedReader::open(file, key);
  if (!in) return std::unexpected(in.error());
  LineReader lines(*in);
  auto about = lines.next();
  if (!about) return std::unexpected(about.error());
  // An empty file, or a first record of another kind, is damage.
  if (!*about || !(*about)->contains("about")) return damaged();
  const auto what = read_as<AboutJson>((**about)["about"]);
  if (!what || what->kind != content_kind) return damaged();
  // The total is taken from the file as stored, so done can stay below it until the end of the
  // restore.
  const std::int64_t total = what->messages;
  if (progress) {
    progress->done = 0;
    progress->total = total;
  }

  Restored restored;
  std::int64_t read = 0;
  auto merged =
      history.merge([&]() -> std::expected<std::optional<history::MergeItem>, std::string> {
        // Loops only to pass over records that give no item: the page record and kinds this code
        // does not know.
        for (;;) {
          auto record = lines.next();
          if (!record) return std::unexpected(record.error());
          if (!*record) return std::optional<history::MergeItem>();
          // begin() is the record's single member, which LineReader requires of every record it
          // returns.
          const auto entry = (*record)->begin();
          const auto& name = entry.key();
          const auto& value = entry.value();
          if (name == "conversation") {
            auto c = read_conversation(value);
            if (!c) return damaged();
            return std::optional<history::MergeItem>(std::move(*c));
          }
          if (name == "message") {
            auto m = read_message(value);
            if (!m) return damaged();
            // Counts messages read, apart from the total. As in export, every 1024th updates
            // progress and calls checkpoint.
            if (++read % progress_every == 0) {
              if (progress) progress->done = read;
              history.checkpoint("backup");
            }
            return std::optional<history::MergeItem>(std::move(*m));
          }
          if (name == "draft" || name == "outgoing") {
            auto item = read_extra(name, value);
            if (!item) return damaged();
            return std::optional<history::MergeItem>(std::move(*item));
          }
          if (name == "page") {
            if (!value.is_null() && !value.is_object()) return damaged();
            // A later page record replaces an earlier one; the page is returned to the caller, not
            // merged into the history.
            restored.page = value;
          }
          // Records of kinds this version does not know are passed over.
        }
      });
  if (!merged) return std::unexpected(merged.error());
  // When the merge succeeds, done is set to the about record's total whatever number was read.
  if (progress) progress->done = progress->total.load();
  restored.merged = *merged;
  return restored;
}

}  // namespace vorn::host::backup
