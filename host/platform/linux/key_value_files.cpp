/*
 * Implements the store files on Linux. Names are checked first, files are read with links refused
 * and must parse as a JSON object, and stores are loaded once per name and then addressed by an
 * increasing FileId. Every change runs under one mutex on a copy of the entries. The copy is
 * written to a temporary file, fsynced and renamed over the store, and it replaces the entries in
 * memory only after that succeeds.
 */
#include "host/platform/key_value_files.hpp"

#include "common/unique_fd.hpp"
#include "json/parse.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace vorn::host::platform {

namespace {

// Shared by reading, where O_NOFOLLOW fails with ELOOP, and by saving, where lstat finds the link.
constexpr std::string_view link_text =
    "it is a symbolic link, which is not followed out of the data folder";

std::string errno_text(int error) {
  return std::strerror(error);
}

// Returns 0 or the errno of the failing write, and retries after EINTR and after short writes. For
// example, 100 bytes written as 60 leaves the last 40 for the next pass.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The rename is durable only once the folder's entry is on disk too.
void sync_folder(const std::filesystem::path& dir) {
  // Failures here are ignored: the new file is already in place under the store's name.
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) ::fsync(folder.get());
}

std::string dump(const nlohmann::ordered_json& entries) {
  // Compact output. The strict handler throws on invalid UTF-8 in a string instead of replacing
  // it; write() catches the throw.
  return entries.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

}  // namespace

std::expected<void, std::string> check_store_name(std::string_view name) {
  // Refuses an empty name, ".", any name containing ".." (so "a..b" as well), and any slash,
  // backslash or NUL. The explicit length 3 keeps the NUL in the set; the literal alone would end
  // before it.
  const bool plain = !name.empty() && name != "." && name.find("..") == std::string_view::npos &&
                     name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
  if (plain) return {};
  std::string shown(name);
  // NULs are shown as '?' so that the message stays printable.
  std::replace(shown.begin(), shown.end(), '\0', '?');
  return std::unexpected("Invalid store name \"" + shown +
                         "\": a store is named by a plain file name (no folders, no \"..\")");
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes) {
  const auto name = path.filename().string();
  const auto fail = [&name](std::string_view what, int error) {
    return std::unexpected("Failed to save store " + name + ": " + std::string(what) + ": " +
                           errno_text(error));
  };
  // A bare file name has an empty parent, so the current folder is used.
  const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("cannot create its folder", ec.value());
  // The rename would replace a planted link rather than write through it, but
  // a link where a store should be means someone else was here: say so.
  if (struct stat status{}; ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
    return std::unexpected("Failed to save store " + name + ": " + std::string(link_text));

  // The temporary file sits in the same folder so that the rename stays on one filesystem.
  // mkostemp replaces the X's in place, so the string has to be writable.
  std::string temp = (dir / ("." + name + ".XXXXXX")).string();
  // mkstemp creates the file with owner-only access: store files may hold secrets.
  UniqueFd file(::mkostemp(temp.data(), O_CLOEXEC));
  if (!file.valid()) return fail("cannot create a temporary file", errno);
  // Called on every failure after the temporary file exists. After a successful rename there is
  // nothing left to remove.
  auto discard = [&temp] { ::unlink(temp.c_str()); };

  if (const int error = write_all(file.get(), bytes); error != 0) {
    discard();
    return fail("write failed", error);
  }
  // Without this fsync a crash after the rename could leave the store's name on a file whose data
  // never reached the disk.
  if (::fsync(file.get()) != 0) {
    const int error = errno;
    discard();
    return fail("fsync failed", error);
  }
  // An error reported by close counts as a failed save like any other.
  if (const int error = file.close(); error != 0) {
    discard();
    return fail("close failed", error);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    discard();
    return fail("rename failed", error);
  }
  sync_folder(dir);
  return {};
}

std::expected<nlohmann::ordered_json, std::string> read_store_file(
    const std::filesystem::path& path) {
  const auto name = path.filename().string();
  // O_NOFOLLOW refuses a link in the last path component.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) {
    // A store that was never written loads as empty; its first change creates the file.
    if (errno == ENOENT) return nlohmann::ordered_json::object();
    if (errno == ELOOP)
      return std::unexpected("Failed to read store " + name + ": " + std::string(link_text));
    return std::unexpected("Failed to read store " + name + ": " + errno_text(errno));
  }
  std::string text;
  // Reads in 64 KiB pieces until read returns 0 at end of file.
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("Failed to read store " + name + ": " + errno_text(errno));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Read with the depth limit of every other outside JSON: a planted file
  // nested deeply enough would otherwise overflow the stack when copied.
  auto entries = json::parse_text(text);
  if (!entries) {
    return std::unexpected("Store " + name + " is damaged: " + entries.error());
  }
  // Text such as "[1,2]" or "3" parses but is refused here, and the file is left untouched.
  if (!entries->is_object()) {
    return std::unexpected("Store " + name + " is damaged: it does not hold a JSON object");
  }
  return std::move(*entries);
}

KeyValueFiles::KeyValueFiles(std::filesystem::path dir) : m_dir(std::move(dir)) {}

std::expected<FileId, std::string> KeyValueFiles::load(std::string_view name) {
  // Invalid names are rejected before the lock, so they never reach the filesystem or m_open.
  if (auto valid = check_store_name(name); !valid) return std::unexpected(valid.error());
  const std::lock_guard lock(m_mutex);
  // A name that is already open returns its id without re-reading the file; reload does the
  // re-reading.
  for (const auto& [id, store] : m_open) {
    if (store.name == name) return id;
  }
  // The read happens under the lock, so two threads loading one name cannot both insert it.
  auto entries = read_store_file(m_dir / name);
  if (!entries) return std::unexpected(entries.error());
  // Ids start at 1 and are never reused. A failed read consumes no id.
  const FileId id = m_next_id++;
  m_open.emplace(id, Open{std::string(name), std::move(*entries)});
  return id;
}

std::optional<FileId> KeyValueFiles::find(std::string_view name) const {
  const std::lock_guard lock(m_mutex);
  for (const auto& [id, store] : m_open) {
    if (store.name == name) return id;
  }
  return std::nullopt;
}

// Callers hold m_mutex and use the pointer only while they hold it.
std::expected<KeyValueFiles::Open*, std::string> KeyValueFiles::find_open(FileId id) {
  const auto found = m_open.find(id);
  if (found == m_open.end())
    return std::unexpected("Store " + std::to_string(id) + " is not loaded");
  return &found->second;
}

std::expected<const KeyValueFiles::Open*, std::string> KeyValueFiles::find_open(FileId id) const {
  const auto found = m_open.find(id);
  if (found == m_open.end())
    return std::unexpected("Store " + std::to_string(id) + " is not loaded");
  return &found->second;
}

std::expected<std::optional<nlohmann::ordered_json>, std::string> KeyValueFiles::get(
    FileId id, std::string_view key) const {
  const std::lock_guard lock(m_mutex);
  auto store = find_open(id);
  if (!store) return std::unexpected(store.error());
  const auto& entries = (*store)->entries;
  const auto found = entries.find(key);
  if (found == entries.end()) return std::nullopt;
  // Returns a copy of the value, so the caller can use it after the lock is released.
  return *found;
}

std::expected<nlohmann::ordered_json, std::string> KeyValueFiles::entries(FileId id) const {
  const std::lock_guard lock(m_mutex);
  auto store = find_open(id);
  if (!store) return std::unexpected(store.error());
  return (*store)->entries;
}

std::expected<void, std::string> KeyValueFiles::write(const Open& store,
                                                      const nlohmann::ordered_json& entries) {
  try {
    // A throw from dump means nothing is written. Through change() the entries in memory then stay
    // as they were.
    return write_file_atomically(m_dir / store.name, dump(entries));
  } catch (const nlohmann::ordered_json::exception& e) {
    return std::unexpected("Failed to save store " + store.name + ": " + e.what());
  }
}

// Applies a change to a copy and keeps it only once it is on disk, so a failed
// write leaves memory and file agreeing. A change that changed nothing is not
// written.
std::expected<bool, std::string> KeyValueFiles::change(FileId id, const Change& apply) {
  const std::lock_guard lock(m_mutex);
  auto store = find_open(id);
  if (!store) return std::unexpected(store.error());
  // A copy: if apply or the write fails, the stored entries are untouched. Removing an absent key
  // returns false before any disk access.
  auto entries = (*store)->entries;
  const bool changed = apply(entries);
  if (!changed) return false;
  if (auto written = write(**store, entries); !written) return std::unexpected(written.error());
  (*store)->entries = std::move(entries);
  return changed;
}

std::expected<void, std::string> KeyValueFiles::set(FileId id, std::string_view key,
                                                    nlohmann::ordered_json value) {
  // Always reports a change, so setting a key to its current value still rewrites the file.
  auto done = change(id, [&](nlohmann::ordered_json& entries) {
    entries[std::string(key)] = std::move(value);
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<bool, std::string> KeyValueFiles::remove(FileId id, std::string_view key) {
  // Erasing an absent key gives 0: the result is false, with no error and no write.
  return change(
      id, [key](nlohmann::ordered_json& entries) { return entries.erase(std::string(key)) > 0; });
}

std::expected<void, std::string> KeyValueFiles::clear(FileId id) {
  // Always writes, even when the store is already empty.
  auto done = change(id, [](nlohmann::ordered_json& entries) {
    entries = nlohmann::ordered_json::object();
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<void, std::string> KeyValueFiles::reload(FileId id) {
  const std::lock_guard lock(m_mutex);
  auto store = find_open(id);
  if (!store) return std::unexpected(store.error());
  // When the read fails (a damaged file, a link, an I/O error) the entries in memory are kept. A
  // file that has disappeared reads as empty and clears them.
  auto entries = read_store_file(m_dir / (*store)->name);
  if (!entries) return std::unexpected(entries.error());
  (*store)->entries = std::move(*entries);
  return {};
}

std::expected<void, std::string> KeyValueFiles::save(FileId id) {
  const std::lock_guard lock(m_mutex);
  auto store = find_open(id);
  if (!store) return std::unexpected(store.error());
  // Writes the entries in memory unconditionally, which also recreates a store file that was
  // deleted from disk.
  return write(**store, (*store)->entries);
}

std::unique_ptr<KeyValueFiles> make_key_value_files(std::filesystem::path dir) {
  return std::make_unique<KeyValueFiles>(std::move(dir));
}

}  // namespace vorn::host::platform
