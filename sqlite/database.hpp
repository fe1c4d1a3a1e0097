#pragma once
// One SQLite connection, as the relay server and the host's history both open it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;

namespace vorn::sqlite {

/// What differs between the databases that use this wrapper; the rest is common to all.
struct Options {
  /// Names the database in error texts ("Database error: ...").
  std::string name = "Database";
  /// Overwrites freed pages, so deleted rows do not linger in the file. The cost is that a
  /// removal writes as much as it frees.
  bool secure_delete = false;
  /// Enforces FOREIGN KEY clauses.
  bool foreign_keys = false;
  /// Page cache in KiB; 0 keeps SQLite's default.
  int cache_kib = 0;
  /// Reads the file through a memory map of up to this many MiB; 0 reads by copies.
  int mmap_mib = 0;
};

/// One open connection in WAL mode with full synchronisation, waiting up to 5 s on a lock.
/// Statements and transactions keep a pointer to it: it must not move while they live.
class Database {
 public:
  /// Opens (creating when missing) the database at `path`; ":memory:" works for tests.
  static std::expected<Database, std::string> open(const std::filesystem::path& path,
                                                   Options options = {});

  /// Runs SQL text that returns no rows (several statements allowed).
  std::expected<void, std::string> execute(std::string_view sql);
  /// True while a transaction is open (SQLite may end one by itself after some errors).
  [[nodiscard]] bool in_transaction() const;
  /// The connection's last error text.
  [[nodiscard]] std::string last_error() const;
  /// `detail` as this database's error text.
  [[nodiscard]] std::string error_text(std::string_view detail) const;
  /// The raw handle, for the statements.
  [[nodiscard]] sqlite3* handle() const { return m_db.get(); }

  /// True when some write failed for want of disk space since the last call; clears it.
  bool take_disk_full() { return std::exchange(m_disk_full, false); }
  /// Notes a failure for want of disk space when `result_code` says so (statements call it).
  void note_failure(int result_code);

  /// A savepoint name no other savepoint of this connection has had.
  std::string next_savepoint_name();

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  Database(sqlite3* db, std::string name) : m_db(db), m_name(std::move(name)) {}
  std::unique_ptr<sqlite3, Closer> m_db;
  std::string m_name;
  bool m_disk_full = false;
  std::uint64_t m_savepoints = 0;
};

}  // namespace vorn::sqlite
