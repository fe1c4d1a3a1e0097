#include "json/record.hpp"

#include <limits>

namespace vorn::json {
namespace {

template <class Int>
bool read_integer(const Json& value, Int& out, Reader& reader, std::string_view expected) {
  auto out_of_range = [&](auto found) {
    return reader.fail("invalid value: integer `" + std::to_string(found) + "`, expected " +
                       std::string(expected));
  };
  if (value.is_number_unsigned()) {
    const auto found = value.get<std::uint64_t>();
    if (found > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return out_of_range(found);
    out = static_cast<Int>(found);
    return true;
  }
  if (value.is_number_integer()) {
    const auto found = value.get<std::int64_t>();
    if (found < 0 ? !std::numeric_limits<Int>::is_signed
                  : static_cast<std::uint64_t>(found) >
                        static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return out_of_range(found);
    out = static_cast<Int>(found);
    return true;
  }
  return reader.fail("invalid type: " + describe_found(value) + ", expected " +
                     std::string(expected));
}

bool wrong_type(const Json& value, Reader& reader, std::string_view expected) {
  return reader.fail("invalid type: " + describe_found(value) + ", expected " +
                     std::string(expected));
}

}  // namespace

bool Reader::fail(std::string description) {
  m_failure = ReadFailure{std::move(description), m_path};
  return false;
}

std::string describe_found(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump(-1, ' ', false, Json::error_handler_t::replace) + "`";
    case Json::value_t::string:
      return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  return "a value that is not JSON";
}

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

bool read_value(const Json& value, std::string& out, Reader& reader) {
  if (!value.is_string()) return wrong_type(value, reader, "a string");
  out = value.get_ref<const std::string&>();
  return true;
}

bool read_value(const Json& value, bool& out, Reader& reader) {
  if (!value.is_boolean()) return wrong_type(value, reader, "a boolean");
  out = value.get<bool>();
  return true;
}

bool read_value(const Json& value, std::uint16_t& out, Reader& reader) {
  return read_integer(value, out, reader, "an unsigned 16-bit integer");
}

bool read_value(const Json& value, std::uint64_t& out, Reader& reader) {
  return read_integer(value, out, reader, "an unsigned 64-bit integer");
}

bool read_value(const Json& value, std::int64_t& out, Reader& reader) {
  return read_integer(value, out, reader, "a signed 64-bit integer");
}

bool read_value(const Json& value, Json& out, Reader&) {
  out = value;
  return true;
}

std::string compact_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vorn::json
