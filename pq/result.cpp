/*
 * Reads a libpq result through the pointer Result owns, which Clearer frees with PQclear when the
 * Result goes. Each accessor passes its row and column straight to libpq, which returns values as
 * text; this file turns that text into strings, numbers, bytes or booleans.
 */
#include "pq/result.hpp"

#include <charconv>

#include <libpq-fe.h>

namespace vorn::pq {

void Result::Clearer::operator()(pg_result* result) const {
  PQclear(result);
}

int Result::rows() const {
  return PQntuples(m_result.get());
}

int Result::columns() const {
  return PQnfields(m_result.get());
}

std::string Result::status_text() const {
  return PQcmdStatus(m_result.get());
}

std::int64_t Result::affected() const {
  const std::string text = PQcmdTuples(m_result.get());
  std::int64_t n = 0;
  // The result of from_chars is not checked: an empty or non-numeric tag leaves n at 0.
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

bool Result::null(int row, int column) const {
  return PQgetisnull(m_result.get(), row, column) != 0;
}

std::string Result::text(int row, int column) const {
  // The length comes from PQgetlength, so the copy does not stop at the first zero byte.
  return std::string(PQgetvalue(m_result.get(), row, column),
                     static_cast<std::size_t>(PQgetlength(m_result.get(), row, column)));
}

std::optional<std::int64_t> Result::integer(int row, int column) const {
  if (null(row, column)) return std::nullopt;
  const char* text = PQgetvalue(m_result.get(), row, column);
  const char* end = text + PQgetlength(m_result.get(), row, column);
  std::int64_t n = 0;
  const auto [stop, ec] = std::from_chars(text, end, n);
  // The whole text must be the number: " 7" fails at its space, and "7x" fails because `stop`
  // halts before `end`.
  if (ec != std::errc() || stop != end) return std::nullopt;
  return n;
}

std::vector<std::uint8_t> Result::bytes(int row, int column) const {
  // NULL and a failed unescape both give an empty vector, like an empty bytea; callers that must
  // tell them apart ask null() first.
  if (null(row, column)) return {};
  std::size_t size = 0;
  std::unique_ptr<unsigned char, decltype(&PQfreemem)> raw(
      PQunescapeBytea(
          reinterpret_cast<const unsigned char*>(PQgetvalue(m_result.get(), row, column)), &size),
      &PQfreemem);
  if (!raw) return {};
  return std::vector<std::uint8_t>(raw.get(), raw.get() + size);
}

bool Result::boolean(int row, int column) const {
  // Only the first character is compared with 't'; NULL reads as false.
  return !null(row, column) && PQgetvalue(m_result.get(), row, column)[0] == 't';
}

}  // namespace vorn::pq
