/*
 * Exercises read_update_feed through a helper that fixes the running version at 0.1.0 and the
 * system at linux-x86_64, so each case varies only the feed body. The cases cover the two feed
 * shapes: an entry under platforms, and a package at top level. They also cover feeds that must
 * parse yet offer nothing, feeds whose fault must be named in the error text, and very deeply
 * nested input.
 */
#include "host/update/update_feed.hpp"

#include <gtest/gtest.h>

namespace vorn::host::update {
namespace {

// A feed offers something here only when its version is strictly above 0.1.0 and it carries a
// package either under the linux-x86_64 key or at top level.
std::expected<std::optional<UpdateOffer>, std::string> read(std::string_view body) {
  return read_update_feed(body, "0.1.0", "linux-x86_64");
}

TEST(UpdateFeed, ReadsThePlatformEntryOrTheTopLevelPackage) {
  const auto by_platform = read(R"({"version":"0.2.0","notes":"Ligne 1\nLigne 2",
    "pub_date":"2026-12-01T10:00:00Z","platforms":{"windows-x86_64":{"url":"https://x/w","signature":"w"},
    "linux-x86_64":{"url":"https://x/l","signature":"sig"}}})");
  // The failure message prints "none" when reading succeeded but gave no offer, and the error text
  // otherwise.
  ASSERT_TRUE(by_platform && *by_platform) << (by_platform ? "none" : by_platform.error());
  EXPECT_EQ((*by_platform)->version, "0.2.0");
  EXPECT_EQ((*by_platform)->notes, "Ligne 1\nLigne 2");
  EXPECT_EQ((*by_platform)->url, "https://x/l");
  EXPECT_EQ((*by_platform)->signature, "sig");

  // An older feed shape: the version is under `name`, and url and signature sit at top level;
  // absent notes read as empty text.
  const auto top = read(R"({"name":"v0.3.0","url":"https://x/t","signature":"s"})");
  ASSERT_TRUE(top && *top);
  EXPECT_EQ((*top)->url, "https://x/t");
  EXPECT_EQ((*top)->notes, "");
}

TEST(UpdateFeed, OffersNothingThatIsNotStrictlyNewerForThisSystem) {
  for (
      const char* body : {
          R"({"version":"0.1.0","url":"https://x","signature":"s"})",
          R"({"version":"0.0.9","url":"https://x","signature":"s"})",
          R"({"version":"0.1.0-rc.1","url":"https://x","signature":"s"})",
          R"({"version":"0.2.0","platforms":{"darwin-aarch64":{"url":"https://x","signature":"s"}}})",
          // What follows the version of a feed that offers nothing is not read.
          R"({"version":"0.1.0","notes":5,"platforms":[]})",
      }) {
    // Each body must parse without error yet yield no offer. The bodies cover an equal version, an
    // older one, and a prerelease of the running version, which ranks below 0.1.0. They also cover
    // a newer version listed only for another platform, and a not-newer feed whose later members
    // are malformed.
    const auto offer = read(body);
    ASSERT_TRUE(offer) << body << ": " << offer.error();
    EXPECT_FALSE(*offer) << body;
  }
}

TEST(UpdateFeed, NamesWhatIsWrongWithABadFeed) {
  // A case passes when its expected text occurs anywhere in the error, so fragments like "« notes
  // »" or "HTTPS" match longer messages; duplicate keys and trailing text must both be reported as
  // not JSON.
  const std::pair<const char*, const char*> cases[] = {
      {"<html>oops</html>", "ce n'est pas du JSON"},
      {"[1,2]", "ce n'est pas un objet JSON"},
      {R"({"notes":"x"})", "« name » manque"},
      {R"({"version":2})", "« version » n'est pas un texte"},
      {R"({"version":"deux"})", "la version « deux » est illisible"},
      {R"({"version":"0.2.0","url":"https://x"})", "« signature » manque"},
      {R"({"version":"0.2.0","notes":5,"url":"https://x","signature":"s"})", "« notes »"},
      {R"({"version":"0.2.0","platforms":[]})", "« platforms » n'est pas un objet"},
      {R"({"version":"0.2.0","url":"http://x/p","signature":"s"})",
       "l'adresse du paquet n'est pas une adresse HTTPS : http://x/p"},
      {R"({"version":"0.2.0","url":"file:///etc/passwd","signature":"s"})", "HTTPS"},
      {R"({"version":"0.2.0","version":"0.3.0","url":"https://x","signature":"s"})",
       "ce n'est pas du JSON"},
      {R"({"version":"0.2.0","url":"https://x","signature":"s"} {})", "ce n'est pas du JSON"},
      {R"({"version":null,"name":"0.2.0","url":"https://x","signature":"s"})",
       "« version » manque"},
      {R"({"version":"0.2.0","url":null,"signature":"s"})", "« url » manque"},
      {R"({"version":"0.2.0","url":"https://x","signature":7})",
       "« signature » n'est pas un texte"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":["https://x"]}})",
       "l'entrée « linux-x86_64 » n'est pas un objet"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://x"}}})",
       "« signature » manque"},
  };
  for (const auto& [body, expected] : cases) {
    const auto offer = read(body);
    ASSERT_FALSE(offer) << body;
    EXPECT_NE(offer.error().find(expected), std::string::npos) << body << " → " << offer.error();
  }
}

// A body nested 100000 levels deep must come back as an error rather than crash the parser, both
// alone and as a member value inside an otherwise readable feed.
TEST(UpdateFeed, SurvivesDeepNesting) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(read(deep));
  const std::string deep_object = R"({"version":"0.2.0","x":)" + deep + "}";
  EXPECT_FALSE(read(deep_object));
}

}  // namespace
}  // namespace vorn::host::update
