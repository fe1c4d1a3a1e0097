/*
 * Writes and reads the sealed backup file. The file starts with a fixed header: magic, a two-byte
 * big-endian version, the key id, the secretstream header, and a generic-hash check over all of
 * those. After the header come chunks, each a four-byte big-endian length followed by one
 * secretstream message. BackupKey derives both the stream key and the header id from one master
 * seed, and the writer and reader use it only while setting up. The writer seals each full
 * chunk_bytes piece as it fills and the remainder as the final chunk in finish, which then moves
 * the temporary file to its name; the reader checks the header in open and yields one
 * authenticated chunk per next call.
 */
#include "host/backup/sealed_file.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/key_record.hpp"

namespace vorn::host::backup {

namespace {

constexpr std::array<unsigned char, 8> magic = {'V', 'O', 'R', 'N', 'S', 'A', 'V', 'E'};
constexpr std::size_t stream_header_bytes = crypto_secretstream_xchacha20poly1305_HEADERBYTES;
constexpr std::size_t check_bytes = 16;
// With libsodium's 24-byte stream header, 8 magic + 2 version + 16 id + 24 puts the check at byte
// 50, so header_bytes is 66.
constexpr std::size_t check_offset = magic.size() + 2 + key_id_bytes + stream_header_bytes;
constexpr std::size_t header_bytes = check_offset + check_bytes;
// Sealing adds ABYTES (17) to each plaintext chunk, so a full one is 65536 + 17 = 65553 bytes; the
// static_assert below keeps that within the four-byte length frame.
constexpr std::size_t sealed_chunk_bytes =
    chunk_bytes + crypto_secretstream_xchacha20poly1305_ABYTES;
// Both subkeys come from this one context under different ids, so the stream key and the id key
// differ though they share a seed.
constexpr char kdf_context[crypto_kdf_CONTEXTBYTES + 1] = "vornsauv";
constexpr std::uint64_t stream_subkey = 1;
constexpr std::uint64_t id_subkey = 2;

static_assert(key_bytes == crypto_kdf_KEYBYTES);
static_assert(key_bytes == crypto_secretstream_xchacha20poly1305_KEYBYTES);
static_assert(key_id_bytes >= crypto_generichash_BYTES_MIN);
static_assert(check_bytes >= crypto_generichash_BYTES_MIN);
static_assert(sizeof kdf_context == crypto_kdf_CONTEXTBYTES + 1);
static_assert(sealed_chunk_bytes <= UINT32_MAX);

std::string damaged() {
  return std::string(refused_damaged);
}

// Reads errno when called, so it must be built right after the failing call, before anything else
// can change errno.
std::string io_error(std::string_view what, const std::filesystem::path& file) {
  return "Impossible " + std::string(what) + " " + file.filename().string() + " : " +
         std::strerror(errno);
}

// The header's own check: a changed byte anywhere in the header is damage,
// told apart from a header that is whole but made with another key.
std::array<unsigned char, check_bytes> header_check(std::span<const unsigned char> header) {
  // Hashes only the bytes before check_offset, so the stored check is never part of its own input.
  std::array<unsigned char, check_bytes> out{};
  crypto_generichash(out.data(), out.size(), header.data(), check_offset, nullptr, 0);
  return out;
}

// Big-endian, most significant byte first: 65553 (0x10011) becomes 00 01 00 11; get_u32 reverses
// it.
void put_u32(unsigned char* out, std::uint32_t value) {
  out[0] = static_cast<unsigned char>(value >> 24);
  out[1] = static_cast<unsigned char>(value >> 16);
  out[2] = static_cast<unsigned char>(value >> 8);
  out[3] = static_cast<unsigned char>(value);
}

std::uint32_t get_u32(const unsigned char* in) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
         std::uint32_t{in[3]};
}

bool write_all(std::FILE* file, const unsigned char* data, std::size_t size) {
  return std::fwrite(data, 1, size, file) == size;
}

}  // namespace

void FileCloser::operator()(std::FILE* file) const {
  std::fclose(file);
}

// ---- key ----

BackupKey::BackupKey() : m_secret(std::make_unique<Secret>()) {}
BackupKey::BackupKey(BackupKey&&) noexcept = default;
// Wipes the key this object holds before taking the other's; a self-move is skipped so the key is
// not wiped in place.
BackupKey& BackupKey::operator=(BackupKey&& other) noexcept {
  if (this != &other) {
    if (m_secret) sodium_memzero(m_secret.get(), sizeof(Secret));
    m_secret = std::move(other.m_secret);
  }
  return *this;
}
// A moved-from key has a null m_secret, hence the check here and in move assignment.
BackupKey::~BackupKey() {
  if (m_secret) sodium_memzero(m_secret.get(), sizeof(Secret));
}

// The stream key is subkey 1 itself; the id is a hash of subkey 2, so the header shows neither
// key.
BackupKey BackupKey::from_seed(std::span<const unsigned char, key_bytes> seed) {
  BackupKey out;
  crypto_kdf_derive_from_key(out.m_secret->key.data(), key_bytes, stream_subkey, kdf_context,
                             seed.data());
  std::array<unsigned char, key_bytes> id_key{};
  crypto_kdf_derive_from_key(id_key.data(), id_key.size(), id_subkey, kdf_context, seed.data());
  crypto_generichash(out.m_secret->id.data(), key_id_bytes, id_key.data(), id_key.size(), nullptr,
                     0);
  sodium_memzero(id_key.data(), id_key.size());
  return out;
}

// libsodium's 64-byte Ed25519 secret key begins with its 32-byte seed, so the first key_bytes of
// the decoded value serve as the master seed. A decode whose length is not exactly 64 is refused.
std::expected<BackupKey, std::string> BackupKey::from_key_record(std::string_view record) {
  const auto unusable = [] {
    return std::unexpected(std::string("La clé de l'identité est illisible : pas de sauvegarde"));
  };
  auto keys = read_key_record(record);
  if (!keys || !keys->identity_secret_key) return unusable();
  auto& text = *keys->identity_secret_key;
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
  std::size_t size = 0;
  const bool decoded =
      sodium_base642bin(secret.data(), secret.size(), text.data(), text.size(), nullptr, &size,
                        nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) == 0 &&
      size == secret.size();
  // The base64 text in the parsed record and the decoded buffer are wiped on every path, success
  // or not.
  sodium_memzero(text.data(), text.size());
  if (!decoded) {
    sodium_memzero(secret.data(), secret.size());
    return unusable();
  }
  auto key = from_seed(std::span<const unsigned char, key_bytes>(secret.data(), key_bytes));
  sodium_memzero(secret.data(), secret.size());
  return key;
}

// ---- writer ----

struct SealedWriter::State {
  std::filesystem::path file;
  // Hidden temporary file beside the target; empty until mkstemp has made it.
  std::filesystem::path part;
  File out;
  crypto_secretstream_xchacha20poly1305_state stream{};
  std::array<unsigned char, header_bytes> header{};
  // Plaintext not yet sealed, never more than chunk_bytes.
  std::vector<unsigned char> plain;
  // Output frame reused per chunk: four length bytes, then up to sealed_chunk_bytes of ciphertext.
  std::vector<unsigned char> chunk;
  bool first = true;
  bool finished = false;
  // Closes before removing. Unless finish got as far as the rename, the temporary file goes, which
  // covers every failure return in create as well as a writer dropped midway.
  ~State() {
    sodium_memzero(&stream, sizeof stream);
    if (!plain.empty()) sodium_memzero(plain.data(), plain.size());
    out.reset();
    if (!finished && !part.empty()) {
      std::error_code ec;
      std::filesystem::remove(part, ec);
    }
  }
};

SealedWriter::SealedWriter(std::unique_ptr<State> state) : m_state(std::move(state)) {}
SealedWriter::SealedWriter(SealedWriter&&) noexcept = default;
SealedWriter::~SealedWriter() = default;

std::expected<SealedWriter, std::string> SealedWriter::create(const std::filesystem::path& file,
                                                              const BackupKey& key) {
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium n'a pas démarré"));
  auto state = std::make_unique<State>();
  state->file = file;
  std::string pattern =
      (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  // Made in the target's own folder so the final rename stays within one filesystem.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return std::unexpected(io_error("d'écrire dans le dossier de", file));
  state->part = pattern;
  state->out.reset(::fdopen(fd, "wb"));
  if (!state->out) {
    ::close(fd);
    return std::unexpected(io_error("d'écrire", file));
  }

  auto& header = state->header;
  std::ranges::copy(magic, header.begin());
  header[magic.size()] = static_cast<unsigned char>(format_version >> 8);
  header[magic.size() + 1] = static_cast<unsigned char>(format_version);
  std::ranges::copy(key.id(), header.begin() + magic.size() + 2);
  crypto_secretstream_xchacha20poly1305_init_push(
      &state->stream, header.data() + magic.size() + 2 + key_id_bytes, key.key());
  // Computed after init_push has filled in the stream header, so the check covers it too.
  const auto check = header_check(header);
  std::ranges::copy(check, header.begin() + check_offset);
  // Returning here drops the state, whose destructor removes the temporary file.
  if (!write_all(state->out.get(), header.data(), header.size()))
    return std::unexpected(io_error("d'écrire", file));
  state->plain.reserve(chunk_bytes);
  state->chunk.resize(4 + sealed_chunk_bytes);
  return SealedWriter(std::move(state));
}

std::expected<void, std::string> SealedWriter::seal(bool last) {
  auto& s = *m_state;
  // The first chunk carries the header as additional data: the header is
  // bound to the content, not only checked for itself.
  unsigned long long size = 0;
  crypto_secretstream_xchacha20poly1305_push(
      &s.stream, s.chunk.data() + 4, &size, s.plain.data(), s.plain.size(),
      s.first ? s.header.data() : nullptr, s.first ? s.header.size() : 0,
      last ? crypto_secretstream_xchacha20poly1305_TAG_FINAL
           : crypto_secretstream_xchacha20poly1305_TAG_MESSAGE);
  s.first = false;
  // The frame's length is the sealed size, plaintext plus 17, never the plaintext size.
  put_u32(s.chunk.data(), static_cast<std::uint32_t>(size));
  sodium_memzero(s.plain.data(), s.plain.size());
  s.plain.clear();
  if (!write_all(s.out.get(), s.chunk.data(), 4 + size))
    return std::unexpected(io_error("d'écrire", s.file));
  return {};
}

// Fills plain and seals each time it reaches chunk_bytes. Writing 100000 bytes into an empty
// buffer seals 65536 and keeps 34464 for later. Input ending exactly on a boundary leaves plain
// empty, so finish then seals an empty final chunk.
std::expected<void, std::string> SealedWriter::write(std::string_view bytes) {
  auto& s = *m_state;
  while (!bytes.empty()) {
    const auto take = std::min(bytes.size(), chunk_bytes - s.plain.size());
    s.plain.insert(s.plain.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes.remove_prefix(take);
    if (s.plain.size() == chunk_bytes) {
      if (auto ok = seal(false); !ok) return ok;
    }
  }
  return {};
}

// Order matters: seal the final chunk, flush and fsync, close, set mode, rename. The file only
// takes its name once its content is on disk.
std::expected<void, std::string> SealedWriter::finish() {
  auto& s = *m_state;
  if (auto ok = seal(true); !ok) return ok;
  if (std::fflush(s.out.get()) != 0 || ::fsync(::fileno(s.out.get())) != 0)
    return std::unexpected(io_error("d'écrire", s.file));
  if (std::fclose(s.out.release()) != 0) return std::unexpected(io_error("d'écrire", s.file));
  ::chmod(s.part.c_str(), 0600);
  if (::rename(s.part.c_str(), s.file.c_str()) != 0)
    return std::unexpected(io_error("de nommer", s.file));
  // Set only after the rename succeeds, so any earlier failure still lets the destructor remove
  // the temporary file.
  s.finished = true;
  // The new name is durable only once the folder is.
  const int dir = ::open(s.file.parent_path().empty() ? "." : s.file.parent_path().c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// ---- reader ----

struct SealedReader::State {
  File in;
  // From fstat at open, for progress.
  std::uint64_t size = 0;
  // Counts bytes consumed through read: the header, then each length and chunk.
  std::uint64_t position = 0;
  crypto_secretstream_xchacha20poly1305_state stream{};
  std::array<unsigned char, header_bytes> header{};
  std::vector<unsigned char> sealed;
  std::vector<unsigned char> plain;
  bool first = true;
  bool ended = false;
  ~State() {
    sodium_memzero(&stream, sizeof stream);
    if (!plain.empty()) sodium_memzero(plain.data(), plain.size());
  }
  // A short read returns false and leaves position unchanged; callers treat it as damage.
  bool read(unsigned char* out, std::size_t count) {
    if (std::fread(out, 1, count, in.get()) != count) return false;
    position += count;
    return true;
  }
};

SealedReader::SealedReader(std::unique_ptr<State> state) : m_state(std::move(state)) {}
SealedReader::SealedReader(SealedReader&&) noexcept = default;
SealedReader::~SealedReader() = default;

std::expected<SealedReader, std::string> SealedReader::open(const std::filesystem::path& file,
                                                            const BackupKey& key) {
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium n'a pas démarré"));
  auto state = std::make_unique<State>();
  // Without O_NONBLOCK, opening a named pipe would wait for a writer for ever;
  // a regular file reads the same either way.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(io_error("de lire", file));
  state->in.reset(::fdopen(fd, "rb"));
  if (!state->in) {
    ::close(fd);
    return std::unexpected(io_error("de lire", file));
  }
  struct stat info {};
  // A folder, a device or a pipe is no backup; nor is a file too short to
  // hold a header and one chunk.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(damaged());
  state->size = static_cast<std::uint64_t>(info.st_size);
  // The smallest possible backup is 66 header bytes + 4 length bytes + 17 for an empty final chunk
  // = 87 bytes.
  if (state->size < header_bytes + 4 + crypto_secretstream_xchacha20poly1305_ABYTES)
    return std::unexpected(damaged());

  auto& header = state->header;
  if (!state->read(header.data(), header.size())) return std::unexpected(damaged());
  // The checks run in this order: magic, header check, version, key id. A foreign file and a
  // damaged header are therefore refused before the key is even compared.
  if (!std::ranges::equal(std::span(header).first(magic.size()), magic))
    return std::unexpected(damaged());
  const auto check = header_check(header);
  if (sodium_memcmp(check.data(), header.data() + check_offset, check_bytes) != 0)
    return std::unexpected(damaged());
  const std::uint16_t version =
      static_cast<std::uint16_t>((header[magic.size()] << 8) | header[magic.size() + 1]);
  // A newer version gets its own message, while an older or unknown one reads as damage.
  if (version > format_version) return std::unexpected(std::string(refused_newer));
  if (version != format_version) return std::unexpected(damaged());
  // Compared with sodium_memcmp, which takes time independent of where the bytes differ.
  if (sodium_memcmp(header.data() + magic.size() + 2, key.id().data(), key_id_bytes) != 0)
    return std::unexpected(std::string(refused_other_identity));
  if (crypto_secretstream_xchacha20poly1305_init_pull(
          &state->stream, header.data() + magic.size() + 2 + key_id_bytes, key.key()) != 0)
    return std::unexpected(damaged());
  // Sized once for the largest chunk, then reused by every next call.
  state->sealed.resize(sealed_chunk_bytes);
  state->plain.resize(chunk_bytes);
  return SealedReader(std::move(state));
}

std::expected<std::optional<std::span<const unsigned char>>, std::string> SealedReader::next() {
  auto& s = *m_state;
  // Once the final chunk has been read, every later call returns nullopt without reading.
  if (s.ended) return std::optional<std::span<const unsigned char>>();
  std::array<unsigned char, 4> length{};
  // The file ends only after the chunk marked last: an end before it is a cut.
  if (!s.read(length.data(), length.size())) return std::unexpected(damaged());
  const auto size = get_u32(length.data());
  // Anything shorter than 17 bytes or longer than 65553 cannot be a chunk this format writes, so
  // it is refused before reading it.
  if (size < crypto_secretstream_xchacha20poly1305_ABYTES || size > sealed_chunk_bytes)
    return std::unexpected(damaged());
  if (!s.read(s.sealed.data(), size)) return std::unexpected(damaged());
  unsigned long long plain_size = 0;
  unsigned char tag = 0;
  const bool opened = crypto_secretstream_xchacha20poly1305_pull(
                          &s.stream, s.plain.data(), &plain_size, &tag, s.sealed.data(), size,
                          s.first ? s.header.data() : nullptr, s.first ? s.header.size() : 0) == 0;
  if (!opened) return std::unexpected(damaged());
  s.first = false;
  if (tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL) {
    // Bytes after the last chunk are damage too.
    if (std::fgetc(s.in.get()) != EOF) return std::unexpected(damaged());
    s.ended = true;
  } else if (tag != crypto_secretstream_xchacha20poly1305_TAG_MESSAGE) {
    return std::unexpected(damaged());
  }
  // The span points into the reused plain buffer, so it is valid only until the next call.
  return std::optional(std::span<const unsigned char>(s.plain.data(), plain_size));
}

std::uint64_t SealedReader::position() const {
  return m_state->position;
}
std::uint64_t SealedReader::size() const {
  return m_state->size;
}

}  // namespace vorn::host::backup
