/*
 * Tests CommandRegistry::dispatch on a real Runtime. They cover exact-name lookup, the permission
 * table being consulted before the lookup, replies arriving in completion rather than dispatch
 * order, and a throwing task being turned into an error text. The call helper makes dispatch
 * synchronous by blocking on a promise that the reply fulfils.
 */
#include "host/command_registry.hpp"

#include "host/permissions.hpp"
#include "host/runtime.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <future>
#include <gtest/gtest.h>
#include <mutex>

namespace vorn::host {
namespace {

using namespace std::chrono_literals;

// Blocks the test thread until the reply has run. It relies on dispatch calling reply once: no
// call would hang here, and a second call would throw from set_value.
CommandResult call(const CommandRegistry& registry, Runtime& runtime, std::string name,
                   nlohmann::ordered_json args = nlohmann::ordered_json::object(),
                   const PermissionTable* permissions = nullptr) {
  std::promise<CommandResult> done;
  registry.dispatch(
      runtime.executor(), std::move(name), std::move(args),
      [&done](CommandResult r) { done.set_value(std::move(r)); }, permissions);
  return done.get_future().get();
}

// Answers with its own arguments, so a test can see which command ran and with what.
CommandTask echo() {
  return [](nlohmann::ordered_json args) -> asio::awaitable<CommandResult> { co_return args; };
}

TEST(CommandRegistry, DispatchIsExactAndCaseSensitive) {
  Runtime runtime(2);
  CommandRegistry registry;
  registry.add("push_envelope", echo());
  EXPECT_EQ(call(registry, runtime, "push_envelope", {{"a", 1}}).value(),
            (nlohmann::ordered_json{{"a", 1}}));
  // A case change, a trailing space, a prefix and the empty name all miss.
  for (const char* name : {"Push_envelope", "push_envelope ", "push", ""}) {
    const auto result = call(registry, runtime, name);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Command " + std::string(name) + " not found");
  }
}

TEST(CommandRegistry, PermissionRefusalComesFirst) {
  Runtime runtime(2);
  CommandRegistry registry;
  registry.add("process:exit", echo());
  registry.add("process:restart", echo());
  // The main-window table refuses process:exit although it is registered. updater:check passes the
  // table but is not registered, so it gets the not-found text.
  const auto table = PermissionTable::main_window();
  EXPECT_EQ(call(registry, runtime, "process:exit", {}, &table).error(),
            "Command process:exit not allowed by the permission table");
  EXPECT_TRUE(call(registry, runtime, "process:restart", {}, &table).has_value());
  // Listed but not provided by this build.
  EXPECT_EQ(call(registry, runtime, "updater:check", {}, &table).error(),
            "Command updater:check not found");
}

TEST(CommandRegistry, AnswersInCompletionOrder) {
  // Two threads so that both timers can be pending at once.
  Runtime runtime(2);
  CommandRegistry registry;
  registry.add("sleep", [](nlohmann::ordered_json args) -> asio::awaitable<CommandResult> {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::milliseconds(args["ms"].get<int>()));
    co_await timer.async_wait(asio::use_awaitable);
    co_return args["name"];
  });
  std::mutex lock;
  std::vector<std::string> order;
  std::promise<void> both;
  // The lock guards order, since the two replies may run on different threads.
  auto reply = [&](CommandResult r) {
    std::scoped_lock guard(lock);
    order.push_back(r.value().get<std::string>());
    if (order.size() == 2) both.set_value();
  };
  registry.dispatch(runtime.executor(), "sleep", {{"ms", 300}, {"name", "slow"}}, reply);
  registry.dispatch(runtime.executor(), "sleep", {{"ms", 10}, {"name", "fast"}}, reply);
  both.get_future().wait();
  // slow was dispatched first but answers second.
  EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
}

TEST(CommandRegistry, ATaskThatThrowsBecomesAnErrorText) {
  Runtime runtime(1);
  CommandRegistry registry;
  registry.add("boom", [](nlohmann::ordered_json) -> asio::awaitable<CommandResult> {
    // The throw comes before any co_return; dispatch's completion handler turns it into "Command
    // boom failed: kaput".
    throw std::runtime_error("kaput");
    co_return nullptr;
  });
  EXPECT_EQ(call(registry, runtime, "boom").error(), "Command boom failed: kaput");
}

}  // namespace
}  // namespace vorn::host
