#pragma once
// The rows a statement answered.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pg_result;

namespace vorn::pq {

/// A successful statement's outcome; rows and columns are numbered from 0.
class Result {
 public:
  explicit Result(pg_result* result) : m_result(result) {}

  [[nodiscard]] int rows() const;
  [[nodiscard]] int columns() const;
  /// The command tag ("INSERT 0 1", "COMMIT", "ROLLBACK").
  [[nodiscard]] std::string status_text() const;
  /// Rows an INSERT, UPDATE or DELETE touched.
  [[nodiscard]] std::int64_t affected() const;

  [[nodiscard]] bool null(int row, int column) const;
  [[nodiscard]] std::string text(int row, int column) const;
  /// The column read as a whole number; nullopt for NULL or anything else.
  [[nodiscard]] std::optional<std::int64_t> integer(int row, int column) const;
  /// A bytea column's bytes.
  [[nodiscard]] std::vector<std::uint8_t> bytes(int row, int column) const;
  /// A boolean column ("t").
  [[nodiscard]] bool boolean(int row, int column) const;

  [[nodiscard]] pg_result* handle() const { return m_result.get(); }

 private:
  struct Clearer {
    void operator()(pg_result* result) const;
  };
  std::unique_ptr<pg_result, Clearer> m_result;
};

}  // namespace vorn::pq
