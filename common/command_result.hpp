#pragma once
// What every command answers: a JSON value for the caller, or the text of
// the failure.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace vorn {

using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

}  // namespace vorn
