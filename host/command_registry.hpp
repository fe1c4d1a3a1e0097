#pragma once
// Named host commands: the five relay commands and the facility commands
// ("store:get", "keychain:set", ...). Dispatch is exact and case-sensitive.

#include "host/platform/command_sink.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>

namespace vorn::host {

using CommandTask = std::function<asio::awaitable<CommandResult>(nlohmann::ordered_json args)>;

class PermissionTable;

/// "Command NAME not found".
std::string command_not_found(std::string_view name);

class CommandRegistry {
 public:
  /// Adds a command; a later add with the same name replaces the earlier one.
  void add(std::string name, CommandTask task);

  /// Whether a command of exactly this name exists.
  [[nodiscard]] bool contains(std::string_view name) const;

  /// Starts the command as its own task on `executor` and returns at once.
  /// `reply` runs exactly once, on a thread of the executor, with the outcome:
  /// the result, "Command NAME not found", or the permission table's refusal.
  void dispatch(const asio::any_io_executor& executor, std::string name,
                nlohmann::ordered_json args, CommandReply reply,
                const PermissionTable* permissions = nullptr) const;

 private:
  std::map<std::string, CommandTask, std::less<>> m_commands;
};

/// A command that does its work at once, on the worker thread that runs it.
using ImmediateCommand = std::function<CommandResult(const nlohmann::ordered_json& args)>;

/// Adds `run` under `name`, as a task that runs it and answers its outcome.
void add_immediate(CommandRegistry& registry, std::string name, ImmediateCommand run);

/// A facility's outcome as a command's: the value as JSON, nothing as null.
template <typename T>
CommandResult to_result(std::expected<T, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if constexpr (std::is_void_v<T>) {
    return nlohmann::ordered_json(nullptr);
  } else {
    return nlohmann::ordered_json(std::move(*outcome));
  }
}

}  // namespace vorn::host
