/*
 * Parses JSON text strictly through the library's event (SAX) interface and places every problem
 * by line and column. parse_strict makes one pass with Builder, which builds the value and refuses
 * duplicate member names, binary values and nesting deeper than 128 containers, keeping only the
 * first failure. placed runs a second pass with Locator over the same text, only after a typed
 * read has failed, to find where the value at the failure's path ends. The events carry no
 * offsets, so both passes share a Scan whose mark TrackingIterator moves on every character read.
 */
#include "relay/json_reader.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

namespace vorn::relay::json {
namespace {

// Deeper nesting than any record needs is refused, so that hostile input
// cannot exhaust the stack of code that walks values recursively.
constexpr std::size_t max_depth = 128;

// Walks the text for the parser and remembers how far it has read, which is
// where the value of the latest parser event ends.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // furthest points at a field of the Scan that both the begin and the end iterator are built
  // with; every increment of any copy writes the new position there.
  TrackingIterator(const char* at, const char** furthest) : m_at(at), m_furthest(furthest) {}
  reference operator*() const { return *m_at; }
  // After the increment the mark is one past the last byte read, so at any parser event it is the
  // offset of the first byte not yet read.
  TrackingIterator& operator++() {
    *m_furthest = ++m_at;
    return *this;
  }
  // Goes through the prefix form, so the mark moves here too.
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  // Only positions are compared, so the begin iterator equals the end iterator once the text is
  // used up.
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) {
    return a.m_at == b.m_at;
  }

 private:
  const char* m_at;
  const char** m_furthest;
};

std::string line_and_column(std::string_view text, std::size_t offset) {
  // An offset past the end is treated as the end.
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const auto last_break = before.rfind('\n');
  const std::size_t column =
      last_break == std::string_view::npos ? offset : offset - last_break - 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The library's message without its own prefix and place, which we add ourselves.
std::string syntax_message(const nlohmann::detail::exception& error) {
  // Everything up to and including the first ": " after "parse error" is dropped; a message
  // lacking either is kept whole.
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
  // JSON numbers end in a digit, so stepping back over the separator or white space the parser
  // read past gives the number's end. In [1,22] the parser has read the closing bracket before it
  // reports 22, so the offset is 6 and this returns 5.
  std::size_t number_end() const {
    std::size_t end = offset();
    while (end > 0 && (begin[end - 1] < '0' || begin[end - 1] > '9')) --end;
    return end;
  }
};

template <class Handler>
bool run_parser(std::string_view text, Scan& scan, Handler& handler) {
  // Both marks start at the text, so an offset is a byte count from its start. Strict mode makes
  // anything but white space after the value an error, and comments are not accepted.
  scan.begin = text.data();
  scan.furthest = text.data();
  return Json::sax_parse(TrackingIterator(text.data(), &scan.furthest),
                         TrackingIterator(text.data() + text.size(), &scan.furthest), &handler,
                         nlohmann::ordered_json::input_format_t::json, true, false);
}

// Builds the value, refusing duplicated members and deep nesting.
class Builder final : public nlohmann::json_sax<Json> {
 public:
  Builder(std::string_view text, Scan& scan, Json& root)
      : m_text(text), m_scan(scan), m_root(root) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool value) override { return put(value); }
  bool number_integer(number_integer_t value) override { return put(value); }
  bool number_unsigned(number_unsigned_t value) override { return put(value); }
  bool number_float(number_float_t value, const string_t&) override { return put(value); }
  bool string(string_t& value) override { return put(std::move(value)); }
  bool binary(binary_t&) override { return fail("binary values are not JSON", m_scan.offset()); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // The member is inserted as null before its value arrives, so a repeated name fails here, placed
  // just past the repeated key: in {"a":1,"a":2} that is column 10. m_member then names the slot
  // that place fills next.
  bool key(string_t& name) override {
    auto& members = m_open.back()->get_ref<Json::object_t&>();
    const auto [member, inserted] = members.emplace(name, nullptr);
    if (!inserted) return fail("duplicate field `" + name + "`", m_scan.offset());
    m_member = &member->second;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& error) override {
    return fail(syntax_message(error), position);
  }

  const std::optional<std::string>& error() const { return m_error; }

 private:
  // The first value becomes the root. Later values go to the end of the innermost open array, or
  // into the member slot the latest key prepared. The returned address is where the value now
  // lives.
  Json* place(Json value) {
    if (m_open.empty()) {
      m_root = std::move(value);
      return &m_root;
    }
    Json& parent = *m_open.back();
    if (parent.is_array()) {
      parent.get_ref<Json::array_t&>().push_back(std::move(value));
      return &parent.get_ref<Json::array_t&>().back();
    }
    *m_member = std::move(value);
    return m_member;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json container) {
    // m_open holds the containers already open, so 128 nested levels are accepted and the 129th
    // opening fails.
    if (m_open.size() >= max_depth) return fail("recursion limit exceeded", m_scan.offset());
    // The parent does not grow while this container is open, so the pointer stays valid.
    m_open.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    // Popping leaves the finished container in place inside its parent.
    m_open.pop_back();
    return true;
  }
  bool fail(std::string description, std::size_t offset) {
    // Only the first failure is kept; returning false stops the parser.
    if (!m_error) m_error = description + line_and_column(m_text, offset);
    return false;
  }

  std::string_view m_text;
  Scan& m_scan;
  Json& m_root;
  // The innermost open container is last; each pointer points into the tree under m_root.
  std::vector<Json*> m_open;
  // The slot prepared by the latest key; place writes into it when the innermost container is an
  // object.
  Json* m_member = nullptr;
  std::optional<std::string> m_error;
};

// Finds where the value at a path ends, by parsing the text again; only
// needed once a read has failed, so successful reads pay nothing for places.
class Locator final : public nlohmann::json_sax<Json> {
 public:
  // target is held by reference and must outlive the locator.
  Locator(const std::vector<PathStep>& target, Scan& scan) : m_target(target), m_scan(scan) {}

  // Literals and strings are fully read when they are reported, so the scan offset is their end;
  // numbers go through number_end instead.
  bool null() override { return scalar(m_scan.offset()); }
  bool boolean(bool) override { return scalar(m_scan.offset()); }
  bool number_integer(number_integer_t) override { return scalar(m_scan.number_end()); }
  bool number_unsigned(number_unsigned_t) override { return scalar(m_scan.number_end()); }
  bool number_float(number_float_t, const string_t&) override {
    return scalar(m_scan.number_end());
  }
  bool string(string_t&) override { return scalar(m_scan.offset()); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  // The name stays in the innermost frame until the next key replaces it.
  bool key(string_t& name) override {
    m_frames.back().key = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  std::optional<std::size_t> found() const { return m_found; }

 private:
  // One open container: index is the position of the element being read, next_index the position
  // the next element will get, and key the latest member name.
  struct Frame {
    bool array = false;
    std::size_t next_index = 0;
    std::size_t index = 0;
    std::string key;
  };

  // Only array elements are counted; object members are told apart by key.
  void begin_value() {
    if (!m_frames.empty() && m_frames.back().array)
      m_frames.back().index = m_frames.back().next_index++;
  }
  // The current value matches when the frames enclosing it are as many as the path's steps and
  // each step is a name equal to an object frame's key or an index equal to an array frame's
  // index. An empty path matches the root.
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
    // A match returns false and stops the parse, so no later value can overwrite the place.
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
    // A container's frame is popped before it is compared, so the container is matched at its
    // parent's depth, with the offset just past its closing bracket.
    m_frames.pop_back();
    return end_value(m_scan.offset());
  }

  const std::vector<PathStep>& m_target;
  Scan& m_scan;
  std::vector<Frame> m_frames;
  std::optional<std::size_t> m_found;
};

}  // namespace

// out is assigned only on success and keeps its old value otherwise.
std::optional<std::string> parse_strict(std::string_view text, Json& out) {
  // The parser would skip a byte order mark, which is not JSON white space.
  if (text.starts_with("\xEF\xBB\xBF")) return "expected value" + line_and_column(text, 1);
  Scan scan;
  Json root;
  Builder builder(text, scan, root);
  if (!run_parser(text, scan, builder))
    return builder.error().value_or("invalid JSON" + line_and_column(text, scan.offset()));
  out = std::move(root);
  return std::nullopt;
}

std::string placed(std::string_view text, const ReadFailure& failure) {
  Scan scan;
  Locator locator(failure.path, scan);
  run_parser(text, scan, locator);
  if (const auto offset = locator.found())
    return failure.description + line_and_column(text, *offset);
  return failure.description;
}

}  // namespace vorn::relay::json
