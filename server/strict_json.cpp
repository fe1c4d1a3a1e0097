/*
 * Parses a JSON line into an nlohmann::json value while refusing repeated object keys, nesting
 * deeper than 64, more than 4096 values, and binary values. It also offers typed member lookups
 * that turn a mismatch into a readable error. parse_strict feeds the text to the library's SAX
 * parser with a Builder. The Builder places each event's value under the innermost open container
 * and stops at the first refusal. result then gives either that first error or the built root.
 */
#include "strict_json.hpp"

#include <vector>

namespace vorn::relay_server {
namespace {

// A request holds a dozen values; these bounds leave room and stop any line
// long before it can cost more than a glance.
constexpr std::size_t k_max_depth = 64;
constexpr std::size_t k_max_values = 4096;

// For what "poll" and name "to", this gives "poll member 'to'".
std::string prefix(std::string_view what, std::string_view name) {
  return std::string(what) + " member '" + std::string(name) + "'";
}

// Builds the value from the parser's events in one pass. The library's own
// callback mode re-walks the open parent at every closing brace, which makes
// a line of many small objects cost the square of its length.
class Builder {
 public:
  using json = nlohmann::json;

  bool null() { return add(json(nullptr)); }
  bool boolean(bool value) { return add(json(value)); }
  bool number_integer(json::number_integer_t value) { return add(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return add(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t&) { return add(json(value)); }
  bool string(json::string_t& value) { return add(json(std::move(value))); }
  bool binary(json::binary_t&) { return refuse("Malformed JSON"); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& name) {
    // Only the innermost open object is checked, since the key belongs to it. A duplicate key
    // fails the parse instead of letting the second value overwrite the first.
    if (m_open.back()->contains(name)) return refuse("JSON object has a repeated member");
    m_key = std::move(name);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    // The library's text quotes the input, which may hold keys or
    // ciphertext; only the position goes out.
    return refuse("Malformed JSON at byte " + std::to_string(position));
  }

  std::expected<json, std::string> result() {
    if (!m_error.empty()) return std::unexpected(std::move(m_error));
    return std::move(m_root);
  }

 private:
  // Keeps only the first message. Returning false tells the SAX parser to stop.
  bool refuse(std::string text) {
    if (m_error.empty()) m_error = std::move(text);
    return false;
  }

  // Containers count as values too, so {"a":[1,2]} uses four: the object, the array, 1 and 2. With
  // no container open, the value becomes the root. Otherwise it is appended to an array, or stored
  // under the key from the last key event.
  json* place(json value) {
    if (++m_values > k_max_values) {
      refuse("JSON has too many values");
      return nullptr;
    }
    if (m_open.empty()) {
      m_root = std::move(value);
      return &m_root;
    }
    json& parent = *m_open.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    return &(parent[std::move(m_key)] = std::move(value));
  }

  bool add(json value) { return place(std::move(value)) != nullptr; }

  bool open(json container) {
    // Depth is checked before placing, so with 64 containers already open, the 65th is refused.
    if (m_open.size() >= k_max_depth) return refuse("JSON nested too deeply");
    json* placed = place(std::move(container));
    if (!placed) return false;
    m_open.push_back(placed);
    return true;
  }

  bool close() {
    m_open.pop_back();
    return true;
  }

  json m_root;
  // The pointers stay valid because values are only ever added to the innermost open container,
  // never to one of its ancestors.
  std::vector<json*> m_open;
  std::string m_key;
  std::size_t m_values = 0;
  std::string m_error;
};

}  // namespace

std::expected<nlohmann::json, std::string> parse_strict(std::string_view text) {
  Builder builder;
  // The parser's own return value is ignored, and errors reach the caller through
  // builder.result().
  nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  return builder.result();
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
  // Either stored integer form is accepted as long as the value is not negative, so -1 is refused.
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
  // An unsigned value above INT64_MAX, such as 9223372036854775808, falls through to the error.
  // Floats, strings and other types also fail.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  } else if (v.is_number_integer()) {
    return v.get<std::int64_t>();
  }
  return std::unexpected(prefix(what, name) + " must be a signed 64-bit integer");
}

}  // namespace vorn::relay_server
