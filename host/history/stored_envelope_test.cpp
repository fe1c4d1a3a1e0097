// Envelopes kept in the history are read back strictly: one damaged on disk
// is left out of what the page reads, and the others still come.

#include <future>

#include <gtest/gtest.h>

#include "host/history/commands.hpp"
#include "host/history/history.hpp"
#include "host/platform/tests/test_credentials.hpp"
#include "host/platform/tests/test_temp_dir.hpp"
#include "host/runtime.hpp"

namespace vorn::host::history {
namespace {

using json = nlohmann::ordered_json;

// Dispatches a command with empty arguments and blocks on the promise until its callback answers.
// A failed result is recorded and yields null JSON, so the size checks then fail too.
json call(const CommandRegistry& registry, Runtime& runtime, std::string name) {
  std::promise<CommandResult> done;
  registry.dispatch(runtime.executor(), std::move(name), json::object(),
                    [&done](CommandResult r) { done.set_value(std::move(r)); });
  auto result = done.get_future().get();
  EXPECT_TRUE(result) << result.error();
  return result ? *result : json();
}

TEST(StoredEnvelopes, OneThatIsNotJsonIsLeftOutAcrossARestart) {
  platform::testing::TempDir dir;
  platform::testing::MemoryCredentials credentials;
  const auto file = dir.path() / "profile" / history_file_name;
  const json good = {{"from", "bob"}, {"messageId", "m"}};
  {
    History h(file, credentials);
    // Only the middle envelope is a single JSON value: the first is cut short, and the third has a
    // second object trailing after a valid one.
    ASSERT_TRUE(h.keep_waiting({{"bob", R"({"from":"bob")"},
                                {"bob", good.dump()},
                                {"bob", good.dump() + R"({"from":"eve"})"}}));
    ASSERT_TRUE(h.enqueue("bob", Outgoing{"bob", "o1", "not json"}, std::nullopt));
    ASSERT_TRUE(h.enqueue("bob", Outgoing{"bob", "o2", good.dump()}, std::nullopt));
  }
  // The first History was destroyed at the block's end, so this one reads the same file afresh, as
  // after a restart.
  History h(file, credentials);
  Runtime runtime(1);
  CommandRegistry registry;
  register_history_commands(registry, h);

  const auto waiting = call(registry, runtime, "history:waiting");
  ASSERT_EQ(waiting.size(), 1u) << waiting.dump();
  EXPECT_EQ(waiting[0]["envelope"], good);
  const auto outbox = call(registry, runtime, "history:outbox");
  ASSERT_EQ(outbox.size(), 1u) << outbox.dump();
  // The outbox entry whose text is not JSON is left out, so only o2 remains.
  EXPECT_EQ(outbox[0]["id"], "o2");
  EXPECT_EQ(outbox[0]["envelope"], good);
}

}  // namespace
}  // namespace vorn::host::history
