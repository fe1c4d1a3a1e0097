#pragma once
// What a search looks for in a message text, and the excerpt it shows of a
// message it found.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::host::history {

/// A stretch of an excerpt to highlight, in UTF-16 code units (as the page
/// counts them), `end` excluded.
struct Mark {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool operator==(const Mark&) const = default;
};

/// The part of a message around its first match.
struct Snippet {
  std::string text;
  std::vector<Mark> marks;
  bool cut_before = false;  // the message goes on before `text`
  bool cut_after = false;   // and after it
  bool operator==(const Snippet&) const = default;
};

/// A query's words, folded; a text matches when it holds every word
/// (anywhere, in any order), whatever the case and the accents.
class Matcher {
 public:
  explicit Matcher(std::string_view query);

  /// No word to look for: a blank query.
  [[nodiscard]] bool empty() const { return m_words.empty(); }
  [[nodiscard]] bool matches(std::string_view text);
  /// Whether a text already folded holds every word.
  [[nodiscard]] bool matches_folded(std::string_view folded) const;
  /// The folded form of `text`, in a buffer reused from one call to the next.
  [[nodiscard]] std::string_view folded(std::string_view text);
  /// The excerpt of a matching text, every occurrence of a word marked.
  [[nodiscard]] Snippet snippet(std::string_view text) const;

 private:
  std::vector<std::string> m_words;
  std::string m_folded;  // reused from one text to the next
};

}  // namespace vorn::host::history
