/*
 * Tests the asset layer from three sides. The path resolver is run against a fixed set of names,
 * the table serves Brotli-packed entries built during the test, and the content-type chooser is
 * checked by name and by content. Each resolver case states both the stored name expected and
 * whether the entry page stood in for a missing one.
 */
#include "host/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <set>

namespace vorn::host {
namespace {

struct LookupCase {
  std::string request;
  std::string expected;
  bool fell_back;
};

class AssetLookup : public ::testing::TestWithParam<LookupCase> {};

// std::less<> lets contains take the resolver's string_view without building a std::string.
const std::set<std::string, std::less<>> present{
    "index.html",           "favicon.svg",     "about.html", "docs/index.html",
    "assets/index-1a2b.js", "caf\xC3\xA9.txt", "a b.css",    "\xEF\xBF\xBD.txt"};

TEST_P(AssetLookup, ResolvesLikeTheWebViewExpects) {
  const auto& c = GetParam();
  const auto found =
      resolve_asset_path(c.request, [](std::string_view p) { return present.contains(p); });
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->path, c.expected);
  EXPECT_EQ(found->fell_back, c.fell_back);
}

// "/%zz" and "/../index.html" both expect the entry page as a fallback. Dot segments are not
// resolved: after one slash is dropped, "../index.html" is looked up as a name and is not present.
INSTANTIATE_TEST_SUITE_P(
    Cases, AssetLookup,
    ::testing::Values(LookupCase{"/", "index.html", false}, LookupCase{"", "index.html", false},
                      LookupCase{"/favicon.svg", "favicon.svg", false},
                      LookupCase{"/about", "about.html", false},
                      LookupCase{"/docs", "docs/index.html", false},
                      LookupCase{"/assets/index-1a2b.js", "assets/index-1a2b.js", false},
                      LookupCase{"/settings", "index.html", true},
                      LookupCase{"//favicon.svg", "index.html", true},  // only one "/" is dropped
                      LookupCase{"/caf%C3%A9.txt", "caf\xC3\xA9.txt", false},
                      LookupCase{"/a%20b.css", "a b.css", false},
                      LookupCase{"/%FF.txt", "\xEF\xBF\xBD.txt", false},  // invalid UTF-8 replaced
                      LookupCase{"/%zz", "index.html", true},
                      LookupCase{"/../index.html", "index.html", true}));

// Without even the entry page, the resolver has nothing to return.
TEST(AssetLookupFailure, NoEntryPageMeansNoAnswer) {
  EXPECT_FALSE(resolve_asset_path("/x", [](std::string_view) { return false; }).has_value());
}

// The buffer is sized to Brotli's worst case plus a margin. size is updated to the bytes written
// and the vector is trimmed to it.
std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

TEST(AssetTable, ServesDecompressedBytesWithType) {
  const std::string page = "<!doctype html><div id=\"app\"></div>";
  const std::string script = "console.log('vorn')";
  const auto packed_page = brotli(page);
  const auto packed_script = brotli(script);
  // Three bytes that are no Brotli stream, with a claimed size of 10. The name exists, so serving
  // it reaches decompression and fails there instead of falling back.
  const std::vector<std::uint8_t> garbage{1, 2, 3};
  const EmbeddedAsset table[] = {{"index.html", packed_page, page.size()},
                                 {"assets/index-x.js", packed_script, script.size()},
                                 {"broken.css", garbage, 10}};
  // The array converts to a span; it outlives assets because both live in this scope.
  const AssetTable assets(table);

  const auto root = assets.serve("/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(std::string(root->body.begin(), root->body.end()), page);
  EXPECT_EQ(root->content_type, "text/html");
  EXPECT_TRUE(root->is_html);
  EXPECT_FALSE(root->fell_back);

  const auto js = assets.serve("/assets/index-x.js");
  ASSERT_TRUE(js.has_value());
  EXPECT_EQ(std::string(js->body.begin(), js->body.end()), script);
  EXPECT_EQ(js->content_type, "text/javascript");
  EXPECT_FALSE(js->is_html);

  // "/settings" matches nothing with or without ".html" or "/index.html", so the entry page is
  // served under its own name.
  const auto settings = assets.serve("/settings");
  ASSERT_TRUE(settings.has_value());
  EXPECT_TRUE(settings->fell_back);
  EXPECT_EQ(settings->path, "index.html");

  EXPECT_FALSE(assets.serve("/broken.css").has_value());
}

// A file looked up by its name (the window's icon) is that file or nothing:
// the entry page never stands in for it.
TEST(AssetTable, ExactLookupHasNoFallback) {
  const std::string page = "<!doctype html>";
  const auto packed_page = brotli(page);
  const EmbeddedAsset table[] = {{"index.html", packed_page, page.size()}};
  const AssetTable assets(table);

  EXPECT_FALSE(assets.find("vorn-icon.png").has_value());
  EXPECT_TRUE(assets.serve("/vorn-icon.png").has_value()) << "the page fallback still serves";
  const auto entry = assets.find("index.html");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(std::string(entry->body.begin(), entry->body.end()), page);
  EXPECT_FALSE(entry->fell_back);
}

TEST(ContentType, FromNameThenContent) {
  // The first bytes match the signature content_type_for checks, and the name gives no type.
  const std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G'};
  EXPECT_EQ(content_type_for("vorn-icon.png", {}), "image/png");
  EXPECT_EQ(content_type_for("favicon.svg", {}), "image/svg+xml");
  EXPECT_EQ(content_type_for("zxing_reader.wasm", {}), "application/wasm");
  // A name with no known suffix is typed by its content, and an empty body falls to the generic
  // type.
  EXPECT_EQ(content_type_for("noext", png), "image/png");
  EXPECT_EQ(content_type_for("noext", {}), "application/octet-stream");
}

}  // namespace
}  // namespace vorn::host
