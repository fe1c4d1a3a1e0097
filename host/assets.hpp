#pragma once
// The user interface's files, compressed into the program at build time.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::host {

struct EmbeddedAsset {
  std::string_view path;                     // "index.html", "assets/index-abc.js"
  std::span<const std::uint8_t> compressed;  // Brotli
  std::size_t size;                          // decompressed size
};

struct ServedAsset {
  std::string path;  // the asset actually served
  std::string content_type;
  std::vector<std::uint8_t> body;
  bool is_html = false;    // HTML answers carry the content security policy
  bool fell_back = false;  // the entry page stands in for a missing asset
};

struct AssetKey {
  std::string path;
  bool fell_back = false;  // the entry page stands in for a missing asset
};

/// Maps a request path to an asset key: percent-decoded (invalid UTF-8
/// replaced), one leading "/" dropped, "" as "index.html", then the path as
/// is, with ".html", with "/index.html", and finally "index.html"; nullopt
/// when not even the entry page exists.
std::optional<AssetKey> resolve_asset_path(std::string_view request_path,
                                           const std::function<bool(std::string_view)>& exists);

/// Content type from the file name, with a look at the content for unknown names.
std::string content_type_for(std::string_view path, std::span<const std::uint8_t> body);

class AssetTable {
 public:
  explicit AssetTable(std::span<const EmbeddedAsset> assets);

  /// The embedded files of this build.
  static AssetTable embedded();

  /// Finds and decompresses the asset for a request path, falling back to
  /// the entry page as a web view expects.
  [[nodiscard]] std::expected<ServedAsset, std::string> serve(std::string_view request_path) const;

  /// The asset stored under exactly `path` ("vorn-icon.png"), with no fallback.
  [[nodiscard]] std::expected<ServedAsset, std::string> find(std::string_view path) const;

  [[nodiscard]] bool contains(std::string_view path) const;

 private:
  std::span<const EmbeddedAsset> m_assets;
};

}  // namespace vorn::host
