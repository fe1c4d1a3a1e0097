#include "sqlite/database.hpp"

#include <filesystem>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "sqlite/statement.hpp"
#include "sqlite/test_database.hpp"

namespace vorn::sqlite {
namespace {

std::string pragma(Database& db, std::string_view name) {
  auto read = Statement::prepare(db, "PRAGMA " + std::string(name));
  EXPECT_TRUE(read.has_value() && read->step().value_or(false));
  return read->column_text(0);
}

TEST(Database, OptionsSetThePragmas) {
  auto plain = Database::open(":memory:");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(pragma(*plain, "secure_delete"), "0");
  EXPECT_EQ(pragma(*plain, "foreign_keys"), "0");
  // synchronous reads back as its numeric level, so "2" is the FULL that open sets whatever the
  // Options.
  EXPECT_EQ(pragma(*plain, "synchronous"), "2");

  auto careful =
      Database::open(":memory:", {.secure_delete = true, .foreign_keys = true, .cache_kib = 4096});
  ASSERT_TRUE(careful.has_value());
  EXPECT_EQ(pragma(*careful, "secure_delete"), "1");
  EXPECT_EQ(pragma(*careful, "foreign_keys"), "1");
  // cache_kib is written as a negative cache_size, which SQLite takes as a size in KiB, so 4096
  // reads back as "-4096".
  EXPECT_EQ(pragma(*careful, "cache_size"), "-4096");

  // A memory map needs a file.
  const auto file = std::filesystem::temp_directory_path() /
                    ("vorn-sqlite-mmap-" + std::to_string(::getpid()) + ".db");
  {
    auto mapped = Database::open(file, {.mmap_mib = 16});
    ASSERT_TRUE(mapped.has_value());
    // mmap_mib is stored in bytes: 16 << 20 = 16777216.
    EXPECT_EQ(pragma(*mapped, "mmap_size"), std::to_string(16 << 20));
  }
  for (const auto* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
}

TEST(Database, ErrorsNameTheDatabase) {
  // The folder is absent, so the ::open in prepare_files fails before SQLite is reached, and the
  // text starts with the name, the path and "cannot be opened: ".
  auto missing = Database::open("/nonexistent-vorn-folder/x.db", {.name = "History database"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(
      missing.error().starts_with("History database /nonexistent-vorn-folder/x.db cannot "
                                  "be opened: "))
      << missing.error();

  auto db = Database::open(":memory:", {.name = "History database"});
  auto failed = db->execute("SELECT * FROM nowhere");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "History database error: no such table: nowhere");
}

// The relay gives up its disk reserve when a write fails for want of space;
// a page limit stands in for a full disk.
TEST(Database, AWriteThatFindsNoSpaceIsNotedOnce) {
  auto db = testing::memory_database();
  // Caps the database at eight pages; the 64 KiB values below are expected to need more, so the
  // writes fail with SQLITE_FULL.
  ASSERT_TRUE(db.execute("PRAGMA max_page_count=8").has_value());
  EXPECT_FALSE(db.take_disk_full());
  const std::vector<std::uint8_t> big(64 * 1024, 1);
  auto insert = Statement::prepare(db, "INSERT INTO t VALUES(?)");
  auto full = insert->bind(1, big).run();
  ASSERT_FALSE(full.has_value());
  EXPECT_NE(full.error().find("full"), std::string::npos) << full.error();
  EXPECT_TRUE(db.take_disk_full());
  // take_disk_full hands the flag out once and clears it, so a second call with no new failure is
  // false.
  EXPECT_FALSE(db.take_disk_full());

  // execute also passes its result code to note_failure, so a failure there raises the flag just
  // as a Statement's does.
  ASSERT_FALSE(db.execute("INSERT INTO t VALUES(zeroblob(65536))").has_value());
  EXPECT_TRUE(db.take_disk_full());
}

}  // namespace
}  // namespace vorn::sqlite
