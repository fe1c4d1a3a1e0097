#pragma once
// Reads the named arguments of one command invocation. A failure names the
// argument and the command, so every command refuses bad input in the same
// words.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.hpp"

namespace vorn {

/// The words every command uses to refuse one of its arguments.
inline std::string invalid_argument(std::string_view command, std::string_view name,
                                    std::string_view description) {
  return "invalid args `" + std::string(name) + "` for command `" + std::string(command) +
         "`: " + std::string(description);
}

class Arguments {
 public:
  // Both are borrowed: they must outlive the reader.
  Arguments(std::string_view command, const json::Json& args) : m_command(command), m_args(args) {}

  template <class T>
  [[nodiscard]] std::expected<T, std::string> read(std::string_view name) const {
    const auto found = m_args.is_object() ? m_args.find(name) : m_args.end();
    if (found == m_args.end())
      return std::unexpected(invalid(name, "command " + std::string(m_command) +
                                               " missing required key " + std::string(name)));
    T value{};
    json::Reader reader;
    if (!json::read_value(*found, value, reader))
      return std::unexpected(invalid(name, reader.failure().description));
    return value;
  }

  /// As read(), but an absent or null argument is no value rather than a failure.
  template <class T>
  [[nodiscard]] std::expected<std::optional<T>, std::string> read_optional(
      std::string_view name) const {
    const auto found = m_args.is_object() ? m_args.find(name) : m_args.end();
    if (found == m_args.end() || found->is_null()) return std::optional<T>();
    auto value = read<T>(name);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<T>(std::move(*value));
  }

  /// The refusal text for argument `name` of this command.
  [[nodiscard]] std::string invalid(std::string_view name, const std::string& description) const {
    return invalid_argument(m_command, name, description);
  }

 private:
  std::string_view m_command;
  const json::Json& m_args;
};

}  // namespace vorn
