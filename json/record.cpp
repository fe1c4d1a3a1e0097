/*
 * Reads single JSON values into strings, booleans, 16- and 64-bit integers and ordered Json, for
 * both document kinds, and words the failures a Reader keeps. Each read_value either writes out
 * and returns true, or goes through wrong_type or read_integer's range check, which record a
 * failure and return false. Each failure text includes or omits the found value according to the
 * reader's Found setting. A failure copies the reader's path at the moment it is recorded, so
 * callers enter a member before reading it. The explicit instantiations at the end build these
 * functions once for Json and once for nlohmann::json.
 */
#include "json/record.hpp"

#include <limits>

namespace vorn::json {
namespace {

// The unsigned branch comes first because nlohmann's is_number_integer is also true for unsigned
// storage, so the second branch sees only values stored as signed. For example, 70000 read into
// uint16 gives 70000 > 65535, which is out of range. A float such as 1.0 passes neither test and
// becomes a wrong-type failure.
template <class Int, Document J>
bool read_integer(const J& value, Int& out, Reader& reader, Expected expected,
                  std::string_view what) {
  // found is either uint64 or int64, so to_string prints a negative number with its sign. The
  // test's count of -1 becomes "integer `-1`".
  auto out_of_range = [&](auto found) {
    if (!reader.shows_found())
      return reader.fail(ReadProblem::out_of_range, expected,
                         "invalid value: expected " + std::string(what));
    return reader.fail(
        ReadProblem::out_of_range, expected,
        "invalid value: integer `" + std::to_string(found) + "`, expected " + std::string(what));
  };
  if (value.is_number_unsigned()) {
    const auto found = value.template get<std::uint64_t>();
    if (found > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return out_of_range(found);
    out = static_cast<Int>(found);
    return true;
  }
  if (value.is_number_integer()) {
    const auto found = value.template get<std::int64_t>();
    // A negative value is refused only when Int is unsigned. A non-negative one is compared as
    // uint64 against Int's maximum, which avoids mixing signed and unsigned in the comparison.
    if (found < 0 ? !std::numeric_limits<Int>::is_signed
                  : static_cast<std::uint64_t>(found) >
                        static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return out_of_range(found);
    out = static_cast<Int>(found);
    return true;
  }
  return wrong_type(value, reader, expected, what);
}

}  // namespace

// Used by a record's own checks: the problem is invalid and the expected kind is other, as the
// read_checked test expects.
bool Reader::fail(std::string description) {
  return fail(ReadProblem::invalid, Expected::other, std::move(description));
}

bool Reader::fail(ReadProblem problem, Expected expected, std::string description) {
  // The reader's current path is copied here, and the member name is left empty. Each call
  // replaces the stored failure.
  m_failure = ReadFailure{problem, std::move(description), m_path, expected, {}};
  return false;
}

bool Reader::fail_missing(std::string_view member) {
  // member keeps only a view of name, so the failure's member stays valid only as long as that
  // text does.
  m_failure = ReadFailure{ReadProblem::missing_member, missing_field(member), m_path,
                          Expected::other, member};
  return false;
}

// The replace handler makes dump substitute U+FFFD for invalid UTF-8 instead of throwing. Strings
// keep their JSON quotes, which gives `string "k3y"`. Binary and discarded values fall through to
// the generic text after the switch.
template <Document J>
std::string describe_found(const J& value) {
  switch (value.type()) {
    case J::value_t::null:
      return "null";
    case J::value_t::boolean:
      return value.template get<bool>() ? "boolean `true`" : "boolean `false`";
    case J::value_t::number_integer:
      return "integer `" + std::to_string(value.template get<std::int64_t>()) + "`";
    case J::value_t::number_unsigned:
      return "integer `" + std::to_string(value.template get<std::uint64_t>()) + "`";
    case J::value_t::number_float:
      return "floating point `" + value.dump(-1, ' ', false, J::error_handler_t::replace) + "`";
    case J::value_t::string:
      return "string " + value.dump(-1, ' ', false, J::error_handler_t::replace);
    case J::value_t::array:
      return "array";
    case J::value_t::object:
      return "object";
    case J::value_t::binary:
    case J::value_t::discarded:
      break;
  }
  return "a value that is not JSON";
}

template <Document J>
bool wrong_type(const J& value, Reader& reader, Expected expected, std::string_view what) {
  if (!reader.shows_found())
    return reader.fail(ReadProblem::wrong_type, expected,
                       "invalid type: expected " + std::string(what));
  return reader.fail(ReadProblem::wrong_type, expected,
                     "invalid type: " + describe_found(value) + ", expected " + std::string(what));
}

// The article is chosen from the first character, and only upper-case vowels count. "Item" gives
// "an Item object", while a lower-case first letter always takes "a".
std::string expected_object(std::string_view record_name) {
  const bool vowel = !record_name.empty() &&
                     std::string_view("AEIOU").find(record_name.front()) != std::string_view::npos;
  return std::string(vowel ? "an " : "a ") + std::string(record_name) + " object";
}

std::string expected_sequence() {
  return "a sequence";
}

std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

template <Document J>
bool read_value(const J& value, std::string& out, Reader& reader) {
  // get_ref reads the stored string without a conversion, and the assignment copies it into out.
  if (!value.is_string()) return wrong_type(value, reader, Expected::string, "a string");
  out = value.template get_ref<const std::string&>();
  return true;
}

template <Document J>
bool read_value(const J& value, bool& out, Reader& reader) {
  if (!value.is_boolean()) return wrong_type(value, reader, Expected::boolean, "a boolean");
  out = value.template get<bool>();
  return true;
}

template <Document J>
bool read_value(const J& value, std::uint16_t& out, Reader& reader) {
  return read_integer(value, out, reader, Expected::u16, "an unsigned 16-bit integer");
}

template <Document J>
bool read_value(const J& value, std::uint64_t& out, Reader& reader) {
  return read_integer(value, out, reader, Expected::u64, "an unsigned 64-bit integer");
}

template <Document J>
bool read_value(const J& value, std::int64_t& out, Reader& reader) {
  return read_integer(value, out, reader, Expected::i64, "a signed 64-bit integer");
}

// Always succeeds; the reader is unused. Constructing Json from either kind yields an ordered
// value.
template <Document J>
bool read_value(const J& value, Json& out, Reader&) {
  out = Json(value);
  return true;
}

// Both kinds of document, once each.
template std::string describe_found(const Json&);
// Without these instantiations the template bodies in this file would not be available to the two
// document kinds elsewhere.
template bool wrong_type(const Json&, Reader&, Expected, std::string_view);
template bool read_value(const Json&, std::string&, Reader&);
template bool read_value(const Json&, bool&, Reader&);
template bool read_value(const Json&, std::uint16_t&, Reader&);
template bool read_value(const Json&, std::uint64_t&, Reader&);
template bool read_value(const Json&, std::int64_t&, Reader&);
template bool read_value(const Json&, Json&, Reader&);
template std::string describe_found(const nlohmann::json&);
template bool wrong_type(const nlohmann::json&, Reader&, Expected, std::string_view);
template bool read_value(const nlohmann::json&, std::string&, Reader&);
template bool read_value(const nlohmann::json&, bool&, Reader&);
template bool read_value(const nlohmann::json&, std::uint16_t&, Reader&);
template bool read_value(const nlohmann::json&, std::uint64_t&, Reader&);
template bool read_value(const nlohmann::json&, std::int64_t&, Reader&);
template bool read_value(const nlohmann::json&, Json&, Reader&);

// A width of -1 turns off indentation, and false turns off ASCII escaping, so non-ASCII text is
// written as is.
std::string compact_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vorn::json
