#pragma once
// Strict typed reading and compact writing of JSON: the one reader behind
// every relay answer, every envelope and every command argument.

#include <optional>
#include <string>
#include <string_view>

#include "common/json_value.hpp"

namespace vorn::relay::json {

using namespace vorn::json;

// Parses text holding exactly one JSON value, white space around it only.
// Objects may not name a member twice. Returns the first problem, placed.
[[nodiscard]] std::optional<std::string> parse_strict(std::string_view text, Json& out);

// The failure's description followed by the line and column in text where
// the value it concerns ends; text must be the one that parse_strict read.
std::string placed(std::string_view text, const ReadFailure& failure);

}  // namespace vorn::relay::json
