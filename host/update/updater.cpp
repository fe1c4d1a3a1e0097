/*
 * Implements the Linux updater. check fetches a feed over HTTPS and remembers its offer. download
 * writes the offered package to a hidden temporary file beside the program, verifies its minisign
 * signature and trusted comment through the open descriptor, and records a content hash. install
 * renames that same file over the program after hard-linking the old one under a .previous name.
 * The order check, download, install is enforced through m_offer and m_staged; a mutex taken with
 * try_to_lock makes a concurrent operation fail as busy instead of waiting.
 */
#include "host/update/updater.hpp"

#include "common/unique_fd.hpp"
#include "host/update/https_client.hpp"
#include "host/update/minisign.hpp"
#include "host/update/semver.hpp"
#include "host/update/update_feed.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vorn::host::update {

namespace {

namespace fs = std::filesystem;

// Texts go to the user as they stand: a sentence with its capital and stop.
std::string sentence(std::string text) {
  // Only an ASCII a to z first letter is raised, e.g. "serveur…" becomes "Serveur…"; a missing
  // stop is added, so "…statut 500" ends as "…statut 500.".
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

std::string refused(const std::string& cause) {
  return sentence("Mise à jour refusée : " + cause);
}

using ContentHash = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

// The bytes of the open file, from its start, as one hash: what was verified
// is what is renamed into place.
std::optional<ContentHash> content_hash(int fd) {
  crypto_generichash_state state;
  // Unkeyed BLAKE2b with the largest output libsodium offers.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> buffer(1 << 16);
  for (off_t offset = 0;;) {
    // pread with an explicit offset reads from the start whatever the descriptor's own position is
    // after the download, and leaves that position alone.
    const auto n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  ContentHash hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

// Whether `path` names the very file open as `fd`.
bool same_file(const fs::path& path, int fd) {
  struct stat named {};
  struct stat open {};
  // lstat does not follow a symlink, so a link put where the file was counts as a different file.
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

fs::path running_program() {
  std::error_code ec;
  // Linux appends " (deleted)" to this link once the running executable's file has been unlinked
  // or replaced, which is stripped so the path names where the program lives.
  auto path = fs::read_symlink("/proc/self/exe", ec).string();
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

// Where Debian's package manager keeps the files it installed for us.
bool installed_by_package_manager(const fs::path& program, const fs::path& package_list) {
  // Each line of the list is one installed path; an unreadable or missing list yields no lines,
  // hence false.
  std::ifstream list(package_list);
  std::string line;
  while (std::getline(list, line)) {
    if (line == program.string()) return true;
  }
  return false;
}

// A temporary file beside the program; gone again unless kept.
class TempFile {
 public:
  static std::expected<TempFile, std::string> beside(const fs::path& program) {
    // For /opt/vorn/vorn this gives /opt/vorn/.vorn-update-XXXXXX: the same folder, so the later
    // rename stays within one filesystem.
    auto pattern =
        (program.parent_path() / ("." + program.filename().string() + "-update-XXXXXX")).string();
    // O_CLOEXEC keeps the descriptor from passing into a program started by exec, such as the
    // restarted one.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
      return std::unexpected("Vorn ne peut pas écrire dans le dossier où il est installé (" +
                             program.parent_path().string() + ") : " + std::strerror(errno));
    }
    return TempFile(pattern, fd);
  }
  TempFile(TempFile&& other) noexcept
      : m_path(std::exchange(other.m_path, {})), m_fd(std::move(other.m_fd)) {}
  TempFile& operator=(TempFile&& other) noexcept {
    if (this != &other) {
      // The file this object held so far is unlinked before taking over the other's.
      discard();
      m_path = std::exchange(other.m_path, {});
      m_fd = std::move(other.m_fd);
    }
    return *this;
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { discard(); }

  [[nodiscard]] int fd() const { return m_fd.get(); }
  [[nodiscard]] const fs::path& path() const { return m_path; }
  void close() { m_fd.close(); }
  /// The file now belongs elsewhere (renamed into place).
  void release() {
    close();
    m_path.clear();
  }

 private:
  TempFile(fs::path path, int fd) : m_path(std::move(path)), m_fd(fd) {}
  void discard() {
    close();
    // Unlinks by path unless release cleared it, so a failed or abandoned download leaves no file
    // behind.
    if (!m_path.empty()) ::unlink(m_path.c_str());
    m_path.clear();
  }
  fs::path m_path;
  UniqueFd m_fd;
};

struct Staged {
  std::string version;
  TempFile file;  // kept open: the file verified, whatever its name points to later
  ContentHash hash;
};

// Names of the files a download writes beside the program (TempFile::beside).
bool is_staging_name(const fs::path& program, const std::string& name) {
  return name.starts_with("." + program.filename().string() + "-update-");
}

class LinuxUpdater final : public Updater {
 public:
  explicit LinuxUpdater(UpdaterSettings settings) : m_settings(std::move(settings)) {
    // With no program configured, the updater acts on the executable it is running from.
    if (m_settings.program.empty()) m_settings.program = running_program();
  }

  std::expected<std::optional<UpdateOffer>, std::string> check() override {
    // try_to_lock makes a second caller get the busy text at once instead of waiting for the
    // running operation.
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::unexpected(busy());
    if (auto writable = check_install_folder(); !writable) return std::unexpected(writable.error());
    if (m_settings.endpoints.empty())
      return std::unexpected(std::string("Aucun serveur de mises à jour n'est configuré."));
    // Staging files left by killed downloads are cleared before a new attempt.
    remove_stale_staging();

    std::string failure;
    // Endpoints are tried in order. The first that answers, even with no update, wins; when all
    // fail, the last error is returned.
    for (const auto& endpoint : m_settings.endpoints) {
      auto found = check_one(endpoint);
      if (found) {
        // An answer of no update clears any earlier offer, so a following download is refused.
        m_offer = *found;
        return found;
      }
      failure = found.error();
    }
    return std::unexpected(failure);
  }

  std::expected<void, std::string> download(std::string_view version) override {
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::unexpected(busy());
    return fetch(version);
  }

  std::expected<void, std::string> install(std::string_view version) override {
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::unexpected(busy());
    return put_in_place(version);
  }

  std::expected<void, std::string> download_and_install(std::string_view version) override {
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::unexpected(busy());
    if (auto fetched = fetch(version); !fetched) return fetched;
    return put_in_place(version);
  }

 private:
  static std::string busy() { return "Une autre opération de mise à jour est déjà en cours."; }

  [[nodiscard]] HttpsLimits limits(std::size_t max_bytes, std::chrono::seconds timeout) const {
    return {.max_bytes = max_bytes, .timeout = timeout, .ca_file = m_settings.ca_file};
  }

  std::expected<void, std::string> check_install_folder() const {
    const auto& program = m_settings.program;
    if (installed_by_package_manager(program, m_settings.package_list)) {
      return std::unexpected("Vorn a été installé par le gestionnaire de paquets du système (" +
                             program.string() +
                             ") : ses mises à jour passent par lui (apt), pas par Vorn.");
    }
    const auto folder = program.parent_path();
    // Renaming into place needs write access to the folder, not to the program file.
    if (::access(folder.c_str(), W_OK) != 0) {
      return std::unexpected("Vorn ne peut pas écrire dans le dossier où il est installé (" +
                             folder.string() +
                             ") : mettez-le à jour par le moyen qui l'a installé.");
    }
    return {};
  }

  std::expected<std::optional<UpdateOffer>, std::string> check_one(const std::string& endpoint) {
    if (!endpoint.starts_with("https://"))
      return std::unexpected(
          sentence("l'adresse du serveur de mises à jour n'est pas une adresse HTTPS"));
    auto response = https_get(endpoint, limits(m_settings.max_feed_bytes, m_settings.feed_timeout));
    if (!response)
      return std::unexpected(sentence("serveur de mises à jour : " + response.error()));
    // 204 means no update, before any body is looked at.
    if (response->status == 204) return std::nullopt;
    if (response->status < 200 || response->status > 299) {
      return std::unexpected(sentence("le serveur de mises à jour a répondu avec le statut " +
                                      std::to_string(response->status)));
    }
    auto offer = read_update_feed(response->body, m_settings.current_version, m_settings.target);
    if (!offer) return std::unexpected(sentence(offer.error()));
    return offer;
  }

  std::expected<void, std::string> fetch(std::string_view version) {
    // Only the version found by the last check may be downloaded.
    if (!m_offer || m_offer->version != version) {
      return std::unexpected("Aucune mise à jour vers la version " + std::string(version) +
                             " n'a été trouvée par la dernière vérification : vérifiez d'abord.");
    }
    if (m_settings.pubkey.empty()) {
      return std::unexpected(
          refused("cette version de Vorn a été construite sans clé publique de "
                  "mise à jour, aucun paquet "
                  "ne peut être vérifié"));
    }
    // Key and signature are parsed before anything is downloaded, so a malformed one never writes
    // to disk.
    const auto key = minisign::parse_public_key(m_settings.pubkey);
    if (!key) return std::unexpected(refused(key.error()));
    const auto signature = minisign::parse_signature(m_offer->signature);
    if (!signature) return std::unexpected(refused(signature.error()));
    // Checked again because the folder may have changed since check.
    if (auto writable = check_install_folder(); !writable) return std::unexpected(writable.error());

    // Dropping an earlier staged file unlinks it through its TempFile.
    m_staged.reset();
    auto file = TempFile::beside(m_settings.program);
    if (!file) return std::unexpected(file.error());
    const auto status =
        https_download(m_offer->url, file->fd(),
                       limits(m_settings.max_package_bytes, m_settings.download_timeout));
    if (!status) {
      // Recognises the exact text https_download gives for an oversize answer and reports it as a
      // refusal naming the limit, e.g. "(32 octets)".
      const bool too_large = status.error() == "la réponse dépasse la taille permise";
      return std::unexpected(
          too_large ? refused("le paquet dépasse la taille permise (" +
                              std::to_string(m_settings.max_package_bytes) + " octets)")
                    : sentence("Téléchargement de la mise à jour impossible : " + status.error()));
    }
    if (*status < 200 || *status > 299) {
      return std::unexpected(
          sentence("Téléchargement de la mise à jour impossible : le serveur a "
                   "répondu avec le statut " +
                   std::to_string(*status)));
    }
    // The bytes reach the disk before they are verified and later renamed.
    if (::fsync(file->fd()) != 0) {
      return std::unexpected(sentence("Téléchargement de la mise à jour impossible : " +
                                      std::string(std::strerror(errno))));
    }
    // Nothing else reads the file before its signature holds; it is read
    // through our own descriptor, so a file put in its place is not what is
    // checked.
    if (auto verified =
            minisign::verify_open_file(*key, *signature, file->fd(), m_settings.max_package_bytes);
        !verified) {
      return std::unexpected(refused(verified.error()));
    }
    if (auto vouched = check_signed_release(signature->trusted_comment, version); !vouched)
      return std::unexpected(vouched.error());
    // The hash recorded after verification is what install compares against, twice.
    const auto hash = content_hash(file->fd());
    if (!hash) return std::unexpected(refused("le paquet téléchargé est illisible"));
    // Made executable through the descriptor, so the mode lands on the verified file even if its
    // name was taken over.
    if (::fchmod(file->fd(), 0755) != 0) {
      return std::unexpected(
          sentence("Installation impossible : " + std::string(std::strerror(errno))));
    }
    // The open file moves into Staged and stays open until install or the next download.
    m_staged = Staged{std::string(version), std::move(*file), *hash};
    return {};
  }

  // The signature's trusted comment, "vorn VERSION TARGET" as the release
  // script writes it, is the only version and platform a key vouches for:
  // the feed's may be anything a server chose to put there.
  std::expected<void, std::string> check_signed_release(std::string_view comment,
                                                        std::string_view offered) const {
    std::vector<std::string> words;
    // Splits on single spaces, skipping empty words; e.g. "vorn 0.2.0 linux-x86_64" gives three
    // words. The last pass finds no space, takes the text up to the end, and moves past it.
    for (std::size_t at = 0; at <= comment.size();) {
      const auto space = std::min(comment.find(' ', at), comment.size());
      if (space > at) words.emplace_back(comment.substr(at, space - at));
      at = space + 1;
    }
    if (words.size() != 3 || words[0] != "vorn")
      return std::unexpected(refused("la signature ne dit pas quelle version elle couvre"));
    const auto& signed_version = words[1];
    const auto& signed_target = words[2];
    if (signed_target != m_settings.target) {
      return std::unexpected(refused("le paquet est signé pour la plateforme " + signed_target +
                                     ", pas pour " + m_settings.target));
    }
    if (signed_version != offered) {
      return std::unexpected(refused("le paquet est signé pour la version " + signed_version +
                                     ", pas pour la version " + std::string(offered) +
                                     " annoncée"));
    }
    const auto candidate = parse_semver(signed_version);
    const auto running = parse_semver(m_settings.current_version);
    // A signed version that is unreadable, equal or older than the running one is refused, even if
    // the feed claimed a newer one.
    if (!candidate || !running || compare(*candidate, *running) != std::strong_ordering::greater) {
      return std::unexpected(refused("la version " + signed_version +
                                     " n'est pas plus récente que la version en place (" +
                                     m_settings.current_version + ")"));
    }
    return {};
  }

  // A download killed before it ended leaves its file behind; one older than
  // any download may take is nobody's any more.
  void remove_stale_staging() const {
    const auto folder = m_settings.program.parent_path();
    // A file last written before now minus the download timeout and one more minute cannot belong
    // to a download still under way.
    const auto old_enough =
        fs::file_time_type::clock::now() - m_settings.download_timeout - std::chrono::minutes(1);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      const auto name = entry.path().filename().string();
      if (!is_staging_name(m_settings.program, name)) continue;
      // The file this updater staged itself is kept whatever its age.
      if (m_staged && entry.path() == m_staged->file.path()) continue;
      std::error_code ignored;
      // Only plain regular files are removed; symlinks and folders bearing the prefix are left
      // alone.
      if (!entry.is_regular_file(ignored) || entry.is_symlink(ignored)) continue;
      // A file whose time cannot be read is skipped rather than removed.
      if (entry.last_write_time(ignored) > old_enough || ignored) continue;
      fs::remove(entry.path(), ignored);
    }
  }

  std::expected<void, std::string> put_in_place(std::string_view version) {
    if (!m_staged || m_staged->version != version) {
      return std::unexpected("La version " + std::string(version) +
                             " n'a pas été téléchargée : téléchargez-la d'abord.");
    }
    const auto& program = m_settings.program;
    const auto& staged = m_staged->file;
    // What is renamed must be what was verified: the same file, with the same
    // bytes.
    const auto hash = content_hash(staged.fd());
    // The path must still name the open file and its bytes must hash as they did after
    // verification.
    if (!same_file(staged.path(), staged.fd()) || !hash || *hash != m_staged->hash) {
      m_staged.reset();
      return std::unexpected(
          refused("le paquet téléchargé a été modifié après sa vérification, "
                  "téléchargez-le à nouveau"));
    }
    const auto previous = previous_program_path(program);
    // The running program stays reachable under another name until the new
    // one has started; then it removes it (finish_update). Whatever an
    // interrupted update left under that name goes first, a folder too.
    if (std::error_code ec; fs::is_directory(fs::symlink_status(previous, ec))) {
      fs::remove_all(previous, ec);
    } else {
      ::unlink(previous.c_str());
    }
    // A hard link keeps the running program under the .previous name. A program that no longer
    // exists (ENOENT) does not stop the install.
    if (::link(program.c_str(), previous.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(
          "Installation impossible : le programme en place "
          "n'a pas pu être gardé (" +
          std::string(std::strerror(errno)) + ").");
    }
    // rename replaces the program in one step, so the program's name never names a partial file.
    if (::rename(staged.path().c_str(), program.c_str()) != 0) {
      const auto error = std::string(std::strerror(errno));
      ::unlink(previous.c_str());
      return std::unexpected("Installation impossible : " + error + ".");
    }
    // Rechecked after the rename, since the staged name could have been swapped between the check
    // and the rename.
    const auto renamed = content_hash(staged.fd());
    if (!same_file(program, staged.fd()) || !renamed || *renamed != m_staged->hash) {
      // Swapped in the instant between the check and the rename: put the old
      // program back.
      ::rename(previous.c_str(), program.c_str());
      m_staged.reset();
      return std::unexpected(
          refused("le paquet téléchargé a été modifié après sa vérification, "
                  "téléchargez-le à nouveau"));
    }
    // release clears the path, so the destructor does not unlink the new program now living there.
    m_staged->file.release();
    m_staged.reset();
    // Syncing the folder makes the renames and the link last across a crash.
    if (const UniqueFd dir(
            ::open(program.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        dir.valid()) {
      ::fsync(dir.get());
    }
    return {};
  }

  UpdaterSettings m_settings;
  std::mutex m_mutex;  // one operation at a time
  // Set by check and consulted by download; cleared when a check finds nothing.
  std::optional<UpdateOffer> m_offer;
  // Set by a successful download and consumed by install; holds the verified open file and its
  // hash.
  std::optional<Staged> m_staged;
};

}  // namespace

std::unique_ptr<Updater> make_updater(UpdaterSettings settings) {
  return std::make_unique<LinuxUpdater>(std::move(settings));
}

fs::path previous_program_path(const fs::path& program) {
  // For /opt/vorn/vorn this is /opt/vorn/.vorn.previous.
  return program.parent_path() / ("." + program.filename().string() + ".previous");
}

void finish_update(const fs::path& program) {
  std::error_code ec;
  // The error_code overload makes a missing previous program a silent no-op.
  fs::remove(previous_program_path(program.empty() ? running_program() : program), ec);
}

}  // namespace vorn::host::update
