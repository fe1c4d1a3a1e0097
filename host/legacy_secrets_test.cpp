/*
 * Tests the credential store that moves records from the plain legacy file into a keychain, using
 * an in-memory Keychain whose failures can be switched on. The fixture hands the Keychain to the
 * store but keeps a raw pointer to it, so each test can inspect or break it while the store owns
 * it. Each test writes the file itself, then checks what the store returns, what the keychain
 * holds and what is left of the file.
 */
#include "host/legacy_secrets.hpp"

#include "host/platform/tests/test_temp_dir.hpp"

#include <gtest/gtest.h>

#include <map>

namespace vorn::host {
namespace {

using platform::testing::TempDir;

// A keychain in memory that can be made to fail, as a locked or missing
// keyring does.
class Keychain final : public platform::CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> get(std::string_view key) override {
    // failing makes every call fail with its text. refuse_writes fails only set, as a locked
    // keyring still lets reads through.
    if (failing) return std::unexpected(*failing);
    const auto found = items.find(std::string(key));
    if (found == items.end()) return std::nullopt;
    return found->second;
  }
  std::expected<void, std::string> set(std::string_view key, std::string_view value) override {
    if (failing || refuse_writes) return std::unexpected(failing.value_or("The keyring is locked"));
    items[std::string(key)] = value;
    return {};
  }
  std::expected<void, std::string> remove(std::string_view key) override {
    if (failing) return std::unexpected(*failing);
    items.erase(std::string(key));
    return {};
  }
  std::map<std::string, std::string> items;
  std::optional<std::string> failing;
  bool refuse_writes = false;
};

// What a read gave, as one printable text.
std::string shown(const std::expected<std::optional<std::string>, std::string>& read) {
  if (!read) return "error: " + read.error();
  return read->value_or("none");
}

class LegacySecrets : public ::testing::Test {
 protected:
  LegacySecrets() {
    auto keychain = std::make_unique<Keychain>();
    m_keychain = keychain.get();
    m_store = with_legacy_records_moved(std::move(keychain), m_dir.path() / "vorn-secrets.json");
  }
  [[nodiscard]] bool file_exists() const {
    return std::filesystem::exists(m_dir.path() / "vorn-secrets.json");
  }

  TempDir m_dir;
  Keychain* m_keychain;
  std::unique_ptr<platform::CredentialStore> m_store;
};

TEST_F(LegacySecrets, ARecordIsMovedIntoTheKeychainAndTheFileDeleted) {
  m_dir.write("vorn-secrets.json", R"({"vorn_keys":"{\"identitySecretKey\":\"s\"}"})");
  EXPECT_EQ(shown(m_store->get("vorn_keys")), R"({"identitySecretKey":"s"})");
  EXPECT_EQ(m_keychain->items.at("vorn_keys"), R"({"identitySecretKey":"s"})");
  EXPECT_FALSE(file_exists());
  // With the file gone, this read is answered by the keychain alone.
  EXPECT_EQ(shown(m_store->get("vorn_keys")), R"({"identitySecretKey":"s"})");
}

TEST_F(LegacySecrets, OtherMembersStayInTheFileAndARecordNotInTextFormIsMovedAsText) {
  m_dir.write("vorn-secrets.json", R"({"vorn_keys":{"a":1},"other":"x"})");
  // The object value comes back as its compact JSON text, and only the moved key is erased from
  // the file.
  EXPECT_EQ(shown(m_store->get("vorn_keys")), R"({"a":1})");
  EXPECT_EQ(m_dir.read("vorn-secrets.json"), R"({"other":"x"})");
}

TEST_F(LegacySecrets, TheKeychainWinsOverThePlainFile) {
  m_keychain->items["vorn_keys"] = "protected";
  m_dir.write("vorn-secrets.json", R"({"vorn_keys":"planted"})");
  // The file's value is never read while the keychain holds the key.
  EXPECT_EQ(shown(m_store->get("vorn_keys")), "protected");
}

// No fallback: a keychain that does not work is said to fail, and the file
// stays as it was until one does.
TEST_F(LegacySecrets, AFailingKeychainIsReportedAndTheFileKept) {
  const std::string plain = R"({"vorn_keys":"plain"})";
  m_dir.write("vorn-secrets.json", plain);
  m_keychain->failing = "The Secret Service has no default keyring";
  EXPECT_EQ(shown(m_store->get("vorn_keys")), "error: The Secret Service has no default keyring");
  m_keychain->failing.reset();
  // Now the keychain reads fine but holds nothing, so the file is read and the move's set fails.
  // The error is returned and the file is not touched.
  m_keychain->refuse_writes = true;
  EXPECT_EQ(shown(m_store->get("vorn_keys")), "error: The keyring is locked");
  EXPECT_EQ(m_dir.read("vorn-secrets.json"), plain);
  EXPECT_TRUE(m_keychain->items.empty());
}

// A plain copy left behind would bring a deleted identity back.
TEST_F(LegacySecrets, WritingOrDeletingARecordForgetsThePlainCopy) {
  m_dir.write("vorn-secrets.json", R"({"vorn_keys":"old","other":"x"})");
  ASSERT_TRUE(m_store->set("vorn_keys", "new"));
  // set erased the key from the file but kept the other member; remove below deletes the file once
  // its last key goes.
  EXPECT_EQ(m_dir.read("vorn-secrets.json"), R"({"other":"x"})");
  m_dir.write("vorn-secrets.json", R"({"vorn_keys":"old"})");
  ASSERT_TRUE(m_store->remove("vorn_keys"));
  EXPECT_FALSE(file_exists());
  EXPECT_EQ(shown(m_store->get("vorn_keys")), "none");
  EXPECT_FALSE(file_exists()) << "reading must not create the file";
}

}  // namespace
}  // namespace vorn::host
