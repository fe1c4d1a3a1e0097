#pragma once
// The throwaway PostgreSQL cluster that CTest starts (scripts/postgres): each test gets a schema of
// its own there, dropped at its end, so that tests running at once never meet.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "pq/connection.hpp"

namespace vorn::pq::testing {

/// The cluster's connection string, or nullopt when no cluster runs (PostgreSQL not installed).
inline std::optional<std::string> cluster() {
  const char* state = std::getenv("VORN_TEST_POSTGRES");
  if (state == nullptr) return std::nullopt;
  std::ifstream in(state);
  std::string line;
  if (!std::getline(in, line) || line.empty()) return std::nullopt;
  return line;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto base = cluster();
    if (!base) GTEST_SKIP() << "no PostgreSQL cluster (scripts/postgres found no server)";
    static std::atomic<int> counter = 0;
    m_schema = "test_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    auto admin = Connection::open(*base);
    ASSERT_TRUE(admin.has_value()) << admin.error();
    ASSERT_TRUE(admin->execute("CREATE SCHEMA " + m_schema).has_value());
    m_admin.emplace(std::move(*admin));
    // Every connection opened with this string works in the test's schema.
    m_info = *base + " options='-c search_path=" + m_schema + "'";
    conn.emplace(open());
  }
  void TearDown() override {
    conn.reset();
    if (m_admin) (void)m_admin->execute("DROP SCHEMA IF EXISTS " + m_schema + " CASCADE");
  }

  /// Another connection to the test's schema.
  Connection open() {
    auto c = Connection::open(m_info);
    EXPECT_TRUE(c.has_value()) << c.error();
    return std::move(*c);
  }
  [[nodiscard]] const std::string& info() const { return m_info; }

  std::optional<Connection> conn;

 private:
  std::string m_schema;
  std::string m_info;
  std::optional<Connection> m_admin;
};

}  // namespace vorn::pq::testing
