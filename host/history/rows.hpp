#pragma once
// What the history's rooms share in reading and writing rows: a message's
// columns, one number, and a failure passed on as it is.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/history/records.hpp"
#include "sqlite/database.hpp"
#include "sqlite/statement.hpp"

namespace vorn::host::history {

/// The failure of `outcome`, for a caller whose own result is of another type.
template <typename T>
std::unexpected<std::string> fail(const std::expected<T, std::string>& outcome) {
  return std::unexpected(outcome.error());
}

/// Runs `sql` with text parameters; the first column of the first row, none without a row.
std::expected<std::optional<std::int64_t>, std::string> single_int(
    sqlite::Database& db, std::string_view sql, std::initializer_list<std::string_view> texts);

/// The message columns every reader asks for, in this order, after the columns of its own.
inline constexpr std::string_view message_columns =
    "id, sender, recipient, ts, sent, state, reason, received_at";

/// Fills `m` but its text from the columns of `message_columns`, from `first` on.
std::expected<void, std::string> read_message_row(const sqlite::Row& row, int first, Message& m);
/// A state column; none for NULL, a failure for a name no state has.
std::expected<std::optional<State>, std::string> read_state(const sqlite::Row& row, int index);
/// The state an own message is stored with; none for a received one.
std::optional<State> own_state(const Message& message);

/// Inserts one message; prepared once, it takes bind_message() and run() for each.
inline constexpr std::string_view insert_message_sql =
    "INSERT INTO messages"
    " (peer, id, content, sender, recipient, ts, sent, envelope_id, state, reason, received_at)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
/// Binds `message` of `peer`, its text sealed already, to a statement of `insert_message_sql`
/// (what it does not carry stays NULL).
void bind_message(sqlite::Statement& insert, std::string_view peer, const Message& message,
                  std::span<const unsigned char> sealed,
                  std::optional<std::string_view> envelope_id = {});
/// Adds `message`, its text sealed already, to the messages of `peer`.
std::expected<void, std::string> insert_message(sqlite::Database& db, std::string_view peer,
                                                const Message& message,
                                                std::span<const unsigned char> sealed,
                                                std::optional<std::string_view> envelope_id = {});

}  // namespace vorn::host::history
