#include "strict_json.hpp"

#include <set>
#include <vector>

namespace vorn::relay_server {
namespace {

constexpr int k_max_depth = 64;

struct Refusal {
  std::string text;
};

std::string prefix(std::string_view what, std::string_view name) {
  return std::string(what) + " member '" + std::string(name) + "'";
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_strict(std::string_view text) {
  // nlohmann keeps the last of two equal keys without a word; the client's
  // reader refuses them, and so do we, tracked per open object.
  std::vector<std::set<std::string>> open_objects;
  auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (depth > k_max_depth) throw Refusal{"JSON nested too deeply"};
    if (event == Event::object_start) {
      open_objects.emplace_back();
    } else if (event == Event::object_end) {
      open_objects.pop_back();
    } else if (event == Event::key) {
      if (!open_objects.back().insert(parsed.get<std::string>()).second)
        throw Refusal{"JSON object has a repeated member"};
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), watch);
  } catch (const Refusal& refusal) {
    return std::unexpected(refusal.text);
  } catch (const nlohmann::json::parse_error& error) {
    // The library's own text quotes the input, which may hold keys or
    // ciphertext; only the position goes out.
    return std::unexpected("Malformed JSON at byte " + std::to_string(error.byte));
  }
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
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  } else if (v.is_number_integer()) {
    return v.get<std::int64_t>();
  }
  return std::unexpected(prefix(what, name) + " must be a signed 64-bit integer");
}

}  // namespace vorn::relay_server
