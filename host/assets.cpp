/*
 * Serves the embedded user interface. resolve_asset_path turns a request path into a stored name.
 * AssetTable::find then locates that name in the compiled-in span, Brotli-decompresses it into a
 * buffer of the recorded size, and labels it with content_type_for. serve ties the two together:
 * it uses contains as the existence test, so the resolver's candidates are checked against the
 * same table find searches. It also copies the resolver's fallback flag onto the served asset.
 * Every lookup is a linear scan over the span.
 */
#include "host/assets.hpp"

#include <algorithm>
#include <array>
#include <brotli/decode.h>

#include "common/percent.hpp"
#include "common/utf8.hpp"
#include <memory>

namespace vorn::host {

std::optional<AssetKey> resolve_asset_path(std::string_view request_path,
                                           const std::function<bool(std::string_view)>& exists) {
  std::string path;
  // Percent-decoding can produce bytes that are not UTF-8, and the lossy append replaces them. The
  // tests show "/%FF.txt" resolving to a stored name with the bad byte replaced.
  append_utf8_lossy(path, percent_decode(request_path));
  // Only one slash is dropped. "//favicon.svg" keeps a leading "/" and matches nothing, so it
  // falls back. No ".." is interpreted; names are compared byte for byte.
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // Tried in this order and the first hit wins: "about" tries "about", then "about.html"; "docs"
  // reaches "docs/index.html".
  for (const std::string& candidate : {path, path + ".html", path + "/index.html"}) {
    if (exists(candidate)) return AssetKey{candidate};
  }
  // Any path that found nothing gets the entry page, flagged so the caller can tell it from a real
  // hit.
  if (exists("index.html")) return AssetKey{"index.html", true};
  return std::nullopt;
}

std::string content_type_for(std::string_view path, std::span<const std::uint8_t> body) {
  struct Entry {
    std::string_view extension;
    std::string_view type;
  };
  // Suffixes are matched with ends_with and are case-sensitive, so "ICON.PNG" matches no entry and
  // its type is taken from its content.
  static constexpr std::array<Entry, 16> types{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".json", "application/json"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".txt", "text/plain"},
  }};
  for (const auto& [extension, type] : types) {
    if (path.ends_with(extension)) return std::string(type);
  }
  // Only the first 64 bytes are looked at; an empty body gives an empty head and
  // application/octet-stream.
  const std::string_view head(reinterpret_cast<const char*>(body.data()),
                              std::min<std::size_t>(body.size(), 64));
  if (head.starts_with("\x89PNG")) return "image/png";
  if (head.starts_with("<!DOCTYPE") || head.starts_with("<!doctype") || head.starts_with("<html"))
    return "text/html";
  // Built with an explicit length because the signature starts with a NUL byte, where a plain
  // literal would end.
  if (head.starts_with(std::string_view("\0asm", 4))) return "application/wasm";
  return "application/octet-stream";
}

// Holds only a view, so the caller's array of entries must outlive the table.
AssetTable::AssetTable(std::span<const EmbeddedAsset> assets) : m_assets(assets) {}

bool AssetTable::contains(std::string_view path) const {
  return std::ranges::any_of(m_assets, [path](const EmbeddedAsset& a) { return a.path == path; });
}

std::expected<ServedAsset, std::string> AssetTable::serve(std::string_view request_path) const {
  const auto key =
      resolve_asset_path(request_path, [this](std::string_view p) { return contains(p); });
  if (!key) return std::unexpected("asset not found: " + std::string(request_path));
  // find looks the name up again. A decompression error is returned as is, with no fallback flag
  // set.
  auto served = find(key->path);
  if (served) served->fell_back = key->fell_back;
  return served;
}

std::expected<ServedAsset, std::string> AssetTable::find(std::string_view path) const {
  const auto asset =
      std::ranges::find_if(m_assets, [path](const EmbeddedAsset& a) { return a.path == path; });
  if (asset == m_assets.end()) return std::unexpected("asset not found: " + std::string(path));
  ServedAsset served;
  served.path = std::string(path);
  // The body is sized to the recorded size, which is the capacity Brotli is given; the size it
  // actually wrote comes back in decoded.
  served.body.resize(asset->size);
  std::size_t decoded = asset->size;
  const auto status = BrotliDecoderDecompress(asset->compressed.size(), asset->compressed.data(),
                                              &decoded, served.body.data());
  // Anything but exactly the recorded size is refused. A wrong size or corrupt data gives an error
  // rather than a short body.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset->size) {
    return std::unexpected("asset could not be decompressed: " + served.path);
  }
  served.content_type = content_type_for(served.path, served.body);
  // is_html follows the final type, so a file sniffed as HTML also carries the policy.
  served.is_html = served.content_type == "text/html";
  return served;
}

}  // namespace vorn::host
