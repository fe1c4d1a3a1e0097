#pragma once
// Reads the named arguments of one command invocation. A failure names the
// argument and the command, so every command refuses bad input in the same
// words.

#include <expected>
#include <string>
#include <string_view>

#include "common/json_value.hpp"

namespace vorn {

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

 private:
  [[nodiscard]] std::string invalid(std::string_view name, const std::string& description) const {
    return "invalid args `" + std::string(name) + "` for command `" + std::string(m_command) +
           "`: " + description;
  }

  std::string_view m_command;
  const json::Json& m_args;
};

}  // namespace vorn
