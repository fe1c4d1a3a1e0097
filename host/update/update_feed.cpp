/*
 * Turns the text of an update feed into an offer for one system, into nothing, or into an error
 * text. The body is parsed once and then read through json::read_checked with a check callback.
 * The callback settles the version and stops the read early when it is not newer than the running
 * one. The package then comes from the target's entry under platforms or from the top-level
 * object, read by read_package. Reader failures are translated into messages that name the faulty
 * member.
 */
#include "host/update/update_feed.hpp"

#include "host/update/semver.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"

#include <variant>

namespace vorn::host::update {

namespace {

using vorn::json::Json;

// The common prefix of every message about a malformed feed; updater.cpp later capitalises it and
// adds the stop.
std::string invalid(std::string_view why) {
  return "le flux de mises à jour est invalide : " + std::string(why);
}

// A feed names its version `version` or, in older feeds, `name`; either may
// carry the package itself or one per system under `platforms`.
struct FeedJson {
  std::optional<std::string> version;
  std::optional<std::string> name;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // Kept as a pointer to the raw value, so that its shape is checked by the callback and its
  // entries looked up by target name.
  std::optional<const Json*> platforms;

  static constexpr auto json_layout() {
    using F = FeedJson;
    return json::layout("Feed", json::field("version", &F::version), json::field("name", &F::name),
                        json::field("notes", &F::notes), json::field("pub_date", &F::pub_date),
                        json::field("platforms", &F::platforms));
  }
};

struct PackageJson {
  std::optional<std::string> url;
  std::optional<std::string> signature;

  static constexpr auto json_layout() {
    return json::layout("Package", json::field("url", &PackageJson::url),
                        json::field("signature", &PackageJson::signature));
  }
};

// The member a failed read concerns; empty for the value itself.
std::string_view member_at_fault(const json::ReadFailure& failure) {
  if (failure.problem == json::ReadProblem::missing_member) return failure.member;
  if (failure.path.empty()) return {};
  const auto* member = std::get_if<std::string_view>(&failure.path.front());
  return member ? *member : std::string_view();
}

// A member of the wrong type, in the feed's words.
std::string not_a_text(const json::ReadFailure& failure) {
  return invalid("« " + std::string(member_at_fault(failure)) + " » n'est pas un texte");
}

// Reads the package's address and signature, both required.
std::expected<PackageJson, std::string> read_package(const Json& value, std::string_view where) {
  PackageJson package;
  json::Reader reader;
  // Any name other than "url" is checked against signature; either member absent fails with its
  // own "manque" text.
  const auto check = [&](std::string_view name) {
    const auto& member = name == "url" ? package.url : package.signature;
    return member || reader.fail(invalid("« " + std::string(name) + " » manque"));
  };
  if (!json::read_checked(value, package, reader, check)) {
    const auto& failure = reader.failure();
    // invalid marks a failure raised through reader.fail, whose description is already the
    // complete message.
    if (failure.problem == json::ReadProblem::invalid) return std::unexpected(failure.description);
    if (member_at_fault(failure).empty())
      return std::unexpected(invalid("l'entrée « " + std::string(where) + " » n'est pas un objet"));
    return std::unexpected(not_a_text(failure));
  }
  return package;
}

}  // namespace

std::expected<std::optional<UpdateOffer>, std::string> read_update_feed(std::string_view body,
                                                                        std::string_view current,
                                                                        std::string_view target) {
  const auto feed = json::parse_text(body);
  if (!feed) return std::unexpected(invalid("ce n'est pas du JSON"));

  UpdateOffer offer;
  FeedJson read;
  json::Reader reader;
  // Whether the feed offers nothing newer: reading stops there, and what
  // follows in it is no concern of this version.
  bool not_newer = false;
  const auto check = [&](std::string_view name) {
    // The version is settled at `name`, by which point both version and name have been read. The
    // `version` key wins whenever it is present, even as null, so {"version":null,"name":"0.2.0"}
    // reports version as missing.
    if (name == "name") {
      const bool by_version = feed->contains("version");
      const auto& version = by_version ? read.version : read.name;
      if (!version)
        return reader.fail(
            invalid(std::string("« ") + (by_version ? "version" : "name") + " » manque"));
      offer.version = *version;
      const auto offered = parse_semver(offer.version);
      if (!offered)
        return reader.fail(invalid("la version « " + offer.version + " » est illisible"));
      const auto running = parse_semver(current);
      if (!running)
        return reader.fail("la version de ce programme est illisible : " + std::string(current));
      // For example 0.1.0 against 0.1.0 compares equal, so not_newer is true; returning false then
      // stops reading, which is why a later "notes":5 in such a feed is never checked.
      not_newer = compare(*offered, *running) <= 0;
      return !not_newer;
    }
    // A platforms member that is present must be an object; an array such as [] fails here.
    if (name == "platforms" && read.platforms && !(*read.platforms)->is_object())
      return reader.fail(invalid("« platforms » n'est pas un objet"));
    return true;
  };
  if (!json::read_checked(*feed, read, reader, check)) {
    // not_newer separates the deliberate stop from a real failure: the first means no offer, not
    // an error.
    if (not_newer) return std::nullopt;
    const auto& failure = reader.failure();
    if (failure.problem == json::ReadProblem::invalid) return std::unexpected(failure.description);
    // No member at fault means the top value is not an object, e.g. "[1,2]".
    if (member_at_fault(failure).empty())
      return std::unexpected(invalid("ce n'est pas un objet JSON"));
    return std::unexpected(not_a_text(failure));
  }
  offer.notes = read.notes.value_or("");
  offer.pub_date = read.pub_date.value_or("");

  // Without platforms, url and signature are read from the top-level object itself.
  const Json* entry = &*feed;
  if (read.platforms) {
    const auto found = (*read.platforms)->find(std::string(target));
    // A version published for other systems only is not an update for this one.
    if (found == (*read.platforms)->end()) return std::nullopt;
    entry = &*found;
  }
  auto package = read_package(*entry, target);
  if (!package) return std::unexpected(std::move(package.error()));
  if (!package->url->starts_with("https://"))
    return std::unexpected("l'adresse du paquet n'est pas une adresse HTTPS : " + *package->url);
  offer.url = std::move(*package->url);
  offer.signature = std::move(*package->signature);
  return offer;
}

}  // namespace vorn::host::update
