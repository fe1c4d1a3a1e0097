/*
 * Wraps a libpq connection. open connects and blocks, bounded by a timeout. start begins a
 * non-blocking connect that the caller drives with advance, waiting on socket() between calls.
 * Statements run through execute (plain text) or query (Param values bound as text or binary).
 * Every result passes check, which turns a failed status into an error text prefixed with the
 * connection's name and keeps its SQLSTATE in m_last_state for worth_retrying. LISTEN and NOTIFY
 * go through listen, send_listen and notify. take_notifications and wait_notifications first drain
 * any finished results of a statement sent without waiting, then collect the pending
 * notifications.
 */
#include "pq/connection.hpp"

#include <poll.h>

#include <array>

#include <libpq-fe.h>

namespace vorn::pq {
namespace {

// libpq's messages end in a line feed and may run over several lines.
std::string trimmed(const char* message) {
  // A null message yields an empty string. Only trailing line feeds and spaces are removed; the
  // inner lines stay.
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

// An empty byte span still yields a non-null pointer, into a static byte, so an empty binary value
// is not sent as NULL. Any other alternative yields nullptr.
const char* Param::data() const {
  if (const auto* text = std::get_if<std::string>(&m_value)) return text->c_str();
  // libpq sends NULL for a null pointer, whatever the length.
  static const char empty = 0;
  if (const auto* bytes = std::get_if<std::span<const std::uint8_t>>(&m_value))
    return bytes->empty() ? &empty : reinterpret_cast<const char*>(bytes->data());
  return nullptr;
}

int Param::size() const {
  if (const auto* text = std::get_if<std::string>(&m_value)) return static_cast<int>(text->size());
  if (const auto* bytes = std::get_if<std::span<const std::uint8_t>>(&m_value))
    return static_cast<int>(bytes->size());
  return 0;
}

void Connection::Closer::operator()(pg_conn* conn) const {
  PQfinish(conn);
}

// With expand_dbname set to 1, libpq treats the dbname value as a full connection string. Each
// keyword array ends in nullptr.
std::expected<Connection, std::string> Connection::open(std::string_view conninfo,
                                                        Options options) {
  const std::string info(conninfo);
  const std::string timeout = std::to_string(options.connect_timeout_s);
  // Later keywords win, so the connection string comes last and may override the defaults.
  const std::array<const char*, 5> keywords = {"connect_timeout", "application_name",
                                               "client_encoding", "dbname", nullptr};
  const std::array<const char*, 5> values = {timeout.c_str(), options.application_name.c_str(),
                                             "UTF8", info.c_str(), nullptr};
  // options are moved into conn, so everything below reads conn.m_options. On every early return
  // conn is destroyed, and its Closer calls PQfinish.
  Connection conn(PQconnectdbParams(keywords.data(), values.data(), 1), std::move(options));
  // A null handle here means libpq could not allocate one.
  if (!conn.m_conn) return std::unexpected(conn.error_text("out of memory"));
  if (PQstatus(conn.m_conn.get()) != CONNECTION_OK)
    return std::unexpected(conn.m_options.name + " cannot be reached: " + conn.connection_error());
  // Quiet the notices (a table that already exists, say): they would go to standard error.
  PQsetNoticeProcessor(
      conn.m_conn.get(), [](void*, const char*) {}, nullptr);
  return conn;
}

// Unlike open, this sets no connect_timeout. The keepalive values ask TCP to probe after 30 idle
// seconds, every 10 seconds, and to give up after 3 unanswered probes.
std::expected<Connection, std::string> Connection::start(std::string_view conninfo,
                                                         Options options) {
  const std::string info(conninfo);
  // Later keywords win, so the connection string comes last and may override the defaults.
  const std::array<const char*, 7> keywords = {"application_name",
                                               "client_encoding",
                                               "keepalives_idle",
                                               "keepalives_interval",
                                               "keepalives_count",
                                               "dbname",
                                               nullptr};
  const std::array<const char*, 7> values = {
      options.application_name.c_str(), "UTF8", "30", "10", "3", info.c_str(), nullptr};
  Connection conn(PQconnectStartParams(keywords.data(), values.data(), 1), std::move(options));
  if (!conn.m_conn) return std::unexpected(conn.error_text("out of memory"));
  // Any status other than CONNECTION_BAD means the connection is still in progress; advance must
  // be called until it reports ready or failed.
  if (PQstatus(conn.m_conn.get()) == CONNECTION_BAD)
    return std::unexpected(conn.m_options.name + " cannot be reached: " + conn.connection_error());
  PQsetNoticeProcessor(
      conn.m_conn.get(), [](void*, const char*) {}, nullptr);
  return conn;
}

// After reading or writing, the caller waits for the socket to become readable or writable before
// calling again. After failed, failure() gives the text.
Progress Connection::advance() {
  switch (PQconnectPoll(m_conn.get())) {
    case PGRES_POLLING_READING:
      return Progress::reading;
    case PGRES_POLLING_WRITING:
      return Progress::writing;
    case PGRES_POLLING_OK:
      return Progress::ready;
    default:
      return Progress::failed;
  }
}

std::string Connection::failure() const {
  return m_options.name + " cannot be reached: " + connection_error();
}

std::string Connection::connection_error() const {
  return trimmed(PQerrorMessage(m_conn.get()));
}

std::string Connection::error_text(std::string_view detail) const {
  return m_options.name + " error: " + std::string(detail);
}

// PQresultStatus of a null result is a fatal error, so a null result falls through to the second
// test. That test covers a lost connection, and state 08006 is set by hand because no server
// answer exists. Otherwise the server's SQLSTATE is kept, and its one-line primary message is
// preferred over the full multi-line text.
std::expected<Result, std::string> Connection::check(Result result) {
  const auto status = PQresultStatus(result.handle());
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
  if (result.handle() == nullptr || !alive()) {
    m_last_state = "08006";  // connection failure
    return std::unexpected(error_text("connection lost: " + connection_error()));
  }
  const char* state = PQresultErrorField(result.handle(), PG_DIAG_SQLSTATE);
  m_last_state = state != nullptr ? state : "";
  const char* primary = PQresultErrorField(result.handle(), PG_DIAG_MESSAGE_PRIMARY);
  return std::unexpected(error_text(
      primary != nullptr ? trimmed(primary) : trimmed(PQresultErrorMessage(result.handle()))));
}

// The state is cleared first, so after a success m_last_state is empty.
std::expected<Result, std::string> Connection::execute(std::string_view sql) {
  m_last_state.clear();
  return check(Result(PQexec(m_conn.get(), std::string(sql).c_str())));
}

std::expected<Result, std::string> Connection::query(std::string_view sql,
                                                     std::span<const Param> params) {
  m_last_state.clear();
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  values.reserve(params.size());
  // Any parameter whose zero_byte() holds is refused before anything is sent, and is named by its
  // 1-based $ number.
  for (std::size_t i = 0; i < params.size(); ++i)
    if (params[i].zero_byte())
      return std::unexpected(error_text("cannot bind parameter " + std::to_string(i + 1) +
                                        ": text holds a zero byte"));
  for (const auto& p : params) {
    values.push_back(p.data());
    lengths.push_back(p.size());
    formats.push_back(p.binary() ? 1 : 0);
  }
  // Null parameter types let the server infer each type, and the final 0 asks for text results.
  return check(
      Result(PQexecParams(m_conn.get(), std::string(sql).c_str(), static_cast<int>(params.size()),
                          nullptr, values.data(), lengths.data(), formats.data(), 0)));
}

std::expected<void, std::string> Connection::listen(std::string_view channel) {
  // PQescapeIdentifier quotes the channel as an identifier, so its case and special characters are
  // kept. The quoted string is freed with PQfreemem.
  std::unique_ptr<char, decltype(&PQfreemem)> quoted(
      PQescapeIdentifier(m_conn.get(), channel.data(), channel.size()), &PQfreemem);
  if (!quoted) return std::unexpected(error_text(connection_error()));
  if (auto r = execute("LISTEN " + std::string(quoted.get())); !r)
    return std::unexpected(r.error());
  return {};
}

// Sends LISTEN without waiting. The server's answer, including an error, is collected later by
// take_notifications.
std::expected<void, std::string> Connection::send_listen(std::string_view channel) {
  std::unique_ptr<char, decltype(&PQfreemem)> quoted(
      PQescapeIdentifier(m_conn.get(), channel.data(), channel.size()), &PQfreemem);
  if (!quoted) return std::unexpected(error_text(connection_error()));
  const std::string sql = "LISTEN " + std::string(quoted.get());
  if (PQsendQuery(m_conn.get(), sql.c_str()) == 0)
    return std::unexpected(error_text(connection_error()));
  return {};
}

std::expected<void, std::string> Connection::notify(std::string_view channel,
                                                    std::string_view payload) {
  // Binding the channel and payload as parameters lets pg_notify take any text as values rather
  // than as SQL.
  if (auto r = query("SELECT pg_notify($1, $2)", {channel, payload}); !r)
    return std::unexpected(r.error());
  return {};
}

std::expected<std::vector<Notification>, std::string> Connection::take_notifications() {
  // PQconsumeInput reads whatever has arrived on the socket without blocking.
  if (PQconsumeInput(m_conn.get()) == 0 || !alive())
    return std::unexpected(error_text("connection lost: " + connection_error()));
  // Results of a statement sent without waiting, once they are all in.
  while (PQisBusy(m_conn.get()) == 0) {
    pg_result* raw = PQgetResult(m_conn.get());
    if (raw == nullptr) break;
    if (auto r = check(Result(raw)); !r) return std::unexpected(r.error());
  }
  std::vector<Notification> out;
  while (PGnotify* raw = PQnotifies(m_conn.get())) {
    // Each notification is freed with PQfreemem at the end of its iteration, after its fields have
    // been used.
    std::unique_ptr<PGnotify, decltype(&PQfreemem)> owned(raw, &PQfreemem);
    out.push_back({raw->relname, raw->extra != nullptr ? raw->extra : "", raw->be_pid});
  }
  return out;
}

std::expected<std::vector<Notification>, std::string> Connection::wait_notifications(
    std::chrono::milliseconds timeout) {
  // What an earlier read already brought in is answered without waiting.
  auto ready = take_notifications();
  if (!ready || !ready->empty()) return ready;
  // poll waits until the socket is readable or the timeout ends. A timeout leaves the second take
  // empty, which returns an empty list.
  pollfd watched{.fd = socket(), .events = POLLIN, .revents = 0};
  // PQsocket returns -1 when there is no server connection.
  if (watched.fd < 0) return std::unexpected(error_text("connection lost"));
  if (::poll(&watched, 1, static_cast<int>(timeout.count())) < 0)
    return std::unexpected(error_text("cannot wait for the server"));
  return take_notifications();
}

bool Connection::busy() const {
  return PQisBusy(m_conn.get()) != 0;
}

int Connection::socket() const {
  return PQsocket(m_conn.get());
}

bool Connection::alive() const {
  return PQstatus(m_conn.get()) == CONNECTION_OK;
}

std::expected<void, std::string> Connection::reconnect() {
  // PQreset blocks while it closes the connection and reconnects with the same parameters.
  PQreset(m_conn.get());
  if (!alive())
    return std::unexpected(m_options.name + " cannot be reached: " + connection_error());
  return {};
}

bool Connection::in_transaction() const {
  const auto status = PQtransactionStatus(m_conn.get());
  // A command still in progress (ACTIVE) also counts. Idle and unknown states do not.
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
}

int Connection::backend_pid() const {
  return PQbackendPID(m_conn.get());
}

// These are the standard SQLSTATE codes for a serialization failure and a detected deadlock.
// Callers pass the state that check kept.
bool worth_retrying(std::string_view state) {
  return state == "40001" || state == "40P01";
}

}  // namespace vorn::pq
