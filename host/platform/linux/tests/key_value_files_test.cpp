/*
 * Tests KeyValueFiles, which keeps named JSON-object files in one folder and addresses each loaded
 * file by an id, together with check_store_name and write_file_atomically. Each test works in its
 * own TempDir and checks both the returned values and the bytes on disk: names that could leave
 * the folder, write-through on every change, missing and damaged files, symbolic links, file
 * modes, and failed writes.
 */
#include "host/platform/key_value_files.hpp"
#include "host/platform/tests/test_temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vorn::host::platform {
namespace {

using json = nlohmann::ordered_json;
using testing::TempDir;

// Each parameter pairs a candidate store name with whether check_store_name must accept it.
class StoreNames : public ::testing::TestWithParam<std::pair<std::string, bool>> {};

TEST_P(StoreNames, OnlyPlainFileNamesAreAccepted) {
  const auto& [name, plain] = GetParam();
  EXPECT_EQ(check_store_name(name).has_value(), plain) << name;
}

// A leading dot is allowed, but ".." anywhere in a name, as in "a..b", is refused. So are
// separators of either kind and an embedded NUL, which is built with an explicit length of 3 so
// that the string keeps it.
INSTANTIATE_TEST_SUITE_P(Table, StoreNames,
                         ::testing::Values(std::pair<std::string, bool>{"vorn-secrets.json", true},
                                           std::pair<std::string, bool>{"settings", true},
                                           std::pair<std::string, bool>{".hidden.json", true},
                                           std::pair<std::string, bool>{"", false},
                                           std::pair<std::string, bool>{".", false},
                                           std::pair<std::string, bool>{"..", false},
                                           std::pair<std::string, bool>{"../outside.json", false},
                                           std::pair<std::string, bool>{"a..b", false},
                                           std::pair<std::string, bool>{"sub/store.json", false},
                                           std::pair<std::string, bool>{"/etc/passwd", false},
                                           std::pair<std::string, bool>{"..\\outside.json", false},
                                           std::pair<std::string, bool>{std::string("a\0b", 3),
                                                                        false}));

// A refused name fails before any file system work: neither the escaped target nor the
// not-yet-existing "data" folder appears.
TEST(Store, BadNameNeverTouchesTheDisk) {
  TempDir dir;
  KeyValueFiles stores(dir.path() / "data");
  const auto loaded = stores.load("../escape.json");
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("plain file name"), std::string::npos) << loaded.error();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "escape.json"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));
}

// set writes through at once, so a second KeyValueFiles over the same folder reads back both a
// string and a nested object. Loading a name twice gives the same id, and find only looks up names
// that are already loaded.
TEST(Store, ChangesAreOnDiskAtOnceAndSurviveAReload) {
  TempDir dir;
  KeyValueFiles stores(dir.path());
  const auto first = stores.load("s.json");
  ASSERT_TRUE(first);
  EXPECT_EQ(*stores.load("s.json"), *first) << "the same name gives the same id";
  EXPECT_EQ(stores.find("s.json"), *first);
  EXPECT_EQ(stores.find("other.json"), std::nullopt);

  ASSERT_TRUE(stores.set(*first, "vorn_keys", "{\"a\":1}"));
  ASSERT_TRUE(stores.set(*first, "n", json{{"deep", {1, 2, 3}}}));
  EXPECT_EQ(json::parse(dir.read("s.json")),
            (json{{"vorn_keys", "{\"a\":1}"}, {"n", {{"deep", {1, 2, 3}}}}}));

  KeyValueFiles later(dir.path());
  const auto again = later.load("s.json");
  ASSERT_TRUE(again);
  // get returns an expected holding an optional, hence the double dereference. A missing key is a
  // success holding nullopt, not an error.
  EXPECT_EQ(**later.get(*again, "vorn_keys"), "{\"a\":1}");
  EXPECT_EQ(*later.get(*again, "missing"), std::nullopt);
}

// remove returns true only when the key existed, so the repeated call gives false. clear leaves
// exactly "{}" in the file.
TEST(Store, DeleteReportsWhetherTheKeyWasThereAndWritesTheFile) {
  TempDir dir;
  dir.write("legacy.json", R"({"vorn_keys":"secret","keep":1})");
  KeyValueFiles stores(dir.path());
  const auto id = *stores.load("legacy.json");
  EXPECT_EQ(stores.remove(id, "vorn_keys"), true);
  EXPECT_EQ(stores.remove(id, "vorn_keys"), false);
  EXPECT_EQ(json::parse(dir.read("legacy.json")), (json{{"keep", 1}}));
  ASSERT_TRUE(stores.clear(id));
  EXPECT_EQ(dir.read("legacy.json"), "{}");
}

// An absent file loads as an empty object, and a remove that changes nothing does not create it.
// Only save does, creating the missing "new" folder along with the file.
TEST(Store, AMissingFileIsAnEmptyStoreAndIsNotCreatedUntilSomethingIsWritten) {
  TempDir dir;
  KeyValueFiles stores(dir.path() / "new");
  const auto id = *stores.load("fresh.json");
  EXPECT_EQ(*stores.entries(id), json::object());
  EXPECT_EQ(stores.remove(id, "absent"), false);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "new" / "fresh.json"));
  ASSERT_TRUE(stores.save(id));
  EXPECT_EQ(dir.read("new/fresh.json"), "{}");
}

// The store file must end up with mode 0600, and the folder must hold that one file, so no
// temporary file used on the way is left behind.
TEST(Store, FilesAreOwnerOnlyAndNoTemporaryFileIsLeft) {
  TempDir dir;
  KeyValueFiles stores(dir.path());
  const auto id = *stores.load("s.json");
  ASSERT_TRUE(stores.set(id, "k", "v"));
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "s.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
    ++files;
  EXPECT_EQ(files, 1U);
}

// load and write_file_atomically must both refuse a link at the store's path with the same reason.
// The outside target keeps its content and the link stays where it was.
TEST(Store, ALinkWhereAStoreShouldBeIsRefusedAndNotFollowed) {
  TempDir outside;
  outside.write("target.json", R"({"secret":"outside"})");
  TempDir dir;
  std::filesystem::create_symlink(outside.path() / "target.json", dir.path() / "s.json");
  const std::string refusal = "it is a symbolic link, which is not followed out of the data folder";
  KeyValueFiles stores(dir.path());
  const auto loaded = stores.load("s.json");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Failed to read store s.json: " + refusal);
  const auto written = write_file_atomically(dir.path() / "s.json", "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Failed to save store s.json: " + refusal);
  EXPECT_EQ(outside.read("target.json"), R"({"secret":"outside"})");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "s.json"));
}

// A truncated text, an array, an empty file, null and a 100,000-deep nesting must each fail to
// load. The file must stay byte-for-byte as it was, and the name must not be registered, so find
// still gives nullopt.
TEST(Store, ADamagedFileIsAnErrorAndIsLeftAsItWas) {
  // A planted file nested deeper than any store holds is refused, not copied.
  const std::string deep = "{\"k\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  for (const std::string& damaged : {std::string("{\"vorn_keys\": \"abc"), std::string("[1,2]"),
                                     std::string(), std::string("null"), deep}) {
    TempDir dir;
    dir.write("s.json", damaged);
    KeyValueFiles stores(dir.path());
    const auto loaded = stores.load("s.json");
    // Only the first 40 characters are printed, which keeps a failure message short for the deep
    // case.
    ASSERT_FALSE(loaded) << damaged.substr(0, 40);
    EXPECT_NE(loaded.error().find("Store s.json is damaged"), std::string::npos) << loaded.error();
    // EXPECT_TRUE on == keeps a failure from printing the 200,000-character text, which EXPECT_EQ
    // would do.
    EXPECT_TRUE(dir.read("s.json") == damaged) << "a damaged file must not be wiped";
    EXPECT_EQ(stores.find("s.json"), std::nullopt);
  }
}

// reload replaces memory with the file, so "a" is gone and only "b" is left. A failed reload keeps
// the last good contents in memory.
TEST(Store, ReloadReadsTheFileAgainAndKeepsMemoryWhenTheFileIsDamaged) {
  TempDir dir;
  KeyValueFiles stores(dir.path());
  const auto id = *stores.load("s.json");
  ASSERT_TRUE(stores.set(id, "a", 1));
  dir.write("s.json", R"({"b":2})");
  ASSERT_TRUE(stores.reload(id));
  EXPECT_EQ(*stores.entries(id), (json{{"b", 2}}));
  dir.write("s.json", "{broken");
  EXPECT_FALSE(stores.reload(id));
  EXPECT_EQ(*stores.entries(id), (json{{"b", 2}}));
}

// A folder in the way of the final rename makes every write fail after the
// temporary file was written in full.
TEST(Store, AFailedWriteChangesNothingAndLeavesNoTemporaryFile) {
  TempDir dir;
  KeyValueFiles stores(dir.path());
  const auto id = *stores.load("s.json");
  // A directory named s.json sits where the final rename must land.
  std::filesystem::create_directory(dir.path() / "s.json");
  const auto written = stores.set(id, "b", 2);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("Failed to save store s.json"), std::string::npos)
      << written.error();
  // The failed set leaves the in-memory store unchanged as well as the disk. Only the blocking
  // directory remains in the folder.
  EXPECT_EQ(*stores.entries(id), json::object());
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
    ++entries;
  EXPECT_EQ(entries, 1U);
}

// An id that load never returned is an error for get, set and save, and get's message names the
// id.
TEST(Store, UnknownIdsAreErrors) {
  TempDir dir;
  KeyValueFiles stores(dir.path());
  EXPECT_EQ(stores.get(42, "k").error(), "Store 42 is not loaded");
  EXPECT_FALSE(stores.set(42, "k", 1));
  EXPECT_FALSE(stores.save(42));
}

}  // namespace
}  // namespace vorn::host::platform
