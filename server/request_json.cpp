#include "server/request_json.hpp"

#include <variant>

#include "json/parse.hpp"

namespace vorn::relay_server {
namespace {

// A request holds a dozen values; this bound leaves room and stops any line
// long before it can cost more than a glance.
constexpr std::size_t max_values = 4096;

// The refusal in the relay's own words. The parser's text quotes the input,
// which may hold keys or ciphertext; only the position goes out.
std::string parse_refusal(const json::ParseFailure& failure) {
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

std::string_view kind(json::Expected expected) {
  switch (expected) {
    case json::Expected::string:
      return "a string";
    case json::Expected::boolean:
      return "a boolean";
    case json::Expected::u16:
      return "an unsigned 16-bit integer";
    case json::Expected::u64:
      return "an unsigned integer";
    case json::Expected::i64:
      return "a signed 64-bit integer";
    case json::Expected::sequence:
      return "an array";
    case json::Expected::object:
      return "a JSON object";
    case json::Expected::other:
      break;
  }
  return "of another type";
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_strict(std::string_view text) {
  auto parsed = json::parse<nlohmann::json>(text, max_values, json::Offsets::syntax_only);
  if (!parsed) return std::unexpected(parse_refusal(parsed.error()));
  return std::move(*parsed);
}

std::string refusal(const json::ReadFailure& failure, std::string_view what) {
  const auto prefix = [&](std::string_view name) {
    return std::string(what) + " member '" + std::string(name) + "'";
  };
  switch (failure.problem) {
    case json::ReadProblem::invalid:
      // A record's own check, already in the relay's words.
      return failure.description;
    case json::ReadProblem::missing_member:
      return prefix(failure.member) + " is missing";
    case json::ReadProblem::wrong_type:
    case json::ReadProblem::out_of_range:
      break;
  }
  // Records are read from the root, so a value at fault with no member above
  // it is the record itself.
  const auto* member =
      failure.path.empty() ? nullptr : std::get_if<std::string_view>(&failure.path.front());
  if (!member) return std::string(what) + " must be a JSON object";
  return prefix(*member) + " must be " + std::string(kind(failure.expected));
}

}  // namespace vorn::relay_server
