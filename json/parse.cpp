#include "json/parse.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <vector>

namespace vorn::json {
namespace {

// Walks the text for the parser and remembers how far it has read, which is
// where the value of the latest parser event ends.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* at, const char** furthest) : m_at(at), m_furthest(furthest) {}
  reference operator*() const { return *m_at; }
  TrackingIterator& operator++() {
    *m_furthest = ++m_at;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) {
    return a.m_at == b.m_at;
  }

 private:
  const char* m_at;
  const char** m_furthest;
};

std::string line_and_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const auto last_break = before.rfind('\n');
  const std::size_t column =
      last_break == std::string_view::npos ? offset : offset - last_break - 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The library's message without its own prefix and place, which we add ourselves.
std::string syntax_message(const nlohmann::json::exception& error) {
  std::string_view message = error.what();
  if (const auto place = message.find("parse error"); place != std::string_view::npos) {
    if (const auto colon = message.find(": ", place); colon != std::string_view::npos)
      message.remove_prefix(colon + 2);
  }
  return std::string(message);
}

// Shared by both passes over a text: the parser only tells where a value ends
// through how far it has read; a number is known only after one more character.
struct Scan {
  const char* begin = nullptr;
  const char* furthest = nullptr;
  std::size_t offset() const { return static_cast<std::size_t>(furthest - begin); }
  std::size_t number_end() const {
    std::size_t end = offset();
    while (end > 0 && (begin[end - 1] < '0' || begin[end - 1] > '9')) --end;
    return end;
  }
};

template <class J, class Handler>
bool run_parser(std::string_view text, Scan& scan, Handler& handler) {
  scan.begin = text.data();
  scan.furthest = text.data();
  return J::sax_parse(TrackingIterator(text.data(), &scan.furthest),
                      TrackingIterator(text.data() + text.size(), &scan.furthest), &handler,
                      J::input_format_t::json, true, false);
}

template <class J, class Handler>
bool run_parser(std::string_view text, Scan* scan, Handler& handler) {
  if (!scan)
    return J::sax_parse(text.data(), text.data() + text.size(), &handler, J::input_format_t::json,
                        true, false);
  return run_parser<J>(text, *scan, handler);
}

// Builds the value from the parser's events in one pass, refusing duplicated
// members, deep nesting and too many values. (The library's own callback mode
// re-walks the open parent at every closing brace, which makes a line of many
// small objects cost the square of its length.)
template <class J>
class Builder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  // Without a scan, only syntax errors have an offset (the parser's own).
  Builder(const Scan* scan, std::size_t max_values) : m_scan(scan), m_max_values(max_values) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(number_integer_t value) { return put(value); }
  bool number_unsigned(number_unsigned_t value) { return put(value); }
  bool number_float(number_float_t value, const string_t&) { return put(value); }
  bool string(string_t& value) { return put(std::move(value)); }
  bool binary(binary_t&) {
    return fail(ParseProblem::syntax, offset(), "binary values are not JSON");
  }
  bool start_object(std::size_t) { return open(J::object()); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    auto& members = m_open.back()->template get_ref<typename J::object_t&>();
    const auto [member, inserted] = members.emplace(name, nullptr);
    if (!inserted) return fail(ParseProblem::duplicate_member, offset(), name);
    m_member = &member->second;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const typename J::exception& error) {
    return fail(ParseProblem::syntax, position, syntax_message(error));
  }

  std::expected<J, ParseFailure> result(bool parsed) {
    if (m_failure) return std::unexpected(std::move(*m_failure));
    if (!parsed) return std::unexpected(ParseFailure{ParseProblem::syntax, offset(), {}});
    return std::move(m_root);
  }

 private:
  J* place(J value) {
    if (m_values++ == m_max_values) {
      fail(ParseProblem::too_many_values, offset(), {});
      return nullptr;
    }
    if (m_open.empty()) {
      m_root = std::move(value);
      return &m_root;
    }
    J& parent = *m_open.back();
    if (parent.is_array()) {
      auto& elements = parent.template get_ref<typename J::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *m_member = std::move(value);
    return m_member;
  }
  bool put(J value) { return place(std::move(value)) != nullptr; }
  bool open(J container) {
    if (m_open.size() >= max_depth) return fail(ParseProblem::too_deep, offset(), {});
    // The parent does not grow while this container is open, so the pointer stays valid.
    J* placed = place(std::move(container));
    if (!placed) return false;
    m_open.push_back(placed);
    return true;
  }
  bool close() {
    m_open.pop_back();
    return true;
  }
  std::size_t offset() const { return m_scan ? m_scan->offset() : 0; }
  bool fail(ParseProblem problem, std::size_t at, std::string detail) {
    if (!m_failure) m_failure = ParseFailure{problem, at, std::move(detail)};
    return false;
  }

  const Scan* m_scan;
  std::size_t m_max_values;
  std::size_t m_values = 0;
  J m_root;
  std::vector<J*> m_open;
  J* m_member = nullptr;
  std::optional<ParseFailure> m_failure;
};

// Finds where the value at a path ends, by parsing the text again; only
// needed once a read has failed, so successful reads pay nothing for places.
class Locator {
 public:
  using J = Json;

  Locator(const std::vector<PathStep>& target, const Scan& scan) : m_target(target), m_scan(scan) {}

  bool null() { return scalar(m_scan.offset()); }
  bool boolean(bool) { return scalar(m_scan.offset()); }
  bool number_integer(J::number_integer_t) { return scalar(m_scan.number_end()); }
  bool number_unsigned(J::number_unsigned_t) { return scalar(m_scan.number_end()); }
  bool number_float(J::number_float_t, const J::string_t&) { return scalar(m_scan.number_end()); }
  bool string(J::string_t&) { return scalar(m_scan.offset()); }
  bool binary(J::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(J::string_t& name) {
    m_frames.back().key = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const J::exception&) { return false; }

  std::optional<std::size_t> found() const { return m_found; }

 private:
  struct Frame {
    bool array = false;
    std::size_t next_index = 0;
    std::size_t index = 0;
    std::string key;
  };

  void begin_value() {
    if (!m_frames.empty() && m_frames.back().array)
      m_frames.back().index = m_frames.back().next_index++;
  }
  bool at_target() const {
    if (m_frames.size() != m_target.size()) return false;
    for (std::size_t i = 0; i < m_frames.size(); ++i) {
      const Frame& frame = m_frames[i];
      const PathStep& step = m_target[i];
      const bool same = frame.array ? (std::holds_alternative<std::size_t>(step) &&
                                       std::get<std::size_t>(step) == frame.index)
                                    : (std::holds_alternative<std::string_view>(step) &&
                                       std::get<std::string_view>(step) == frame.key);
      if (!same) return false;
    }
    return true;
  }
  bool end_value(std::size_t offset) {
    if (!at_target()) return true;
    m_found = offset;
    return false;
  }
  bool scalar(std::size_t offset) {
    begin_value();
    return end_value(offset);
  }
  bool open(bool array) {
    begin_value();
    m_frames.push_back(Frame{array, 0, 0, {}});
    return true;
  }
  bool close() {
    m_frames.pop_back();
    return end_value(m_scan.offset());
  }

  const std::vector<PathStep>& m_target;
  const Scan& m_scan;
  std::vector<Frame> m_frames;
  std::optional<std::size_t> m_found;
};

}  // namespace

template <class J>
std::expected<J, ParseFailure> parse(std::string_view text, std::size_t max_values,
                                     Offsets offsets) {
  // The parser would skip a byte order mark, which is not JSON white space.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(ParseFailure{ParseProblem::syntax, 1, "expected value"});
  // The parser takes a NUL byte for the end of its input, so a value followed
  // by NUL and anything at all would pass as that value. JSON allows no NUL
  // anywhere (inside a string it must be escaped), so the first one is the
  // error, unless the text already fails before it.
  const auto nul = text.find('\0');
  const std::string_view parsed_part = nul == std::string_view::npos ? text : text.substr(0, nul);
  Scan scan;
  Scan* tracked = offsets == Offsets::every_failure ? &scan : nullptr;
  Builder<J> builder(tracked, max_values);
  const bool parsed = run_parser<J>(parsed_part, tracked, builder);
  auto result = builder.result(parsed);
  if (result && nul != std::string_view::npos)
    return std::unexpected(ParseFailure{ParseProblem::syntax, nul, "unexpected NUL byte"});
  return result;
}

template std::expected<nlohmann::json, ParseFailure> parse(std::string_view, std::size_t, Offsets);
template std::expected<nlohmann::ordered_json, ParseFailure> parse(std::string_view, std::size_t,
                                                                   Offsets);

std::string describe(std::string_view text, const ParseFailure& failure) {
  std::string description;
  switch (failure.problem) {
    case ParseProblem::syntax:
      description = failure.detail.empty() ? "invalid JSON" : failure.detail;
      break;
    case ParseProblem::duplicate_member:
      description = "duplicate field `" + failure.detail + "`";
      break;
    case ParseProblem::too_deep:
      description = "recursion limit exceeded";
      break;
    case ParseProblem::too_many_values:
      description = "too many values";
      break;
  }
  return description + line_and_column(text, failure.offset);
}

std::expected<Json, std::string> parse_text(std::string_view text) {
  auto parsed = parse<Json>(text);
  if (!parsed) return std::unexpected(describe(text, parsed.error()));
  return std::move(*parsed);
}

std::string placed(std::string_view text, const ReadFailure& failure) {
  Scan scan;
  Locator locator(failure.path, scan);
  run_parser<Json>(text, scan, locator);
  if (const auto offset = locator.found())
    return failure.description + line_and_column(text, *offset);
  return failure.description;
}

}  // namespace vorn::json
