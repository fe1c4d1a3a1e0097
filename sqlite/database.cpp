#include "sqlite/database.hpp"

#include "common/unique_fd.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace vorn::sqlite {
namespace {

constexpr int busy_timeout_ms = 5000;
constexpr mode_t owner_only = 0600;

// The database and its -wal and -shm files are the owner's alone, whatever
// the umask and whatever an earlier version left: SQLite gives the side files
// the main file's mode. None of them may be a symbolic link, which would have
// the writes land outside the folder the caller chose.
std::expected<void, std::string> prepare_files(const std::filesystem::path& path,
                                               const std::string& name) {
  const auto refuse_link = [&](const std::filesystem::path& file) {
    return std::unexpected(name + " " + path.string() + " cannot be opened: " +
                           file.filename().string() + " is a symbolic link, and is not followed");
  };
  UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, owner_only));
  if (!file.valid()) {
    if (errno == ELOOP) return refuse_link(path);
    return std::unexpected(name + " " + path.string() +
                           " cannot be opened: " + std::strerror(errno));
  }
  struct stat status {};
  if (::fstat(file.get(), &status) == 0 && (status.st_mode & 077) != 0)
    ::fchmod(file.get(), owner_only);
  for (const auto* suffix : {"-wal", "-shm"}) {
    const std::filesystem::path side = path.string() + suffix;
    struct stat side_status {};
    if (::lstat(side.c_str(), &side_status) != 0) continue;
    if (S_ISLNK(side_status.st_mode)) return refuse_link(side);
    if ((side_status.st_mode & 077) != 0) ::chmod(side.c_str(), owner_only);
  }
  return {};
}

bool is_file(const std::filesystem::path& path) {
  return !path.empty() && path != ":memory:" && !path.string().starts_with("file:");
}

}  // namespace

void Database::Closer::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}

std::expected<Database, std::string> Database::open(const std::filesystem::path& path,
                                                    Options options) {
  if (is_file(path)) {
    if (auto ready = prepare_files(path, options.name); !ready)
      return std::unexpected(ready.error());
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  Database db(raw, std::move(options.name));
  if (rc != SQLITE_OK)
    return std::unexpected(db.m_name + " " + path.string() + " cannot be opened: " +
                           (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  sqlite3_extended_result_codes(raw, 1);
  if (sqlite3_busy_timeout(raw, busy_timeout_ms) != SQLITE_OK)
    return std::unexpected(db.error_text(db.last_error()));
  // FULL makes every commit reach the disk before anyone is told it is kept;
  // WAL keeps readers and the single writer from blocking each other.
  // secure_delete is always set, because some builds turn it on by default.
  std::string pragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;";
  pragmas += options.secure_delete ? " PRAGMA secure_delete=ON;" : " PRAGMA secure_delete=OFF;";
  if (options.foreign_keys) pragmas += " PRAGMA foreign_keys=ON;";
  if (options.cache_kib > 0)
    pragmas += " PRAGMA cache_size=-" + std::to_string(options.cache_kib) + ";";
  if (options.mmap_mib > 0)
    pragmas += " PRAGMA mmap_size=" + std::to_string(std::int64_t{options.mmap_mib} << 20) + ";";
  if (auto r = db.execute(pragmas); !r) return std::unexpected(r.error());
  return db;
}

std::expected<void, std::string> Database::execute(std::string_view sql) {
  char* message = nullptr;
  const std::string text(sql);
  if (const int rc = sqlite3_exec(m_db.get(), text.c_str(), nullptr, nullptr, &message);
      rc != SQLITE_OK) {
    note_failure(rc);
    std::string error = message != nullptr ? message : last_error();
    sqlite3_free(message);
    return std::unexpected(error_text(error));
  }
  return {};
}

bool Database::in_transaction() const {
  return sqlite3_get_autocommit(m_db.get()) == 0;
}

std::string Database::last_error() const {
  return sqlite3_errmsg(m_db.get());
}

std::string Database::error_text(std::string_view detail) const {
  return m_name + " error: " + std::string(detail);
}

void Database::note_failure(int result_code) {
  if ((result_code & 0xff) == SQLITE_FULL) m_disk_full = true;
}

std::string Database::next_savepoint_name() {
  return "savepoint_" + std::to_string(++m_savepoints);
}

}  // namespace vorn::sqlite
