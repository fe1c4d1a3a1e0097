#pragma once
// The backup file's outer layer: a short header in the clear, then the
// content in authenticated chunks (libsodium's crypto_secretstream), so that
// a changed, cut or lengthened file is noticed before any of it is used.

#include <array>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::host::backup {

inline constexpr std::string_view refused_other_identity =
    "Cette sauvegarde appartient à une autre identité";
inline constexpr std::string_view refused_damaged = "Sauvegarde endommagée ou incomplète";
inline constexpr std::string_view refused_newer =
    "Cette sauvegarde vient d'une version plus récente de Vorn";

inline constexpr std::size_t key_bytes = 32;
inline constexpr std::size_t key_id_bytes = 16;
/// Plaintext bytes per chunk; the last chunk may be shorter (or empty).
inline constexpr std::size_t chunk_bytes = 64 * 1024;
inline constexpr std::uint16_t format_version = 1;

/// The key that seals one identity's backups, and the id that names it in
/// the header. Wiped when it goes.
class BackupKey {
 public:
  /// Derives both from the identity's key record (its JSON text): the
  /// Ed25519 seed in identitySecretKey is the master key of a libsodium key
  /// derivation with a context of its own, so the backup key is neither the
  /// identity key nor the encryption key, and the id reveals neither.
  static std::expected<BackupKey, std::string> from_key_record(std::string_view record);
  /// From a master seed of key_bytes bytes (tests and benches).
  static BackupKey from_seed(std::span<const unsigned char, key_bytes> seed);

  BackupKey(BackupKey&&) noexcept;
  BackupKey& operator=(BackupKey&&) noexcept;
  BackupKey(const BackupKey&) = delete;
  BackupKey& operator=(const BackupKey&) = delete;
  ~BackupKey();

  [[nodiscard]] const unsigned char* key() const { return m_secret->key.data(); }
  [[nodiscard]] const std::array<unsigned char, key_id_bytes>& id() const { return m_secret->id; }

 private:
  struct Secret {
    std::array<unsigned char, key_bytes> key{};
    std::array<unsigned char, key_id_bytes> id{};
  };
  BackupKey();
  std::unique_ptr<Secret> m_secret;
};

struct FileCloser {
  void operator()(std::FILE* file) const;
};
using File = std::unique_ptr<std::FILE, FileCloser>;

/// Writes a sealed file next to its final place and moves it there only
/// once it is whole: a failure or a crash never leaves a half-written file
/// under the final name.
class SealedWriter {
 public:
  static std::expected<SealedWriter, std::string> create(const std::filesystem::path& file,
                                                         const BackupKey& key);
  SealedWriter(SealedWriter&&) noexcept;
  SealedWriter& operator=(SealedWriter&&) = delete;
  SealedWriter(const SealedWriter&) = delete;
  SealedWriter& operator=(const SealedWriter&) = delete;
  ~SealedWriter();

  std::expected<void, std::string> write(std::string_view bytes);
  /// Seals the last chunk, flushes to the disk and gives the file its name.
  std::expected<void, std::string> finish();

 private:
  struct State;
  explicit SealedWriter(std::unique_ptr<State> state);
  std::expected<void, std::string> seal(bool last);
  std::unique_ptr<State> m_state;
};

/// Reads a sealed file chunk by chunk; nothing comes out of a chunk that
/// did not authenticate.
class SealedReader {
 public:
  /// Checks the header: a file that is not a backup, or is damaged there, is
  /// refused at once, without reading further; one made with another key
  /// is refused before anything is decrypted.
  static std::expected<SealedReader, std::string> open(const std::filesystem::path& file,
                                                       const BackupKey& key);
  SealedReader(SealedReader&&) noexcept;
  SealedReader& operator=(SealedReader&&) = delete;
  SealedReader(const SealedReader&) = delete;
  SealedReader& operator=(const SealedReader&) = delete;
  ~SealedReader();

  /// The next chunk's plaintext; nullopt after the last chunk, once the file
  /// is known to end there.
  std::expected<std::optional<std::span<const unsigned char>>, std::string> next();
  /// Bytes of the file read so far, and its size (for progress).
  [[nodiscard]] std::uint64_t position() const;
  [[nodiscard]] std::uint64_t size() const;

 private:
  struct State;
  explicit SealedReader(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
};

}  // namespace vorn::host::backup
