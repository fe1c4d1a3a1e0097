/*
 * Reads and writes message rows and single numbers for the history's other code, passing each
 * SQLite failure on unchanged through fail(). read_message_row decodes the eight message_columns
 * from a caller-chosen offset, with read_state turning a state name into a State or the
 * damaged-record failure. bind_message fills the eleven placeholders of insert_message_sql and
 * binds nothing for envelope_id, state, reason or received_at when the message has none.
 * insert_message prepares, binds and runs that statement for a single message.
 */
#include "host/history/rows.hpp"

#include "host/history/sealing.hpp"

namespace vorn::host::history {

std::expected<std::optional<std::int64_t>, std::string> single_int(
    sqlite::Database& db, std::string_view sql, std::initializer_list<std::string_view> texts) {
  auto stmt = sqlite::Statement::prepare(db, sql);
  if (!stmt) return fail(stmt);
  int index = 1;
  for (auto text : texts) stmt->bind(index++, text);
  auto row = stmt->step();
  if (!row) return fail(row);
  // A query that yields no row gives an empty optional, not a failure.
  if (!*row) return std::optional<std::int64_t>();
  return std::optional(stmt->column_int(0));
}

std::expected<std::optional<State>, std::string> read_state(const sqlite::Row& row, int index) {
  if (row.column_null(index)) return std::optional<State>();
  auto state = state_named(row.column_text(index));
  if (!state) return std::unexpected(std::string(damaged_record));
  return state;
}

std::expected<void, std::string> read_message_row(const sqlite::Row& row, int first, Message& m) {
  // The state is checked before any field is written, so on a bad state name `m` is left as it
  // was.
  auto state = read_state(row, first + 5);
  if (!state) return fail(state);
  m.id = row.column_text(first);
  m.from = row.column_text(first + 1);
  m.to = row.column_text(first + 2);
  m.timestamp = row.column_int(first + 3);
  m.sent = row.column_int(first + 4) != 0;
  m.state = *state;
  // A NULL reason reads as an empty string.
  m.reason = row.column_null(first + 6) ? "" : row.column_text(first + 6);
  m.received_at =
      row.column_null(first + 7) ? std::nullopt : std::optional(row.column_int(first + 7));
  return {};
}

std::optional<State> own_state(const Message& message) {
  if (!message.sent) return std::nullopt;
  // An own message without a state counts as sent; a received one gives none, so its state column
  // is not bound.
  return message.state.value_or(State::sent);
}

void bind_message(sqlite::Statement& insert, std::string_view peer, const Message& message,
                  std::span<const unsigned char> sealed,
                  std::optional<std::string_view> envelope_id) {
  // Reset first so that one prepared statement can be run again for each message.
  insert.reset();
  insert.bind(1, peer).bind(2, message.id).bind(3, sealed);
  insert.bind(4, message.from).bind(5, message.to).bind(6, message.timestamp);
  insert.bind(7, std::int64_t{message.sent ? 1 : 0});
  if (envelope_id) insert.bind(8, *envelope_id);
  const auto state = own_state(message);
  if (state) insert.bind(9, state_name(*state));
  // A reason is bound only for a failed message.
  if (state == State::failed) insert.bind(10, message.reason);
  if (message.received_at) insert.bind(11, *message.received_at);
}

std::expected<void, std::string> insert_message(sqlite::Database& db, std::string_view peer,
                                                const Message& message,
                                                std::span<const unsigned char> sealed,
                                                std::optional<std::string_view> envelope_id) {
  auto insert = sqlite::Statement::prepare(db, insert_message_sql);
  if (!insert) return fail(insert);
  bind_message(*insert, peer, message, sealed, envelope_id);
  if (auto ok = insert->run(); !ok) return fail(ok);
  return {};
}

}  // namespace vorn::host::history
