/*
 * Tests the main window's permission table case by case, the reduction of mailto addresses to a
 * few fields, and the exact wording of a refusal. Each permission case pairs a command and its
 * arguments with whether check should succeed. The parameterised test builds a fresh table for
 * every case and prints the command and arguments when an expectation fails.
 */
#include "host/permissions.hpp"
#include "host/platform/opener.hpp"

#include <gtest/gtest.h>

namespace vorn::host {
namespace {

// One row of the table test: allowed is true when check should return a value rather than a
// refusal text.
struct PermissionCase {
  std::string command;
  nlohmann::ordered_json args;
  bool allowed;
};

class MainWindowPermissions : public ::testing::TestWithParam<PermissionCase> {};

TEST_P(MainWindowPermissions, FollowTheTable) {
  const auto& c = GetParam();
  const auto result = PermissionTable::main_window().check(c.command, c.args);
  EXPECT_EQ(result.has_value(), c.allowed) << c.command << " " << c.args.dump();
}

using json = nlohmann::ordered_json;
// The cases cover listed and unlisted names and a facility written in the wrong case. They include
// facilities absent from the table and each scheme opener:open_url accepts. Among the refused URLs
// are an upper-case scheme, a numeric url and a missing one. A command without a colon passes
// unchecked.
INSTANTIATE_TEST_SUITE_P(
    Table, MainWindowPermissions,
    ::testing::Values(PermissionCase{"process:restart", json::object(), true},
                      PermissionCase{"process:exit", json::object(), false},
                      PermissionCase{"Process:restart", json::object(), false},
                      PermissionCase{"store:get", json::object(), true},
                      PermissionCase{"store:drop_everything", json::object(), false},
                      PermissionCase{"keychain:get", json::object(), true},
                      PermissionCase{"updater:check", json::object(), true},
                      PermissionCase{"shell:execute", json::object(), false},
                      PermissionCase{"opener:open_url", json{{"url", "https://vorn.org"}}, true},
                      PermissionCase{"opener:open_url", json{{"url", "http://vorn.org"}}, true},
                      PermissionCase{"opener:open_url", json{{"url", "mailto:a@vorn.org"}}, true},
                      PermissionCase{"opener:open_url", json{{"url", "tel:+33123"}}, true},
                      PermissionCase{"opener:open_url", json{{"url", "file:///etc/passwd"}}, false},
                      PermissionCase{"opener:open_url", json{{"url", "ftp://vorn.org"}}, false},
                      PermissionCase{"opener:open_url", json{{"url", "HTTPS://vorn.org"}}, false},
                      PermissionCase{"opener:open_url", json{{"url", 3}}, false},
                      PermissionCase{"opener:open_url", json::object(), false},
                      PermissionCase{"relays:set_origins", json::object(), true},
                      PermissionCase{"backup:export", json::object(), true},
                      PermissionCase{"backup:remove", json::object(), false},
                      PermissionCase{"push_envelope", json::object(), true}));

// Each pair is an input URL and what mail_fields_only should leave of it. For mailto addresses
// only subject, body, cc and bcc survive, matched regardless of case, with empty pairs and the
// fragment dropped. A non-mailto URL comes back unchanged, fragment included.
TEST(MailFields, OnlySubjectBodyCcAndBccReachTheMailClient) {
  const std::pair<const char*, const char*> cases[] = {
      {"mailto:a@vorn.org", "mailto:a@vorn.org"},
      {"mailto:a@vorn.org?subject=Hi&body=Yo%20there&cc=b@x&bcc=c@x",
       "mailto:a@vorn.org?subject=Hi&body=Yo%20there&cc=b@x&bcc=c@x"},
      {"mailto:a@vorn.org?attach=/home/u/.ssh/id_ed25519&subject=Hi",
       "mailto:a@vorn.org?subject=Hi"},
      {"mailto:a@vorn.org?subject=Hi&Attach=/etc/passwd&%61ttach=/etc/shadow&attachment=x",
       "mailto:a@vorn.org?subject=Hi"},
      {"mailto:?SUBJECT=Hi&to=b@x&in-reply-to=x&body=a=b", "mailto:?SUBJECT=Hi&body=a=b"},
      {"mailto:a@vorn.org?attach=x", "mailto:a@vorn.org"},
      {"mailto:a@vorn.org?&&subject=x&", "mailto:a@vorn.org?subject=x"},
      {"mailto:a@vorn.org?subject=x#attach=y", "mailto:a@vorn.org?subject=x"},
      {"https://vorn.org/?attach=x#y", "https://vorn.org/?attach=x#y"},
  };
  for (const auto& [url, kept] : cases) EXPECT_EQ(platform::mail_fields_only(url), kept) << url;
}

// The refusal text is asserted word for word, so changing the message in check means changing this
// test too.
TEST(PermissionText, NamesTheCommand) {
  const auto refused =
      PermissionTable::main_window().check("process:exit", nlohmann::ordered_json::object());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Command process:exit not allowed by the permission table");
}

}  // namespace
}  // namespace vorn::host
