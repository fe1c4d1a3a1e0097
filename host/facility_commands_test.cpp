/*
 * Exercises the facility commands through a CommandRegistry dispatch under the main window's
 * permission table. The fixture uses a recording opener, in-memory credentials, a restart that
 * always fails, a scripted updater, and a real key-value store in a temporary folder. It keeps raw
 * pointers to the objects it hands over, so tests can set the updater's offer and read back what
 * each facility recorded. The tests cover updater descriptors and steps, the whole store command
 * set over one file, size limits, and a table of exact error texts. They also cover keychain and
 * opener pass-through and the desktop opener's own refusals.
 */
#include "host/facility_commands.hpp"
#include "host/permissions.hpp"
#include "host/platform/tests/test_credentials.hpp"
#include "host/platform/tests/test_temp_dir.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace vorn::host {
namespace {

using json = nlohmann::ordered_json;

// Accepts everything and records each URL and path in call order.
class RecordingOpener final : public platform::Opener {
 public:
  std::expected<void, std::string> open_url(std::string_view url) override {
    opened.emplace_back(url);
    return {};
  }
  std::expected<void, std::string> reveal_item_in_dir(std::string_view path) override {
    revealed.emplace_back(path);
    return {};
  }
  std::vector<std::string> opened, revealed;
};

using platform::testing::MemoryCredentials;

class FailingRestart final : public platform::Process {
 public:
  std::expected<void, std::string> restart() override {
    return std::unexpected(std::string("Failed to restart: test"));
  }
};

// check answers whatever offer holds. Each step appends its label and version to steps, and only
// install fails, so a test can see both the call order and how errors are forwarded.
class ScriptedUpdater final : public update::Updater {
 public:
  std::expected<std::optional<update::UpdateOffer>, std::string> check() override { return offer; }
  std::expected<void, std::string> download(std::string_view version) override {
    steps.push_back("download " + std::string(version));
    return {};
  }
  std::expected<void, std::string> install(std::string_view version) override {
    steps.push_back("install " + std::string(version));
    return std::unexpected(std::string("Installation impossible : test."));
  }
  std::expected<void, std::string> download_and_install(std::string_view version) override {
    steps.push_back("both " + std::string(version));
    return {};
  }
  std::optional<update::UpdateOffer> offer;
  std::vector<std::string> steps;
};

class FacilityCommands : public ::testing::Test {
 protected:
  FacilityCommands() {
    auto opener = std::make_unique<RecordingOpener>();
    auto credentials = std::make_unique<MemoryCredentials>();
    // The raw pointers are taken before ownership moves into m_facilities, and they stay valid
    // while m_facilities holds the objects.
    m_opener = opener.get();
    m_credentials = credentials.get();
    m_facilities.opener = std::move(opener);
    m_facilities.process = std::make_unique<FailingRestart>();
    // m_dir is declared first, so its path exists when the store files are made here.
    m_facilities.key_value_files = platform::make_key_value_files(m_dir.path());
    m_facilities.credentials = std::move(credentials);
    auto updater = std::make_unique<ScriptedUpdater>();
    m_updater = updater.get();
    m_facilities.updater = std::move(updater);
    m_facilities.updater_version = "0.1.0";
    // This name becomes the one keychain item the commands refuse.
    m_facilities.host_secrets = {"vorn_history_key"};
    register_facility_commands(m_registry, m_facilities);
  }

  CommandResult call(const std::string& name, json args = json::object()) {
    asio::io_context io;
    // A dispatch that never replies leaves this error, so it shows up as a failed call.
    CommandResult outcome = std::unexpected(std::string("no reply"));
    m_registry.dispatch(
        io.get_executor(), name, std::move(args),
        [&outcome](CommandResult result) { outcome = std::move(result); }, &m_permissions);
    io.run();
    return outcome;
  }

  json ok(const std::string& name, json args = json::object()) {
    auto result = call(name, std::move(args));
    EXPECT_TRUE(result) << name << ": " << result.error();
    // A failed call records a test failure and yields JSON null, so the test can go on.
    return result ? *result : json();
  }

  platform::testing::TempDir m_dir;
  CommandRegistry m_registry;
  Facilities m_facilities;
  PermissionTable m_permissions = PermissionTable::main_window();
  RecordingOpener* m_opener = nullptr;
  MemoryCredentials* m_credentials = nullptr;
  ScriptedUpdater* m_updater = nullptr;
};

TEST_F(FacilityCommands, UpdaterCommandsAnswerADescriptorAndInstallByVersion) {
  // With no offer set, check answers null.
  EXPECT_EQ(ok("updater:check"), nullptr);
  m_updater->offer = update::UpdateOffer{.version = "0.2.0",
                                         .notes = "Notes",
                                         .pub_date = "",
                                         .url = "https://x/p",
                                         .signature = "sig"};
  // The dump fixes the field order version, currentVersion, date, body; the empty pub_date comes
  // back as null.
  EXPECT_EQ(ok("updater:check").dump(),
            R"({"version":"0.2.0","currentVersion":"0.1.0","date":null,"body":"Notes"})");
  // Only version is read from this descriptor; body is ignored.
  const json update = {{"update", {{"version", "0.2.0"}, {"body", "Notes"}}}};
  EXPECT_EQ(ok("updater:download", update), nullptr);
  EXPECT_EQ(ok("updater:download_and_install", update), nullptr);
  EXPECT_EQ(call("updater:install", update).error(), "Installation impossible : test.");
  // Steps are recorded in call order, including the install that failed.
  EXPECT_EQ(m_updater->steps,
            (std::vector<std::string>{"download 0.2.0", "both 0.2.0", "install 0.2.0"}));
  // A descriptor without version is refused before any step runs.
  EXPECT_FALSE(call("updater:download_and_install", {{"update", {{"url", "https://elsewhere"}}}}));
}

TEST_F(FacilityCommands, StoreCommandsWorkOnOneFileByItsId) {
  EXPECT_EQ(ok("store:get_store", {{"path", "s.json"}}), nullptr);
  const auto rid = ok("store:load", {{"path", "s.json"}});
  // The first load in a fresh fixture returns an unsigned id. Loading the same name again and
  // get_store both return that same id.
  ASSERT_TRUE(rid.is_number_unsigned());
  EXPECT_EQ(ok("store:load", {{"path", "s.json"}}), rid);
  EXPECT_EQ(ok("store:get_store", {{"path", "s.json"}}), rid);

  EXPECT_EQ(ok("store:set", {{"rid", rid}, {"key", "b"}, {"value", {{"x", 1}}}}), nullptr);
  // A null value is stored as a real entry, which get reports as [null,true], unlike the absent
  // key zz.
  EXPECT_EQ(ok("store:set", {{"rid", rid}, {"key", "a"}, {"value", nullptr}}), nullptr);
  EXPECT_EQ(ok("store:get", {{"rid", rid}, {"key", "b"}}), json::parse(R"([{"x":1},true])"));
  EXPECT_EQ(ok("store:get", {{"rid", rid}, {"key", "a"}}), json::parse("[null,true]"));
  EXPECT_EQ(ok("store:get", {{"rid", rid}, {"key", "zz"}}), json::parse("[null,false]"));
  EXPECT_EQ(ok("store:has", {{"rid", rid}, {"key", "a"}}), true);
  // Keys keep the order in which they were first set.
  EXPECT_EQ(ok("store:keys", {{"rid", rid}}), json::parse(R"(["b","a"])"));
  EXPECT_EQ(ok("store:values", {{"rid", rid}}), json::parse(R"([{"x":1},null])"));
  EXPECT_EQ(ok("store:entries", {{"rid", rid}}), json::parse(R"([["b",{"x":1}],["a",null]])"));
  EXPECT_EQ(ok("store:length", {{"rid", rid}}), 2);
  // set writes the file without store:save. The file is parsed with plain nlohmann::json, so the
  // comparison ignores key order.
  EXPECT_EQ(nlohmann::json::parse(m_dir.read("s.json")),
            nlohmann::json::parse(R"({"a":null,"b":{"x":1}})"));

  // delete answers true when the key was there and false the second time.
  EXPECT_EQ(ok("store:delete", {{"rid", rid}, {"key", "a"}}), true);
  EXPECT_EQ(ok("store:delete", {{"rid", rid}, {"key", "a"}}), false);
  EXPECT_EQ(ok("store:save", {{"rid", rid}}), nullptr);
  m_dir.write("s.json", R"({"c":3})");
  // reload replaces the loaded entries with the file as written outside the store, so only c
  // remains.
  EXPECT_EQ(ok("store:reload", {{"rid", rid}}), nullptr);
  EXPECT_EQ(ok("store:keys", {{"rid", rid}}), json::parse(R"(["c"])"));
  EXPECT_EQ(ok("store:reset", {{"rid", rid}}), nullptr);
  EXPECT_EQ(ok("store:length", {{"rid", rid}}), 0);
  // reset clears the entries and writes the empty object to disk at once.
  EXPECT_EQ(m_dir.read("s.json"), "{}");
}

TEST_F(FacilityCommands, AStoredValueIsBoundedAndARefusedOneWritesNothing) {
  const auto rid = ok("store:load", {{"path", "s.json"}});
  EXPECT_EQ(ok("store:set", {{"rid", rid}, {"key", "k"}, {"value", std::string(1000, 'x')}}),
            nullptr);
  const auto huge =
      call("store:set", {{"rid", rid}, {"key", "k"}, {"value", std::string(1 << 20, 'x')}});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(),
            "invalid args `value` for command `store:set`: expected at most 1048576 bytes of JSON");
  const auto long_key =
      call("store:set", {{"rid", rid}, {"key", std::string(257, 'k')}, {"value", 1}});
  ASSERT_FALSE(long_key);
  EXPECT_EQ(long_key.error(),
            "invalid args `key` for command `store:set`: expected at most 256 bytes");
  // Only the accepted value reached the file: 1000 characters plus 8 bytes for the braces, key,
  // colon and quotes.
  EXPECT_EQ(m_dir.read("s.json").size(), 1008u);  // {"k":"xxx…"}
}

struct BadCall {
  const char* command;
  const char* args;
  const char* error;
};

class FacilityCommandErrors : public FacilityCommands,
                              public ::testing::WithParamInterface<BadCall> {};

TEST_P(FacilityCommandErrors, AreClearTexts) {
  const auto& bad = GetParam();
  // Loading first gives the error cases a valid rid 1, so only the argument under test is wrong.
  ok("store:load", {{"path", "s.json"}});  // rid 1
  const auto result = call(bad.command, json::parse(bad.args));
  // The streamed message runs only when the assertion fails, that is when result holds a value, so
  // dump is never called on an error.
  ASSERT_FALSE(result) << bad.command << " " << bad.args << " gave " << result->dump();
  EXPECT_EQ(result.error(), bad.error);
}

// Errors from Arguments read "invalid args `name` for command `cmd`: detail". Errors from the
// store, the keychain check and the restart are passed through as their own texts. process:exit is
// refused by the permission table itself.
INSTANTIATE_TEST_SUITE_P(
    Table, FacilityCommandErrors,
    ::testing::Values(BadCall{"store:get", R"({"key":"k"})",
                              "invalid args `rid` for command `store:get`: command store:get "
                              "missing required key rid"},
                      BadCall{"store:get", R"({"rid":"1","key":"k"})",
                              "invalid args `rid` for command `store:get`: invalid type: string "
                              "\"1\", expected an unsigned 64-bit integer"},
                      BadCall{"store:get", R"({"rid":-1,"key":"k"})",
                              "invalid args `rid` for command `store:get`: invalid value: integer "
                              "`-1`, expected an unsigned 64-bit integer"},
                      BadCall{"store:get", R"({"rid":1.5,"key":"k"})",
                              "invalid args `rid` for command `store:get`: invalid type: floating "
                              "point `1.5`, expected an unsigned 64-bit integer"},
                      BadCall{"store:get", R"({"rid":null,"key":"k"})",
                              "invalid args `rid` for command `store:get`: invalid type: null, "
                              "expected an unsigned 64-bit integer"},
                      BadCall{"store:get", R"({"rid":1,"key":7})",
                              "invalid args `key` for command `store:get`: invalid type: integer "
                              "`7`, expected a string"},
                      BadCall{"store:set", R"({"rid":1,"key":"k"})",
                              "invalid args `value` for command `store:set`: command store:set "
                              "missing required key value"},
                      BadCall{"store:get", R"({"rid":9,"key":"k"})", "Store 9 is not loaded"},
                      BadCall{"store:load", R"({"path":"../../.bashrc"})",
                              "Invalid store name \"../../.bashrc\": a store is named by a plain "
                              "file name (no folders, no \"..\")"},
                      BadCall{"store:get_store", R"({"path":"/etc/passwd"})",
                              "Invalid store name \"/etc/passwd\": a store is named by a plain "
                              "file name (no folders, no \"..\")"},
                      BadCall{"store:load", R"([])",
                              "invalid args `path` for command `store:load`: command store:load "
                              "missing required key path"},
                      BadCall{"keychain:get", R"({"key":""})", "A keychain key must not be empty"},
                      BadCall{"keychain:get", R"({"key":"vorn_history_key"})",
                              "The keychain item vorn_history_key belongs to Vorn itself and "
                              "cannot be used from here"},
                      BadCall{"keychain:set", R"({"key":"vorn_history_key","value":"x"})",
                              "The keychain item vorn_history_key belongs to Vorn itself and "
                              "cannot be used from here"},
                      BadCall{"keychain:delete", R"({"key":"vorn_history_key"})",
                              "The keychain item vorn_history_key belongs to Vorn itself and "
                              "cannot be used from here"},
                      BadCall{"keychain:set", R"({"key":"k","value":1})",
                              "invalid args `value` for command `keychain:set`: invalid type: "
                              "integer `1`, expected a string"},
                      BadCall{"process:restart", R"({})", "Failed to restart: test"},
                      BadCall{"process:exit", R"({})",
                              "Command process:exit not allowed by the permission table"}));

TEST_F(FacilityCommands, KeychainCommandsReachTheCredentialStore) {
  // A missing item answers null, not an error.
  EXPECT_EQ(ok("keychain:get", {{"key", "vorn_keys"}}), nullptr);
  EXPECT_EQ(ok("keychain:set", {{"key", "vorn_keys"}, {"value", "{}"}}), nullptr);
  EXPECT_EQ(m_credentials->items.at("vorn_keys"), "{}");
  EXPECT_EQ(ok("keychain:get", {{"key", "vorn_keys"}}), "{}");
  EXPECT_EQ(ok("keychain:delete", {{"key", "vorn_keys"}}), nullptr);
  // Deleting an item that is already gone also succeeds.
  EXPECT_EQ(ok("keychain:delete", {{"key", "vorn_keys"}}), nullptr);
  EXPECT_TRUE(m_credentials->items.empty());
}

TEST_F(FacilityCommands, OpenerCommandsReachTheOpener) {
  EXPECT_EQ(ok("opener:open_url", {{"url", "https://example.com/a?b=c"}}), nullptr);
  EXPECT_EQ(ok("opener:reveal_item_in_dir", {{"path", "/tmp"}}), nullptr);
  EXPECT_EQ(m_opener->opened, std::vector<std::string>{"https://example.com/a?b=c"});
  EXPECT_EQ(m_opener->revealed, std::vector<std::string>{"/tmp"});
}

class OpenerAddresses : public ::testing::TestWithParam<const char*> {};

// The system's handler is never reached for these: the opener refuses first.
TEST_P(OpenerAddresses, TheDesktopOpenerRefusesAddressesOutsideItsFourSchemes) {
  // The opener is built on a folder that does not exist; open_url refuses these by scheme, the
  // empty string included.
  const auto opened = platform::make_opener("/nonexistent")->open_url(GetParam());
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("Not allowed to open url")) << opened.error();
}

INSTANTIATE_TEST_SUITE_P(Table, OpenerAddresses,
                         ::testing::Values("file:///etc/passwd", "ftp://example.com/",
                                           "javascript:alert(1)", "", "vorn://localhost/",
                                           "data:text/html,x"));

// Paths outside the data folder get one answer whether they exist or not.
TEST(DesktopOpener, RevealsNothingOutsideItsFolder) {
  platform::testing::TempDir dir;
  std::filesystem::create_directory(dir.path() / "data");
  // The symlink data/out points outside the folder, so a path through it must be refused even
  // though its text lies inside data.
  std::filesystem::create_directory_symlink("/etc", dir.path() / "data" / "out");
  const auto opener = platform::make_opener(dir.path() / "data");
  // The list covers an outside file, an outside absent file, a .. escape, the symlink, a sibling
  // database whose name only begins with data, and a relative path.
  for (const auto& path :
       {std::string("/etc/passwd"), std::string("/etc/absent"), (dir.path() / "data/../x").string(),
        (dir.path() / "data/out/passwd").string(), (dir.path() / "database").string(),
        std::string("relative")}) {
    const auto revealed = opener->reveal_item_in_dir(path);
    ASSERT_FALSE(revealed) << path;
    EXPECT_EQ(
        revealed.error(),
        "Cannot reveal " + path + ": only files in the application's data folder can be revealed");
  }
  // Inside the folder an absent file gets a different error, so the single answer holds only for
  // paths outside it.
  const auto absent = opener->reveal_item_in_dir((dir.path() / "data/absent").string());
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().ends_with(": no such file or folder")) << absent.error();
}

}  // namespace
}  // namespace vorn::host
