// Runs against the Secret Service of the session (the test runner starts a
// private one with an unlocked keyring); the locked and missing cases start a
// private bus of their own in a child process (a death test), since GLib
// keeps its first session bus connection for the life of the process.

#include "host/platform/credential_store.hpp"
#include "host/platform/tests/test_temp_dir.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vorn::host::platform {
namespace {

std::string unique_key() {
  return "vorn-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand());
}

bool session_bus_present() {
  return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
}

TEST(CredentialStore, SetGetReplaceAndDeleteRoundTrip) {
  if (!session_bus_present()) GTEST_SKIP() << "needs a session bus with a Secret Service";
  const auto store = make_credential_store();
  const auto key = unique_key();
  EXPECT_EQ(*store->get(key), std::nullopt) << "a key never set is absent, not an error";

  const std::string record = R"({"identityPublicKey":"abc","identitySecretKey":"é\u00fc"})";
  ASSERT_TRUE(store->set(key, record));
  EXPECT_EQ(*store->get(key), record);
  ASSERT_TRUE(store->set(key, "")) << "an empty text is a value";
  EXPECT_EQ(*store->get(key), "");

  ASSERT_TRUE(store->remove(key));
  EXPECT_EQ(*store->get(key), std::nullopt);
  EXPECT_TRUE(store->remove(key)) << "deleting what is not there succeeds";
}

TEST(CredentialStore, ServicesKeepTheirItemsApart) {
  if (!session_bus_present()) GTEST_SKIP() << "needs a session bus with a Secret Service";
  const auto alice = make_credential_store("org.vorn.messenger.test-alice");
  const auto bob = make_credential_store("org.vorn.messenger.test-bob");
  const auto key = unique_key();
  ASSERT_TRUE(alice->set(key, "alice"));
  EXPECT_EQ(*bob->get(key), std::nullopt);
  ASSERT_TRUE(bob->set(key, "bob"));
  EXPECT_EQ(*alice->get(key), "alice");
  EXPECT_TRUE(alice->remove(key));
  EXPECT_EQ(*bob->get(key), "bob");
  EXPECT_TRUE(bob->remove(key));
}

// A bus without service activation: nothing answers unless started by hand.
constexpr std::string_view bare_bus_config = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Starts `argv` as a child that dies with this process (a test that fails
// half-way leaves nothing running), `input` on its stdin; returns its pid and
// the read end of its stdout.
std::pair<pid_t, int> spawn(const std::vector<std::string>& argv, const std::string& input) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return {-1, -1};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  return {pid, out[0]};
}

// A session bus of our own, optionally with a fresh keyring, for this process.
class PrivateBus {
 public:
  explicit PrivateBus(bool with_keyring) {
    m_dir.write("bus.conf", std::string(bare_bus_config));
    const auto [bus, bus_out] = spawn({"dbus-daemon", "--nofork", "--print-address=1",
                                       "--config-file=" + (m_dir.path() / "bus.conf").string()},
                                      "");
    m_pids.push_back(bus);
    std::string address;
    char c = 0;
    while (::read(bus_out, &c, 1) == 1 && c != '\n') address += c;
    ::close(bus_out);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // The keyring daemon keeps its files and control socket here, away from
    // any keyring the surrounding session runs.
    ::setenv("XDG_DATA_HOME", (m_dir.path() / "data").c_str(), 1);
    std::filesystem::create_directories(m_dir.path() / "run");
    ::setenv("XDG_RUNTIME_DIR", (m_dir.path() / "run").c_str(), 1);
    if (with_keyring) {
      const auto [keyring, keyring_out] =
          spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                "vorn-test");
      m_pids.push_back(keyring);
      ::close(keyring_out);
      // The daemon takes its name on the bus a moment after it starts.
      std::system("gdbus wait --session --timeout 10 org.freedesktop.secrets");
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus() {
    for (auto pid = m_pids.rbegin(); pid != m_pids.rend(); ++pid) {
      if (*pid <= 0) continue;
      ::kill(*pid, SIGTERM);
      ::waitpid(*pid, nullptr, 0);
    }
  }

 private:
  testing::TempDir m_dir;
  std::vector<pid_t> m_pids;
};

bool lock_default_keyring() {
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
  if (collection == nullptr) return false;
  GList* objects = g_list_append(nullptr, collection);
  secret_service_lock_sync(service, objects, nullptr, nullptr, nullptr);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
  return true;
}

template <typename T>
std::string outcome(const std::expected<T, std::string>& result) {
  return result ? "ok" : result.error();
}

[[noreturn]] void report(const std::string& text) {
  ::alarm(0);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(0);
}

// A scenario that hangs (an unlock prompt nobody answers) fails the test
// within seconds instead of stalling the run.
constexpr unsigned scenario_seconds = 30;

std::string without_secret_service() {
  ::alarm(scenario_seconds);
  const PrivateBus bus(false);
  const auto store = make_credential_store();
  return outcome(store->get("k")) + "|" + outcome(store->set("k", "v")) + "|" +
         outcome(store->remove("k"));
}

std::string with_locked_keyring() {
  ::alarm(scenario_seconds);
  const PrivateBus bus(true);
  const auto store = make_credential_store();
  const auto stored = outcome(store->set("k", "secret"));
  if (!lock_default_keyring()) return "no default keyring to lock";
  return stored + "|" + outcome(store->get("k")) + "|" + outcome(store->set("k", "v")) + "|" +
         outcome(store->remove("k"));
}

class CredentialStoreDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CredentialStoreDeathTest, AMissingSecretServiceIsAClearErrorForEveryOperation) {
  const std::string missing = "The Secret Service is not available[^|]*";
  EXPECT_EXIT(report(without_secret_service()), ::testing::ExitedWithCode(0),
              missing + "\\|" + missing + "\\|" + missing);
}

TEST_F(CredentialStoreDeathTest, ALockedKeyringIsAClearErrorAndNeverAPrompt) {
  const std::string locked = "The keyring is locked[^|]*";
  EXPECT_EXIT(report(with_locked_keyring()), ::testing::ExitedWithCode(0),
              "ok\\|" + locked + "\\|" + locked + "\\|" + locked);
}

}  // namespace
}  // namespace vorn::host::platform
