/*
 * Matches folded message texts against a query's words and builds the excerpt shown for a hit. The
 * constructor folds the query, splits it at ASCII whitespace and keeps each distinct word once,
 * longest first. matches folds a text into the reused m_folded and needs every word as a
 * substring. snippet folds again with fold_mapped so each folded byte maps back to a byte of the
 * original, merges the occurrence ranges, cuts up to snippet_bytes around the first one and
 * reports the marks in UTF-16 units.
 */
#include "host/history/search.hpp"

#include "host/history/fold.hpp"

#include <algorithm>

namespace vorn::host::history {

namespace {

// Bytes of context kept before the first match, and the longest excerpt.
constexpr std::size_t context_before = 40;
constexpr std::size_t snippet_bytes = 160;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A UTF-8 continuation byte has the form 10xxxxxx; a position past the end is never one.
bool is_continuation(std::string_view text, std::size_t i) {
  return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
}

std::uint32_t utf16_length(std::string_view text) {
  std::uint32_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // A lead byte of 0xF0 or more starts a four-byte sequence, which UTF-16 holds as a surrogate
    // pair; every other non-continuation byte is one unit. "🙂 é" counts 2 + 1 + 1 = 4.
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

}  // namespace

Matcher::Matcher(std::string_view query) {
  std::string folded;
  fold(query, folded);
  std::size_t i = 0;
  while (i < folded.size()) {
    while (i < folded.size() && is_space(folded[i])) ++i;
    std::size_t end = i;
    while (end < folded.size() && !is_space(folded[end])) ++end;
    if (end > i) {
      std::string word = folded.substr(i, end - i);
      // A repeated word is kept once, so "ecole ecole" is looked for once.
      if (std::ranges::find(m_words, word) == m_words.end()) m_words.push_back(std::move(word));
    }
    i = end;
  }
  // The longest word first: it rules out most texts soonest.
  std::ranges::stable_sort(m_words, std::ranges::greater{}, &std::string::size);
}

bool Matcher::matches(std::string_view text) {
  return matches_folded(folded(text));
}

bool Matcher::matches_folded(std::string_view folded) const {
  // A blank query matches nothing.
  if (m_words.empty()) return false;
  return std::ranges::all_of(
      m_words, [folded](const std::string& word) { return folded.find(word) != folded.npos; });
}

std::string_view Matcher::folded(std::string_view text) {
  fold(text, m_folded);
  return m_folded;
}

Snippet Matcher::snippet(std::string_view text) const {
  std::string folded;
  std::vector<std::uint32_t> starts;
  fold_mapped(text, folded, starts);

  // Every occurrence, as byte ranges of `text`, merged where they touch.
  struct Range {
    std::size_t start;
    std::size_t end;
  };
  std::vector<Range> found;
  for (const auto& word : m_words) {
    // Searching again from at + 1 finds overlapping occurrences too.
    for (auto at = folded.find(word); at != folded.npos; at = folded.find(word, at + 1)) {
      // The end is where the next source character starts.
      std::size_t last = at + word.size();
      while (last < folded.size() && starts[last] == starts[at + word.size() - 1]) ++last;
      // In "Straße", "ss" is found at folded bytes 4 and 5, which both map to ß at byte 4; the end
      // moves on to starts[6] = 6, so the range is bytes 4 to 6. A combining accent has no folded
      // byte of its own, so the next start lies past it and the accent falls inside the range.
      found.push_back({starts[at], starts[last]});
    }
  }
  std::ranges::sort(found, {}, &Range::start);
  std::vector<Range> merged;
  for (const auto& r : found) {
    // Overlapping or touching ranges merge: for "ecole l" on "L'École", the "l" inside École
    // (bytes 6 to 7) is absorbed by the École range (bytes 2 to 8), leaving two marks.
    if (!merged.empty() && r.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }

  Snippet out;
  std::size_t begin = 0;
  // Only a first match more than 40 bytes in is preceded by a cut.
  if (!merged.empty() && merged.front().start > context_before) {
    begin = merged.front().start - context_before;
    // Start at a word when one starts in the context, else at a character.
    const auto space = text.find_first_of(" \t\n", begin);
    // With 60 'x' and then " avant le mot École", the match starts at byte 74 and begin at 34; the
    // first space, at 60, comes before the match, so the excerpt starts at 61 with "avant".
    if (space != text.npos && space < merged.front().start) {
      begin = space + 1;
    } else {
      while (is_continuation(text, begin)) ++begin;
    }
  }
  std::size_t end = std::min(text.size(), begin + snippet_bytes);
  // The first match is always shown whole, even when it ends past snippet_bytes.
  if (!merged.empty()) end = std::max(end, std::min(text.size(), merged.front().end));
  while (is_continuation(text, end)) --end;
  // `end` was moved back off continuation bytes, so no character is split.
  out.text = std::string(text.substr(begin, end - begin));
  out.cut_before = begin > 0;
  out.cut_after = end < text.size();
  for (const auto& r : merged) {
    // Ranges starting past the excerpt are dropped; those crossing its edges are clipped to it.
    if (r.start >= end) break;
    const auto from = std::max(r.start, begin);
    const auto to = std::min(r.end, end);
    // Mark positions are counted in UTF-16 units from the excerpt's start, not from the text's.
    const auto units_before = utf16_length(text.substr(begin, from - begin));
    out.marks.push_back({units_before, units_before + utf16_length(text.substr(from, to - from))});
  }
  return out;
}

}  // namespace vorn::host::history
