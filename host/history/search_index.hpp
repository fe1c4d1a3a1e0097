#pragma once
// The texts a search has opened, folded and kept in memory only: a later
// search reads memory instead of opening every sealed text again. Nothing of
// it ever reaches the disk, and its bytes are wiped when it goes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorn::host::history {

class SearchIndex {
 public:
  SearchIndex() = default;
  ~SearchIndex();
  SearchIndex(const SearchIndex&) = delete;
  SearchIndex& operator=(const SearchIndex&) = delete;
  SearchIndex(SearchIndex&&) = default;
  SearchIndex& operator=(SearchIndex&&) = default;

  /// Adds a message's folded text; `seq` must be above every one added before.
  void add(std::int64_t seq, std::string_view peer, std::string_view folded);
  /// The highest seq added, 0 when none.
  [[nodiscard]] std::int64_t newest() const { return m_entries.empty() ? 0 : m_entries.back().seq; }
  [[nodiscard]] std::size_t size() const { return m_entries.size(); }
  /// Gives back what growing left unused.
  void compact();
  /// What it holds in memory, in bytes.
  [[nodiscard]] std::size_t bytes() const;

  /// Visits, newest first, the messages below `before` (of `peer` when
  /// given) whose folded text `matches` accepts, until `visit` returns false.
  /// `cancelled` is asked now and then; false when it stopped the walk.
  bool scan(std::optional<std::string_view> peer, std::int64_t before,
            const std::function<bool(std::string_view folded)>& matches,
            const std::function<bool(std::int64_t seq, std::string_view peer)>& visit,
            const std::function<bool()>& cancelled) const;

 private:
  struct Entry {
    std::int64_t seq;
    std::size_t end;  // where its text ends in m_text
    std::uint32_t peer;
  };
  std::vector<Entry> m_entries;  // by seq, ascending
  std::string m_text;
  std::vector<std::string> m_peers;
  std::unordered_map<std::string, std::uint32_t> m_peer_numbers;
};

}  // namespace vorn::host::history
