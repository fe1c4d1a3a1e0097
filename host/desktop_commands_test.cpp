/*
 * Checks the desktop commands end to end through a CommandRegistry dispatch. A RecordingDesktop
 * stores every call, so each test can compare what reached the desktop with what was sent. One
 * test passes good arguments and a focus change through. The other checks the UTF-8-aware cut of a
 * long body, and checks that each bad argument is refused with an error naming it and leaves the
 * desktop untouched.
 */
#include "host/desktop_commands.hpp"
#include "host/permissions.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace vorn::host {
namespace {

using json = nlohmann::ordered_json;

class RecordingDesktop final : public platform::Desktop {
 public:
  void notify(platform::Notice notice) override { shown.push_back(std::move(notice)); }
  void withdraw(std::string conversation) override { withdrawn.push_back(std::move(conversation)); }
  void set_unread(std::int64_t count) override { counts.push_back(count); }
  [[nodiscard]] bool focused() const override { return is_focused; }

  std::vector<platform::Notice> shown;
  std::vector<std::string> withdrawn;
  std::vector<std::int64_t> counts;
  bool is_focused = false;
};

struct DesktopCommandsTest : ::testing::Test {
  // desktop is declared before registry, so it is built before registration and is destroyed after
  // the registry whose handlers hold references to it.
  DesktopCommandsTest() { register_desktop_commands(registry, desktop); }

  CommandResult call(const std::string& name, json args) {
    asio::io_context io;
    // Starts as an error so that a dispatch that never calls back reads as a failure; io.run()
    // returns once the queued work is done.
    CommandResult outcome = std::unexpected(std::string("no reply"));
    registry.dispatch(
        io.get_executor(), name, std::move(args),
        [&outcome](CommandResult result) { outcome = std::move(result); }, &permissions);
    io.run();
    return outcome;
  }

  RecordingDesktop desktop;
  CommandRegistry registry;
  PermissionTable permissions = PermissionTable::main_window();
};

TEST_F(DesktopCommandsTest, PassesNoticesCountsAndFocusThrough) {
  ASSERT_TRUE(call("desktop:notify", {{"peer", "alice"}, {"title", "Alice"}, {"body", "Salut"}}));
  ASSERT_TRUE(call("desktop:withdraw", {{"peer", "alice"}}));
  ASSERT_TRUE(call("desktop:set_unread", {{"count", 3}}));
  ASSERT_TRUE(call("desktop:set_unread", {{"count", 0}}));
  ASSERT_EQ(desktop.shown.size(), 1u);
  EXPECT_EQ(desktop.shown[0].conversation, "alice");
  EXPECT_EQ(desktop.shown[0].title, "Alice");
  EXPECT_EQ(desktop.shown[0].body, "Salut");
  EXPECT_EQ(desktop.withdrawn, std::vector<std::string>{"alice"});
  EXPECT_EQ(desktop.counts, (std::vector<std::int64_t>{3, 0}));
  // state reads is_focused anew at each call, so the change below shows in the next answer.
  EXPECT_EQ(call("desktop:state", json::object()).value(), (json{{"focused", false}}));
  desktop.is_focused = true;
  EXPECT_EQ(call("desktop:state", json::object()).value(), (json{{"focused", true}}));
}

TEST_F(DesktopCommandsTest, CutsLongTextsAtACharacterAndRefusesBadArguments) {
  std::string long_body(999, 'a');
  long_body += "éé";  // the cut falls inside the first é
  ASSERT_TRUE(call("desktop:notify", {{"peer", "bob"}, {"title", "Bob"}, {"body", long_body}}));
  EXPECT_EQ(desktop.shown.at(0).body, std::string(999, 'a') + "…");

  struct Bad {
    const char* command;
    json args;
    const char* argument;
  };
  for (const auto& bad : std::vector<Bad>{
           {"desktop:notify", {{"title", "x"}, {"body", "y"}}, "`peer`"},
           {"desktop:notify", {{"peer", ""}, {"title", "x"}, {"body", "y"}}, "`peer`"},
           {"desktop:notify",
            {{"peer", std::string(129, 'p')}, {"title", "x"}, {"body", "y"}},
            "`peer`"},
           {"desktop:notify", {{"peer", "p"}, {"title", 1}, {"body", "y"}}, "`title`"},
           {"desktop:notify", {{"peer", "p"}, {"title", "x"}}, "`body`"},
           {"desktop:withdraw", json::object(), "`peer`"},
           {"desktop:set_unread", {{"count", -1}}, "`count`"},
           {"desktop:set_unread", {{"count", "3"}}, "`count`"},
           {"desktop:set_unread", {{"count", 2'000'000'000}}, "`count`"},
       }) {
    const auto result = call(bad.command, bad.args);
    // Each bad argument set must fail, and its error must name the argument in backquotes.
    ASSERT_FALSE(result) << bad.command;
    EXPECT_NE(result.error().find(bad.argument), std::string::npos) << result.error();
  }
  // Only the long-body notice from the start of this test reached the desktop: no refused call
  // notified or set a count.
  EXPECT_EQ(desktop.shown.size(), 1u);
  EXPECT_TRUE(desktop.counts.empty());
}

}  // namespace
}  // namespace vorn::host
