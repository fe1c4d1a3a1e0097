#pragma once
// Typed reading and compact writing of parsed JSON values: records declare
// their layout once and are read member by member; a failure names its place.

#include <cstddef>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn::json {

// Members keep the order they were written or read in: answers to the page
// and requests to relays list them in their declared order.
using Json = nlohmann::ordered_json;

// One step from a value into a part of it: a member name or an array index.
using PathStep = std::variant<std::string_view, std::size_t>;

// Both kinds of parsed value a record is read from: ordered, as the host and
// the relay client keep them, and plain, whose members the relay looks up
// without walking them all.
template <class J>
concept Document = std::same_as<J, Json> || std::same_as<J, nlohmann::json>;

// What kind of problem a read met, so that each side can word it itself.
enum class ReadProblem {
  wrong_type,      // the value is not of the expected kind
  out_of_range,    // an integer that does not fit
  missing_member,  // a required member is absent
  invalid,         // refused by the record's own check
};

// The kind of value that was expected where a read failed.
enum class Expected { string, boolean, u16, u64, i64, sequence, object, other };

// A value that could not be read: what was wrong and where below the root.
struct ReadFailure {
  ReadProblem problem = ReadProblem::invalid;
  std::string description;
  std::vector<PathStep> path;
  Expected expected = Expected::other;
  // The absent member's name, for missing_member.
  std::string_view member;
};

// Whether failure texts may show the value that was found. Texts that go back
// to a peer never do: what it sent may hold keys or ciphertext, and a refusal
// that repeated it would grow with it.
enum class Found { shown, hidden };

// Reading state: where the reader is, and the first failure it met.
class Reader {
 public:
  Reader() = default;
  // Starts at path, for reading a part of a document that was parsed whole.
  explicit Reader(std::vector<PathStep> path, Found found = Found::shown)
      : m_path(std::move(path)), m_found(found) {}
  explicit Reader(Found found) : m_found(found) {}

  // Records description as the failure at the current place; always false.
  bool fail(std::string description);
  bool fail(ReadProblem problem, Expected expected, std::string description);
  bool fail_missing(std::string_view member);
  // Enters a member or element for the duration of reading it.
  void enter(PathStep step) { m_path.push_back(step); }
  void leave() { m_path.pop_back(); }
  bool shows_found() const { return m_found == Found::shown; }

  // The first failure, once a read has returned false.
  const ReadFailure& failure() const { return m_failure; }

 private:
  std::vector<PathStep> m_path;
  Found m_found = Found::shown;
  ReadFailure m_failure;
};

// The description of a found value for failure texts, such as "integer `5`".
template <Document J>
std::string describe_found(const J& value);

// "invalid type: <found>, expected <what>", or without the found value when
// the reader hides it; always false.
template <Document J>
bool wrong_type(const J& value, Reader& reader, Expected expected, std::string_view what);

// Typed readers: true on success, else the reader holds the failure and its path (callers wrap it).
template <Document J>
bool read_value(const J& value, std::string& out, Reader& reader);
template <Document J>
bool read_value(const J& value, bool& out, Reader& reader);
template <Document J>
bool read_value(const J& value, std::uint16_t& out, Reader& reader);
template <Document J>
bool read_value(const J& value, std::uint64_t& out, Reader& reader);
template <Document J>
bool read_value(const J& value, std::int64_t& out, Reader& reader);
template <Document J>
bool read_value(const J& value, Json& out, Reader& reader);

// Borrows the value itself, for a part that is read later by a record of its
// own; the document must outlive the pointer.
template <Document J>
bool read_value(const J& value, const J*& out, Reader&) {
  out = &value;
  return true;
}

// One member of a record: its JSON name and the C++ member that holds it.
template <class Record, class Member>
struct Field {
  std::string_view name;
  Member Record::*member;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member) {
  return {name, member};
}

// A record's name and its members in declared order.
template <class... Fields>
struct Layout {
  std::string_view name;
  std::tuple<Fields...> fields;
};

template <class... Fields>
constexpr Layout<Fields...> layout(std::string_view name, Fields... fields) {
  return {name, std::tuple<Fields...>{fields...}};
}

// Records read and written as JSON objects declare `static constexpr auto json_layout()`.
template <class T>
concept Record = requires {
  T::json_layout();
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

std::string expected_object(std::string_view record_name);
std::string missing_field(std::string_view name);

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

std::string expected_sequence();

template <Document J, class T>
bool read_value(const J& value, std::optional<T>& out, Reader& reader);
template <Document J, class T>
bool read_value(const J& value, std::vector<T>& out, Reader& reader);
template <Document J, Record R>
bool read_value(const J& value, R& out, Reader& reader);

// A member that is absent is an error unless the record holds it as optional;
// an optional member may also be null.
template <Document J, class T>
bool read_member(const J& object, std::string_view name, T& out, Reader& reader) {
  const auto found = object.find(name);
  if (found == object.end()) {
    if constexpr (is_optional<T>::value) {
      out.reset();
      return true;
    } else {
      return reader.fail_missing(name);
    }
  }
  reader.enter(name);
  const bool ok = read_value(*found, out, reader);
  reader.leave();
  return ok;
}

template <Document J, class T>
bool read_value(const J& value, std::optional<T>& out, Reader& reader) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  T inner{};
  if (!read_value(value, inner, reader)) return false;
  out = std::move(inner);
  return true;
}

template <Document J, class T>
bool read_value(const J& value, std::vector<T>& out, Reader& reader) {
  if (!value.is_array()) return wrong_type(value, reader, Expected::sequence, expected_sequence());
  out.clear();
  out.reserve(value.size());
  for (std::size_t index = 0; index < value.size(); ++index) {
    reader.enter(index);
    T element{};
    const bool ok = read_value(value[index], element, reader);
    reader.leave();
    if (!ok) return false;
    out.push_back(std::move(element));
  }
  return true;
}

// Reads record R from value member by member, in declared order; after each
// member, check(name) may refuse what was read so far (through reader.fail),
// so that a record's own rules are judged in the same order as its types.
template <Document J, Record R, class Check>
bool read_checked(const J& value, R& out, Reader& reader, Check&& check) {
  constexpr auto shape = R::json_layout();
  if (!value.is_object())
    return wrong_type(value, reader, Expected::object, expected_object(shape.name));
  return std::apply(
      [&](const auto&... field) {
        return (
            (read_member(value, field.name, out.*(field.member), reader) && check(field.name)) &&
            ...);
      },
      shape.fields);
}

template <Document J, Record R>
bool read_value(const J& value, R& out, Reader& reader) {
  return read_checked(value, out, reader, [](std::string_view) { return true; });
}

// Writing: members in declared order, absent optionals as null.
template <class J, class T>
J to_json_value(const T& value) {
  if constexpr (is_optional<T>::value) {
    return value ? to_json_value<J>(*value) : J(nullptr);
  } else if constexpr (is_vector<T>::value) {
    J array = J::array();
    for (const auto& element : value) array.push_back(to_json_value<J>(element));
    return array;
  } else if constexpr (Record<T>) {
    J object = J::object();
    std::apply(
        [&](const auto&... field) {
          ((object[std::string(field.name)] = to_json_value<J>(value.*(field.member))), ...);
        },
        T::json_layout().fields);
    return object;
  } else {
    return J(value);
  }
}

// Compact JSON text: no white space, only the escapes JSON requires, non-ASCII
// as is, invalid UTF-8 in strings replaced by U+FFFD.
std::string compact_text(const Json& value);

}  // namespace vorn::json
