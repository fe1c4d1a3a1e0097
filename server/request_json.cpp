#include "server/request_json.hpp"

#include "json/parse.hpp"

namespace vorn::relay_server {
namespace {

// A request holds a dozen values; this bound leaves room and stops any line
// long before it can cost more than a glance.
constexpr std::size_t max_values = 4096;

std::string prefix(std::string_view what, std::string_view name) {
  return std::string(what) + " member '" + std::string(name) + "'";
}

// The refusal in the relay's own words. The parser's text quotes the input,
// which may hold keys or ciphertext; only the position goes out.
std::string refusal(const json::ParseFailure& failure) {
  switch (failure.problem) {
    case json::ParseProblem::syntax:
      break;
    case json::ParseProblem::duplicate_member:
      return "JSON object has a repeated member";
    case json::ParseProblem::too_deep:
      return "JSON nested too deeply";
    case json::ParseProblem::too_many_values:
      return "JSON has too many values";
  }
  return "Malformed JSON at byte " + std::to_string(failure.offset);
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_strict(std::string_view text) {
  auto parsed = json::parse<nlohmann::json>(text, max_values, json::Offsets::syntax_only);
  if (!parsed) return std::unexpected(refusal(parsed.error()));
  return std::move(*parsed);
}

std::expected<const nlohmann::json*, std::string> member(const nlohmann::json& object,
                                                         std::string_view name,
                                                         std::string_view what) {
  if (!object.is_object()) return std::unexpected(std::string(what) + " must be a JSON object");
  const auto it = object.find(name);
  if (it == object.end()) return std::unexpected(prefix(what, name) + " is missing");
  return &*it;
}

std::expected<std::string, std::string> member_string(const nlohmann::json& object,
                                                      std::string_view name,
                                                      std::string_view what) {
  auto value = member(object, name, what);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) return std::unexpected(prefix(what, name) + " must be a string");
  return (*value)->get<std::string>();
}

std::expected<std::uint64_t, std::string> member_u64(const nlohmann::json& object,
                                                     std::string_view name, std::string_view what) {
  auto value = member(object, name, what);
  if (!value) return std::unexpected(value.error());
  const auto& v = **value;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::unexpected(prefix(what, name) + " must be an unsigned integer");
}

std::expected<std::int64_t, std::string> member_i64(const nlohmann::json& object,
                                                    std::string_view name, std::string_view what) {
  auto value = member(object, name, what);
  if (!value) return std::unexpected(value.error());
  const auto& v = **value;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  } else if (v.is_number_integer()) {
    return v.get<std::int64_t>();
  }
  return std::unexpected(prefix(what, name) + " must be a signed 64-bit integer");
}

}  // namespace vorn::relay_server
