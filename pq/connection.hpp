#pragma once
// One PostgreSQL connection, as the relay opens it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pq/result.hpp"

struct pg_conn;

namespace vorn::pq {

/// One value bound to a `$n` parameter. Texts and bytes are sent as they are (no quoting, no
/// escaping: they never become part of the SQL); integers as their decimal text.
class Param {
 public:
  Param(std::nullptr_t) {}
  Param(std::int64_t value) : m_value(std::to_string(value)) {}
  Param(int value) : Param(static_cast<std::int64_t>(value)) {}
  Param(std::string_view value)
      : m_value(std::string(value)), m_zero_byte(value.find('\0') != std::string_view::npos) {}
  Param(const char* value) : Param(std::string_view(value)) {}
  Param(const std::string& value) : Param(std::string_view(value)) {}
  Param(std::span<const std::uint8_t> value) : m_value(value), m_binary(true) {}
  Param(const std::vector<std::uint8_t>& value) : Param(std::span<const std::uint8_t>(value)) {}

  [[nodiscard]] bool null() const { return std::holds_alternative<std::monostate>(m_value); }
  [[nodiscard]] bool binary() const { return m_binary; }
  /// A text holding a zero byte, which the server would cut short there: it is refused.
  [[nodiscard]] bool zero_byte() const { return m_zero_byte; }
  [[nodiscard]] const char* data() const;
  [[nodiscard]] int size() const;

 private:
  std::variant<std::monostate, std::string, std::span<const std::uint8_t>> m_value;
  bool m_binary = false;
  bool m_zero_byte = false;
};

/// A message sent with NOTIFY and received on a channel this connection listens to.
struct Notification {
  std::string channel;
  std::string payload;
  /// Process id of the server backend that sent it.
  int sender = 0;
};

/// What differs between the databases that use this wrapper.
struct Options {
  /// Names the database in error texts ("Database error: ...").
  std::string name = "Database";
  /// Tells the server who is connected (pg_stat_activity).
  std::string application_name = "vorn";
  /// Longest wait for the server when connecting, in seconds; the connection string may say
  /// otherwise.
  int connect_timeout_s = 10;
};

/// Where a connection being made without blocking stands (see Connection::start).
enum class Progress {
  reading,  ///< wait until the socket is readable, then advance()
  writing,  ///< wait until the socket is writable, then advance()
  ready,
  failed,
};

/// One open connection. Results keep no pointer to it; transactions do, so it must not move while
/// one is open.
class Connection {
 public:
  /// Connects with `conninfo`, a libpq connection string ("host=/run/postgresql dbname=relay")
  /// or URI ("postgresql://relay@db.example/relay"). The error never quotes `conninfo`, which may
  /// hold a password.
  static std::expected<Connection, std::string> open(std::string_view conninfo,
                                                     Options options = {});

  /// Starts connecting with `conninfo` without blocking: wait until socket() is writable, then
  /// call advance() each time the socket is ready for what it asked, until ready or failed. No
  /// time limit applies: the caller keeps its own. The connection probes an idle server (TCP
  /// keepalives), so that one that vanished is noticed by a connection that only listens.
  static std::expected<Connection, std::string> start(std::string_view conninfo,
                                                      Options options = {});
  /// One step of a connection started with start().
  Progress advance();
  /// Why advance() answered failed.
  [[nodiscard]] std::string failure() const;

  /// Runs SQL text without parameters (several statements allowed); the last statement's result.
  std::expected<Result, std::string> execute(std::string_view sql);
  /// Runs one statement with `$1`, `$2`… bound to `params`; a text with a zero byte is refused
  /// without running anything.
  std::expected<Result, std::string> query(std::string_view sql, std::span<const Param> params);
  std::expected<Result, std::string> query(std::string_view sql,
                                           std::initializer_list<Param> params = {}) {
    return query(sql, std::span<const Param>(params.begin(), params.size()));
  }

  /// Subscribes this connection to `channel` (any text: it is quoted as an identifier).
  std::expected<void, std::string> listen(std::string_view channel);
  /// Sends `payload` to every connection listening to `channel`, at once outside a transaction
  /// or at commit inside one.
  std::expected<void, std::string> notify(std::string_view channel, std::string_view payload);
  /// Sends `LISTEN channel` without waiting for its result, which take_notifications() reads
  /// (and reports when it failed).
  std::expected<void, std::string> send_listen(std::string_view channel);
  /// True while the results of a statement sent without waiting are not all in.
  [[nodiscard]] bool busy() const;
  /// Reads what the server has sent without waiting and returns the notifications received; a
  /// failed result of a statement sent earlier is an error.
  std::expected<std::vector<Notification>, std::string> take_notifications();
  /// Waits up to `timeout` for the server to send something, then takes the notifications.
  std::expected<std::vector<Notification>, std::string> wait_notifications(
      std::chrono::milliseconds timeout);
  /// The socket to watch for readability before take_notifications(); -1 when broken.
  [[nodiscard]] int socket() const;

  /// False once the connection to the server is lost.
  [[nodiscard]] bool alive() const;
  /// Connects again with the same settings; a connection that listened must listen again.
  std::expected<void, std::string> reconnect();
  /// True while a transaction is open (or failed and not yet rolled back).
  [[nodiscard]] bool in_transaction() const;
  /// The SQLSTATE of the last failed statement ("40001" for a serialization failure), or empty.
  [[nodiscard]] const std::string& last_state() const { return m_last_state; }
  /// `detail` as this database's error text.
  [[nodiscard]] std::string error_text(std::string_view detail) const;
  /// The server backend's process id, which a notification's sender names.
  [[nodiscard]] int backend_pid() const;

 private:
  struct Closer {
    void operator()(pg_conn* conn) const;
  };
  Connection(pg_conn* conn, Options options) : m_conn(conn), m_options(std::move(options)) {}
  std::expected<Result, std::string> check(Result result);
  std::string connection_error() const;
  std::unique_ptr<pg_conn, Closer> m_conn;
  Options m_options;
  std::string m_last_state;
};

/// The SQLSTATEs after which running the whole transaction again may succeed.
[[nodiscard]] bool worth_retrying(std::string_view state);

}  // namespace vorn::pq
