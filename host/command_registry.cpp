#include "host/command_registry.hpp"

#include "host/permissions.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <exception>
#include <utility>

namespace vorn::host {

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

void CommandRegistry::add(std::string name, CommandTask task) {
  m_commands.insert_or_assign(std::move(name), std::move(task));
}

bool CommandRegistry::contains(std::string_view name) const {
  return m_commands.find(name) != m_commands.end();
}

namespace {

// Parameters are copied into the coroutine frame, so the task outlives the
// dispatch call that started it.
asio::awaitable<CommandResult> run_task(CommandTask task, nlohmann::ordered_json args) {
  co_return co_await task(std::move(args));
}

void answer_later(const asio::any_io_executor& executor, CommandReply reply, std::string error) {
  asio::post(executor, [reply = std::move(reply), error = std::move(error)]() mutable {
    reply(std::unexpected(std::move(error)));
  });
}

// Parameters live in the coroutine frame, so the task does not depend on the
// lambda that started it.
asio::awaitable<CommandResult> run_immediate(ImmediateCommand run, nlohmann::ordered_json args) {
  co_return run(args);
}

}  // namespace

void add_immediate(CommandRegistry& registry, std::string name, ImmediateCommand run) {
  registry.add(std::move(name), [run = std::move(run)](nlohmann::ordered_json args) {
    return run_immediate(run, std::move(args));
  });
}

void CommandRegistry::dispatch(const asio::any_io_executor& executor, std::string name,
                               nlohmann::ordered_json args, CommandReply reply,
                               const PermissionTable* permissions) const {
  if (permissions != nullptr) {
    if (auto allowed = permissions->check(name, args); !allowed) {
      answer_later(executor, std::move(reply), std::move(allowed.error()));
      return;
    }
  }
  const auto found = m_commands.find(name);
  if (found == m_commands.end()) {
    answer_later(executor, std::move(reply), command_not_found(name));
    return;
  }
  asio::co_spawn(
      executor, run_task(found->second, std::move(args)),
      [reply = std::move(reply), name](std::exception_ptr failure, CommandResult result) {
        if (!failure) {
          reply(std::move(result));
          return;
        }
        // A command is expected to turn its failures into texts; this
        // keeps one that did not from taking the host down.
        std::string what = "unknown error";
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        reply(std::unexpected("Command " + name + " failed: " + what));
      });
}

}  // namespace vorn::host
