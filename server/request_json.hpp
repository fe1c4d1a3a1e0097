#pragma once
// Strict reading of request JSON: one value, no repeated member, bounded depth,
// and typed member access that says which member is wrong.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn::relay_server {

/// Parses exactly one JSON value; repeated members, excessive nesting and too
/// many values are errors, in texts that never quote the input.
std::expected<nlohmann::json, std::string> parse_strict(std::string_view text);

/// Member `name` of `object` as text; `what` names the object in the error.
std::expected<std::string, std::string> member_string(const nlohmann::json& object,
                                                      std::string_view name, std::string_view what);

/// Member `name` as an unsigned 64-bit integer (no fraction, exponent or sign).
std::expected<std::uint64_t, std::string> member_u64(const nlohmann::json& object,
                                                     std::string_view name, std::string_view what);

/// Member `name` as a signed 64-bit integer.
std::expected<std::int64_t, std::string> member_i64(const nlohmann::json& object,
                                                    std::string_view name, std::string_view what);

/// Member `name`, whatever its type; an error when it is absent.
std::expected<const nlohmann::json*, std::string> member(const nlohmann::json& object,
                                                         std::string_view name,
                                                         std::string_view what);

}  // namespace vorn::relay_server
