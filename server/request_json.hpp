#pragma once
// The relay's reading of request JSON: the strict parser with the relay's
// bounds, and the records of wire/ read in texts that name the member at
// fault and never quote what the peer sent.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/record.hpp"

namespace vorn::relay_server {

/// Parses exactly one JSON value; repeated members, excessive nesting and too
/// many values are errors, in texts that never quote the input.
std::expected<nlohmann::json, std::string> parse_strict(std::string_view text);

/// The refusal of record `what` (such as "Envelope") that could not be read.
std::string refusal(const json::ReadFailure& failure, std::string_view what);

/// Reads record R from value in the relay's words; check(name) runs after
/// each member, as in json::read_checked, and refuses through reader.fail.
template <json::Document J, json::Record R, class Check>
std::expected<void, std::string> read_record(const J& value, R& out, std::string_view what,
                                             Check&& check) {
  json::Reader reader(json::Found::hidden);
  if (!json::read_checked(value, out, reader,
                          [&](std::string_view name) { return check(name, reader); }))
    return std::unexpected(refusal(reader.failure(), what));
  return {};
}

template <json::Document J, json::Record R>
std::expected<void, std::string> read_record(const J& value, R& out, std::string_view what) {
  return read_record(value, out, what, [](std::string_view, json::Reader&) { return true; });
}

}  // namespace vorn::relay_server
