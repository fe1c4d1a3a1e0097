/*
 * Tests the page-to-host bridge. parse_invocation must check the token, then the command, then the
 * arguments. The tests also cover the token generator, the script the token is placed into, and
 * which addresses count as the app's own or may be navigated to.
 */
#include "host/platform/bridge.hpp"

#include <gtest/gtest.h>

namespace vorn::host::platform {
namespace {

using json = nlohmann::ordered_json;

// The token every test message must carry to pass the first check.
constexpr std::string_view token = "0123abcd";

TEST(Bridge, AWellFormedCallIsDecoded) {
  const auto call = parse_invocation(
      R"({"token":"0123abcd","cmd":"store:get","args":{"rid":1,"key":"k"}})", token);
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->command, "store:get");
  EXPECT_EQ(call->args, (json{{"rid", 1}, {"key", "k"}}));
}

// Both an absent and a null "args" must come back as an empty object.
TEST(Bridge, MissingOrNullArgumentsAreAnEmptyObject) {
  for (const auto* message :
       {R"({"token":"0123abcd","cmd":"x"})", R"({"token":"0123abcd","cmd":"x","args":null})"}) {
    const auto call = parse_invocation(message, token);
    ASSERT_TRUE(call) << message;
    EXPECT_EQ(call->args, json::object());
  }
}

// A message and the prefix its error must start with: "Host call refused" for token faults,
// "Invalid host call" for everything else.
struct Hostile {
  const char* message;
  const char* error_starts_with;
};

class HostileMessages : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileMessages, AreRefusedWithAClearText) {
  const auto call = parse_invocation(GetParam().message, token);
  ASSERT_FALSE(call) << GetParam().message;
  EXPECT_TRUE(call.error().starts_with(GetParam().error_starts_with)) << call.error();
}

// A token off by its last character, one character longer, given as a number or missing altogether
// is refused. An unclosed object is invalid before any token is looked at.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileMessages,
    ::testing::Values(
        Hostile{"", "Invalid host call"}, Hostile{"not json", "Invalid host call"},
        Hostile{R"(["store:get",{}])", "Invalid host call"},
        Hostile{R"("cmd")", "Invalid host call"},
        Hostile{R"({"token":"0123abcd","cmd":"x","args":{})", "Invalid host call"},
        Hostile{R"({"cmd":"store:get","args":{}})", "Host call refused"},
        Hostile{R"({"token":"0123abce","cmd":"store:get"})", "Host call refused"},
        Hostile{R"({"token":"0123abcd0","cmd":"store:get"})", "Host call refused"},
        Hostile{R"({"token":12345678,"cmd":"store:get"})", "Host call refused"},
        Hostile{R"({"token":"0123abcd"})", "Invalid host call"},
        Hostile{R"({"token":"0123abcd","cmd":""})", "Invalid host call"},
        Hostile{R"({"token":"0123abcd","cmd":["store:get"]})", "Invalid host call"},
        Hostile{R"({"token":"0123abcd","cmd":"store:get","args":[1]})", "Invalid host call"},
        Hostile{R"({"token":"0123abcd","cmd":"store:get","args":"rid=1"})", "Invalid host call"}));

// The token is judged first, then the command, then its arguments: a page
// that is not the app's own learns nothing of what else was wrong.
TEST(Bridge, NamesTheFirstFaultInTheOrderTokenCommandArguments) {
  using namespace std::string_literals;
  // The first case lists args and cmd before a wrong token, yet only the token is named. A
  // duplicated key is refused even when both values agree. Bytes after a NUL, kept by the s
  // literals, also make a message invalid.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"args":1,"cmd":5,"token":"0123abce"})",
       "Host call refused: only the app's own page may call the host"},
      {R"({"token":"0123abcd","cmd":5,"args":1})",
       "Invalid host call: the command name must be a non-empty string"},
      {R"({"token":"0123abcd","cmd":"x","args":1})",
       "Invalid host call: the arguments of x must be a JSON object"},
      {R"({"token":"0123abcd","token":"0123abcd","cmd":"x"})",
       "Invalid host call: the message is not a JSON object"},
      {R"({"token":"0123abcd","cmd":"x"})"s + "\0{}"s,
       "Invalid host call: the message is not a JSON object"},
  };
  for (const auto& [message, error] : cases) {
    const auto call = parse_invocation(message, token);
    ASSERT_FALSE(call) << message;
    EXPECT_EQ(call.error(), error) << message;
  }
}

// Copying or printing a value this deep would overflow the stack.
TEST(Bridge, DeepNestingIsRefusedWhereverItSits) {
  // 100,000 levels of arrays, placed once inside the arguments and once in an extra field that
  // nothing reads; both places must be refused.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  for (const auto& message :
       {R"({"token":"0123abcd","cmd":"store:set","args":{"rid":1,"key":"k","value":)" + deep + "}}",
        R"({"token":"0123abcd","cmd":"x","extra":)" + deep + "}"}) {
    const auto call = parse_invocation(message, token);
    ASSERT_FALSE(call);
    EXPECT_TRUE(call.error().starts_with("Invalid host call")) << call.error();
  }
}

// Two calls must give different 64-character tokens.
TEST(Bridge, TokensAreFreshAndLong) {
  const auto a = new_bridge_token();
  EXPECT_EQ(a.size(), 64U);
  EXPECT_NE(a, new_bridge_token());
}

TEST(Bridge, TheScriptCarriesTheTokenAsAStringLiteral) {
  // The argument would break out of a quoted string if pasted in raw. The script must hold it as
  // an escaped string literal, with the placeholder gone and the handler name present.
  const auto script = bridge_script("\"); alert(1); (\"");
  EXPECT_NE(script.find(R"("\"); alert(1); (\"")"), std::string::npos);
  EXPECT_EQ(script.find("@TOKEN@"), std::string::npos);
  EXPECT_NE(script.find(R"(handlers["vornHost"])"), std::string::npos);
}

// Each tuple holds an address, whether is_app_uri must accept it, and whether navigation_allowed
// must.
class AppAddresses : public ::testing::TestWithParam<std::tuple<const char*, bool, bool>> {};

TEST_P(AppAddresses, OnlyTheAppsOwnPagesCount) {
  const auto& [uri, app, navigable] = GetParam();
  EXPECT_EQ(is_app_uri(uri), app) << uri;
  EXPECT_EQ(navigation_allowed(uri), navigable) << uri;
}

// Only the exact host localhost with no port, userinfo or suffix counts as the app's own.
// about:blank and a blob of the app's origin may be navigated to without counting as app
// addresses; other blobs, data and file are refused.
INSTANTIATE_TEST_SUITE_P(
    Table, AppAddresses,
    ::testing::Values(
        std::tuple{"vorn://localhost/", true, true}, std::tuple{"vorn://localhost", true, true},
        std::tuple{"vorn://localhost/settings?x=1#y", true, true},
        std::tuple{"vorn://localhost.evil.example/", false, false},
        std::tuple{"vorn://localhost@evil.example/", false, false},
        std::tuple{"vorn://localhost:8080/", false, false},
        std::tuple{"vorn://other/", false, false}, std::tuple{"https://localhost/", false, false},
        std::tuple{"https://example.com/", false, false},
        std::tuple{"file:///etc/passwd", false, false}, std::tuple{"about:blank", false, true},
        std::tuple{"blob:vorn://localhost/5b1c", false, true},
        std::tuple{"blob:https://example.com/5b1c", false, false},
        std::tuple{"data:text/html,<p>x</p>", false, false}));

}  // namespace
}  // namespace vorn::host::platform
