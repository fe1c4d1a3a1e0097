/*
 * Tests folding, word matching and excerpts. fold and fold_mapped must give the same folded text,
 * with ascending starts, one per folded byte plus a last one equal to the text's length. A Matcher
 * must need every word of its query. Snippets must mark each occurrence in UTF-16 units and cut a
 * long text at a word.
 */
#include "host/history/fold.hpp"
#include "host/history/search.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace vorn::host::history {
namespace {

TEST(Fold, DropsCaseAndAccentsAndMapsBackToTheText) {
  struct Case {
    const char* text;
    const char* folded;
  };
  // The last case holds bytes that are not valid UTF-8; they must come through unchanged.
  for (const auto& c : std::vector<Case>{
           {"École", "ecole"},
           {"ÇA VA? Ça va.", "ca va? ca va."},
           {"Straße", "strasse"},
           {"Œuvre, Æsir, Łódź", "oeuvre, aesir, lodz"},
           {"e\xCC\x81t\xC3\xA9", "ete"},  // a combining acute, then a precomposed é
           {"ΑΒΓ Привет Ёж", "αβγ привет ёж"},
           {"日本 🙂", "日本 🙂"},
           {"bad \xFF\xC3 bytes", "bad \xFF\xC3 bytes"},
       }) {
    std::string out;
    fold(c.text, out);
    EXPECT_EQ(out, c.folded) << c.text;
    std::vector<std::uint32_t> starts;
    std::string mapped;
    fold_mapped(c.text, mapped, starts);
    EXPECT_EQ(mapped, out);
    // One start for each folded byte, plus one for the end of the text.
    ASSERT_EQ(starts.size(), out.size() + 1);
    EXPECT_EQ(starts.back(), std::string_view(c.text).size());
    EXPECT_TRUE(std::ranges::is_sorted(starts)) << c.text;
  }
}

TEST(Matcher, EveryWordMustAppearAnywhere) {
  struct Case {
    const char* query;
    const char* text;
    bool matches;
  };
  // Blank queries match nothing, and "pains" fails on "Le pain" because each query word must be
  // found in the text, not the other way round.
  for (const auto& c : std::vector<Case>{
           {"ecole", "Je vais à l'École demain", true},
           {"ÉCOLE", "une ecole", true},
           {"demain ecole", "l'École, demain", true},
           {"demain ecole", "l'École, ce soir", false},
           {"strasse", "Hauptstraße 5", true},
           {"   ", "anything", false},
           {"", "anything", false},
           {"pain", "Le pain", true},
           {"pains", "Le pain", false},
       }) {
    Matcher m(c.query);
    EXPECT_EQ(m.matches(c.text), c.matches) << c.query << " / " << c.text;
  }
}

TEST(Matcher, SnippetMarksEachMatchInUtf16Units) {
  struct Case {
    const char* query;
    const char* text;
    Snippet snippet;
  };
  const std::string long_start(60, 'x');
  const std::string long_text = long_start + " avant le mot École et après" + std::string(200, 'y');
  // In "🙂 été, ÉTÉ", "🙂" and the space take 3 units, so the first "été" is marked at 3 to 6; "ss"
  // in "Straße" marks only the ß, at 4 to 5.
  for (const auto& c : std::vector<Case>{
           {"ecole", "L'École", {"L'École", {{2, 7}}, false, false}},
           // "🙂" counts two units in the page's strings.
           {"ete", "🙂 été, ÉTÉ", {"🙂 été, ÉTÉ", {{3, 6}, {8, 11}}, false, false}},
           {"ecole l", "L'École", {"L'École", {{0, 1}, {2, 7}}, false, false}},
           // A decomposed accent belongs to the match.
           {"e", "e\xCC\x81", {"e\xCC\x81", {{0, 2}}, false, false}},
           {"ss", "Straße", {"Straße", {{4, 5}}, false, false}},
       }) {
    Matcher m(c.query);
    ASSERT_TRUE(m.matches(c.text)) << c.query;
    EXPECT_EQ(m.snippet(c.text), c.snippet) << c.query << " / " << c.text;
  }
  Matcher m("ecole");
  ASSERT_TRUE(m.matches(long_text));
  const auto s = m.snippet(long_text);
  // The 60 leading 'x' put the match at byte 74, past the 40 bytes of context, and the 200
  // trailing 'y' run past the 160-byte limit, so both ends are cut.
  EXPECT_TRUE(s.cut_before);
  EXPECT_TRUE(s.cut_after);
  ASSERT_EQ(s.marks.size(), 1u);
  // The excerpt starts at a word of the context before the match.
  EXPECT_EQ(s.text.substr(0, 13), "avant le mot ");
  // "avant le mot " is 13 units, then "École" takes 5.
  EXPECT_EQ(s.marks[0], (Mark{13, 18}));
  // The match ends well inside the limit, so the excerpt stays within snippet_bytes.
  EXPECT_LE(s.text.size(), 160u);
}

}  // namespace
}  // namespace vorn::host::history
