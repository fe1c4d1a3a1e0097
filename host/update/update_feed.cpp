#include "host/update/update_feed.hpp"

#include "host/update/semver.hpp"

#include <nlohmann/json.hpp>

namespace vorn::host::update {

namespace {

using json = nlohmann::json;

std::string invalid(std::string_view why) {
  return "le flux de mises à jour est invalide : " + std::string(why);
}

// A member that must be text when present.
std::expected<std::string, std::string> text_member(const json& object, const char* name,
                                                    bool required) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) {
    if (required) return std::unexpected(invalid(std::string("« ") + name + " » manque"));
    return std::string();
  }
  if (!found->is_string())
    return std::unexpected(invalid(std::string("« ") + name + " » n'est pas un texte"));
  return found->get<std::string>();
}

}  // namespace

std::expected<std::optional<UpdateOffer>, std::string> read_update_feed(std::string_view body,
                                                                        std::string_view current,
                                                                        std::string_view target) {
  const auto feed = json::parse(body, nullptr, false);
  if (feed.is_discarded()) return std::unexpected(invalid("ce n'est pas du JSON"));
  if (!feed.is_object()) return std::unexpected(invalid("ce n'est pas un objet JSON"));

  UpdateOffer offer;
  const char* version_name = feed.contains("version") ? "version" : "name";
  auto version = text_member(feed, version_name, true);
  if (!version) return std::unexpected(version.error());
  offer.version = *version;
  const auto offered = parse_semver(offer.version);
  if (!offered)
    return std::unexpected(invalid("la version « " + offer.version + " » est illisible"));
  const auto running = parse_semver(current);
  if (!running)
    return std::unexpected("la version de ce programme est illisible : " + std::string(current));
  if (compare(*offered, *running) <= 0) return std::nullopt;

  auto notes = text_member(feed, "notes", false);
  if (!notes) return std::unexpected(notes.error());
  offer.notes = *notes;
  auto date = text_member(feed, "pub_date", false);
  if (!date) return std::unexpected(date.error());
  offer.pub_date = *date;

  const json* package = &feed;
  if (const auto platforms = feed.find("platforms"); platforms != feed.end()) {
    if (!platforms->is_object())
      return std::unexpected(invalid("« platforms » n'est pas un objet"));
    const auto entry = platforms->find(std::string(target));
    // A version published for other systems only is not an update for this one.
    if (entry == platforms->end()) return std::nullopt;
    if (!entry->is_object())
      return std::unexpected(
          invalid("l'entrée « " + std::string(target) + " » n'est pas un objet"));
    package = &*entry;
  }
  auto url = text_member(*package, "url", true);
  if (!url) return std::unexpected(url.error());
  auto signature = text_member(*package, "signature", true);
  if (!signature) return std::unexpected(signature.error());
  if (!url->starts_with("https://"))
    return std::unexpected("l'adresse du paquet n'est pas une adresse HTTPS : " + *url);
  offer.url = std::move(*url);
  offer.signature = std::move(*signature);
  return offer;
}

}  // namespace vorn::host::update
