#pragma once
// The strict reader of JSON text from outside: one value with white space
// around it only, no member named twice, bounded nesting. Failures are values
// that say what was wrong and where; each side words them itself.

#include <cstddef>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include "json/record.hpp"

namespace vorn::json {

// Deeper nesting than any record needs is refused, so that hostile input
// cannot exhaust the stack of code that walks values recursively.
constexpr std::size_t max_depth = 64;
constexpr std::size_t any_number_of_values = std::numeric_limits<std::size_t>::max();

enum class ParseProblem {
  syntax,            // not one JSON value
  duplicate_member,  // an object names a member twice
  too_deep,          // more than max_depth objects and arrays open
  too_many_values,   // more values than the caller allows
};

struct ParseFailure {
  ParseProblem problem = ParseProblem::syntax;
  // Bytes read when the problem showed.
  std::size_t offset = 0;
  // The parser's description of a syntax error, which may quote the input,
  // or the name of a duplicate member; empty otherwise.
  std::string detail;
};

// Whether every failure gets its offset. A syntax error's is always known;
// the others' cost a store for every byte read, which a caller that does not
// show them need not pay.
enum class Offsets { every_failure, syntax_only };

// Parses text holding exactly one JSON value into J (nlohmann::json or
// nlohmann::ordered_json), refusing more than max_values values in all.
template <class J>
std::expected<J, ParseFailure> parse(std::string_view text,
                                     std::size_t max_values = any_number_of_values,
                                     Offsets offsets = Offsets::every_failure);

// The failure in words, placed as " at line L column C" in text.
std::string describe(std::string_view text, const ParseFailure& failure);

// Parses text into an ordered value; a failure is described and placed.
std::expected<Json, std::string> parse_text(std::string_view text);

// The read failure's description followed by the line and column in text
// where the value it concerns ends; text must be the one that was parsed.
std::string placed(std::string_view text, const ReadFailure& failure);

}  // namespace vorn::json
