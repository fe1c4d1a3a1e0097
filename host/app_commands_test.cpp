/*
 * Tests AppCommands end to end through its command registry. Each test builds commands for one
 * kind of caller, runs named commands with JSON arguments through `call`, and checks the results
 * against a loopback relay or against the files under a private data home. The fixture points
 * XDG_DATA_HOME at a fresh temporary folder before any commands are built, so anything the
 * commands keep starts empty and is removed afterwards. This covers relay origins, history and the
 * profile folder. BalanceRelay listens on a port the kernel picks. A test either checks that no
 * connection is waiting, or hands the next connection to a thread that sends back one balance
 * response.
 */
#include "host/app_commands.hpp"

#include "host/permissions.hpp"
#include "host/runtime.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vorn::host {
namespace {

using json = nlohmann::ordered_json;

// A relay on the loopback that answers one balance query, and can tell
// whether anything connected to it at all.
class BalanceRelay {
 public:
  // If socket() fails, the descriptor is -1, bind fails and the constructor throws. SOCK_CLOEXEC
  // keeps the listening socket out of any child process.
  BalanceRelay() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port is left at 0 so the kernel picks a free one, and getsockname then reads back the
    // port it chose. Any of the three calls failing throws.
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(m_fd, 4) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("cannot listen on the loopback");
    // sin_port is in network byte order; ntohs gives the number the tests put into queries and
    // origins.
    m_port = ntohs(address.sin_port);
  }
  // Copying would close the same descriptor twice.
  BalanceRelay(const BalanceRelay&) = delete;
  BalanceRelay& operator=(const BalanceRelay&) = delete;
  ~BalanceRelay() { ::close(m_fd); }

  [[nodiscard]] std::uint16_t port() const { return m_port; }

  // A zero timeout makes poll return at once. POLLIN on a listening socket means a connection is
  // queued and not yet accepted.
  [[nodiscard]] bool someone_knocked() const {
    pollfd waiting{m_fd, POLLIN, 0};
    return ::poll(&waiting, 1, 0) > 0;
  }

  // Answers the next connection on a thread of its own.
  std::jthread answer_one() {
    // Captures the descriptor by value rather than this. The relay must still outlive the returned
    // jthread, and the tests get that by declaring the jthread after the relay, so it joins first.
    return std::jthread([fd = m_fd] {
      // Blocks until a client connects. For that reason each answer_one in the tests is followed
      // by a query that reaches this relay.
      const int peer = ::accept(fd, nullptr, nullptr);
      if (peer < 0) return;
      char byte = 0;
      // Throws away the request up to its first newline, so the reply is sent only after a whole
      // line has arrived.
      while (::read(peer, &byte, 1) == 1 && byte != '\n') {
      }
      // A fixed balance of 5 for address "a", the address every test query uses.
      const std::string answer = R"({"type":"balanceResponse","data":{"address":"a","balance":5}})";
      [[maybe_unused]] const auto sent = ::write(peer, answer.data(), answer.size());
      ::close(peer);
    });
  }

 private:
  int m_fd;
  std::uint16_t m_port = 0;
};

// The compiled-in configuration, without the user interface it would serve.
AppContext test_context() {
  // The window, policy and updater are empty, and the asset table covers no files. The commands
  // under test use only the identity, whose identifier names the data folder, and the permission
  // table.
  return AppContext{.identity = {.product_name = "Vorn Messenger",
                                 .version = "0.1.0",
                                 .identifier = std::string(app_identifier)},
                    .window = {},
                    .content_security_policy = {},
                    .updater = {},
                    .permissions = PermissionTable::main_window(),
                    .assets = AssetTable({})};
}

// Runs one command to completion. It dispatches on a fresh Runtime's executor with the main
// window's permissions, then blocks on the promise that the callback fulfils. The Runtime and the
// permission table live on this frame, so the wait must end before they go out of scope.
CommandResult call(const AppCommands& commands, std::string name, json args) {
  Runtime runtime;
  const auto permissions = PermissionTable::main_window();
  std::promise<CommandResult> done;
  commands.registry().dispatch(
      runtime.executor(), std::move(name), std::move(args),
      [&done](CommandResult result) { done.set_value(std::move(result)); }, &permissions);
  return done.get_future().get();
}

class AppCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test runs in a process of its own, before anything reads the data home.
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn-cmd-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place and creates the folder. pattern.data() is writable, so
    // the name can be rewritten in the string itself.
    m_home = ::mkdtemp(pattern.data());
    ::setenv("XDG_DATA_HOME", m_home.c_str(), 1);
  }
  // Removes the whole temporary home, including the profile folder the commands created in it.
  void TearDown() override { std::filesystem::remove_all(m_home); }

  std::filesystem::path m_home;
};

// A window caller is refused any relay missing from its stored origins. The origins it sets are
// then read back by a new AppCommands over the same data home.
TEST_F(AppCommandsTest, TheWindowReachesOnlyTheConfiguredRelaysAcrossARestart) {
  BalanceRelay relay;
  const json query{{"host", "127.0.0.1"}, {"port", relay.port()}, {"address", "a"}};
  {
    const AppCommands commands(test_context(), {.caller = Caller::window});
    const auto refused = call(commands, "query_balance", query);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Not allowed to connect to \"127.0.0.1\" port " +
                                   std::to_string(relay.port()) +
                                   ": it is not one of the configured relay origins");
    EXPECT_FALSE(relay.someone_knocked()) << "refused before connecting";

    // An origin is written as "host:port" with the relay's kernel-chosen port.
    const json origins{{"origins", {"127.0.0.1:" + std::to_string(relay.port())}}};
    // A command that succeeds yields JSON null.
    ASSERT_EQ(call(commands, "relays:set_origins", origins), json(nullptr));
    auto answering = relay.answer_one();
    EXPECT_EQ(call(commands, "query_balance", query), json(5));
  }
  // Built after the first commands are destroyed, so the allowed origin can only come from what
  // was stored under the data home.
  const AppCommands restarted(test_context(), {.caller = Caller::window});
  auto answering = relay.answer_one();
  EXPECT_EQ(call(restarted, "query_balance", query), json(5));
  // An origin that is a number rather than a string is refused as an argument.
  EXPECT_FALSE(call(restarted, "relays:set_origins", {{"origins", {1}}}));
}

// A command-line caller has no stored origins yet still reaches the relay, and has no restart
// command registered.
TEST_F(AppCommandsTest, TheCommandLineConnectsWhereItIsToldAndDoesNotRestart) {
  BalanceRelay relay;
  const AppCommands commands(test_context(), {.caller = Caller::command_line});
  auto answering = relay.answer_one();
  EXPECT_EQ(call(commands, "query_balance",
                 {{"host", "127.0.0.1"}, {"port", relay.port()}, {"address", "a"}}),
            json(5));
  // An unknown command comes back as an error result with this exact text, not as an exception.
  EXPECT_EQ(call(commands, "process:restart", json::object()),
            CommandResult(std::unexpected(std::string("Command process:restart not found"))));
}

TEST_F(AppCommandsTest, ThePageNeverReachesTheHostsOwnSecretAndTheProfileIsTheOwnersAlone) {
  // An earlier version left the folder open to every local user.
  const auto data = m_home / app_identifier;
  std::filesystem::create_directories(data);
  // The folder is created readable by everyone first. The final check then shows the commands
  // tighten a folder that already exists.
  std::filesystem::permissions(data, std::filesystem::perms(0755));
  const AppCommands commands(test_context(), {.caller = Caller::window});
  const json message{{"id", "m1"},  {"content", "salut"}, {"from", "me"},
                     {"to", "bob"}, {"timestamp", 1},     {"sent", true}};
  // Appending the message creates the history database whose files are checked at the end.
  ASSERT_EQ(call(commands, "history:append", {{"peer", "bob"}, {"message", message}}),
            json(nullptr));

  const std::string refusal =
      "The keychain item vorn_history_key belongs to Vorn itself and cannot be used from here";
  for (const auto* command : {"keychain:get", "keychain:set", "keychain:delete"}) {
    // Each call carries both a key and a value, so a refusal cannot come from a missing argument.
    const auto result = call(commands, command, {{"key", "vorn_history_key"}, {"value", "AAAA"}});
    ASSERT_FALSE(result) << command;
    EXPECT_EQ(result.error(), refusal);
  }
  // The page's own item is still its to use, and the history still opens.
  EXPECT_EQ(call(commands, "keychain:set", {{"key", "vorn_keys"}, {"value", "{}"}}), json(nullptr));
  EXPECT_EQ(call(commands, "keychain:get", {{"key", "vorn_keys"}}), json("{}"));
  EXPECT_EQ(call(commands, "keychain:delete", {{"key", "vorn_keys"}}), json(nullptr));
  // The conversation list reflects the appended message, with its content as lastMessage.
  const auto listed = call(commands, "history:conversations", json::object());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->at(0).at("lastMessage"), "salut");

  // A message above what any relay carries is not stored.
  json huge = message;
  // 120 KiB is above the 65536-byte limit named in the error, so the content member is refused.
  huge["content"] = std::string(120 * 1024, 'x');
  const auto refused = call(commands, "history:append", {{"peer", "bob"}, {"message", huge}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "invalid args `content` for command `history:append`: expected at most 65536 bytes");

  const auto mode = [](const std::filesystem::path& path) {
    // Masking with perms::all keeps only the read, write and execute bits for owner, group and
    // others.
    return std::filesystem::status(path).permissions() & std::filesystem::perms::all;
  };
  EXPECT_EQ(mode(data), std::filesystem::perms::owner_all);
  // The database and its -wal and -shm companions must each exist and be owner read/write only. A
  // missing file has no such permissions and fails the check.
  for (const auto* name : {"history.sqlite3", "history.sqlite3-wal", "history.sqlite3-shm"}) {
    EXPECT_EQ(mode(data / name),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << name;
  }
}

}  // namespace
}  // namespace vorn::host
