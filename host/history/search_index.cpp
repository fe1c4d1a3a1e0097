/*
 * Keeps folded message texts in one contiguous buffer, with an entry per message giving its seq,
 * where its text ends and a number for its peer, so a search walks memory rather than opening
 * sealed texts. add appends in ascending seq order. scan binary-searches for `before` and walks
 * back towards older entries, taking each text between the previous entry's end and its own. The
 * text buffer is wiped with sodium_memzero before it is given up on growth, on compact and in the
 * destructor.
 */
#include "host/history/search_index.hpp"

#include <sodium.h>

#include <algorithm>

namespace vorn::host::history {

SearchIndex::~SearchIndex() {
  // What was read here was a sealed text's plain words.
  if (!m_text.empty()) sodium_memzero(m_text.data(), m_text.size());
}

void SearchIndex::add(std::int64_t seq, std::string_view peer, std::string_view folded) {
  // Peers are numbered in the order they first appear; the number is the index of the name in
  // m_peers.
  auto [known, added] =
      m_peer_numbers.try_emplace(std::string(peer), static_cast<std::uint32_t>(m_peers.size()));
  if (added) m_peers.emplace_back(peer);
  // Capacity doubles at least: with capacity 100 and size 90, adding 20 bytes reserves max(110,
  // 200) = 200.
  if (m_text.capacity() < m_text.size() + folded.size()) {
    // Grown by hand so that no freed buffer keeps a copy of the texts.
    std::string larger;
    larger.reserve(std::max(m_text.size() + folded.size(), m_text.capacity() * 2));
    larger.append(m_text);
    if (!m_text.empty()) sodium_memzero(m_text.data(), m_text.size());
    m_text.swap(larger);
  }
  m_text.append(folded);
  // Only the end is stored; an entry's text runs from the previous entry's end to its own.
  m_entries.push_back({seq, m_text.size(), known->second});
}

void SearchIndex::compact() {
  std::string exact;
  // The texts are copied into a buffer reserved for their current size, and the larger old buffer
  // is wiped before it is released.
  exact.reserve(m_text.size());
  exact.append(m_text);
  if (!m_text.empty()) sodium_memzero(m_text.data(), m_text.size());
  m_text.swap(exact);
  m_entries.shrink_to_fit();
}

std::size_t SearchIndex::bytes() const {
  std::size_t peers = 0;
  // Each peer name is estimated at twice its capacity, one copy in m_peers and one as a map key,
  // plus 64 bytes of overhead.
  for (const auto& p : m_peers) peers += p.capacity() * 2 + 64;
  return m_text.capacity() + m_entries.capacity() * sizeof(Entry) + peers;
}

bool SearchIndex::scan(std::optional<std::string_view> peer, std::int64_t before,
                       const std::function<bool(std::string_view folded)>& matches,
                       const std::function<bool(std::int64_t seq, std::string_view peer)>& visit,
                       const std::function<bool()>& cancelled) const {
  std::optional<std::uint32_t> only;
  if (peer) {
    const auto found = m_peer_numbers.find(std::string(*peer));
    // A peer never added has nothing to visit; the walk counts as complete, not cancelled.
    if (found == m_peer_numbers.end()) return true;
    only = found->second;
  }
  // The first entry at or above `before`: the walk goes down from there.
  auto at = std::ranges::lower_bound(m_entries, before, {}, &Entry::seq);
  const std::string_view text(m_text);
  for (std::size_t walked = 0; at != m_entries.begin(); ++walked) {
    --at;
    // Cancellation is asked on the first entry and then once every 65536 entries walked.
    if ((walked & 0xFFFF) == 0 && cancelled && cancelled()) return false;
    if (only && at->peer != *only) continue;
    const std::size_t start = at == m_entries.begin() ? 0 : std::prev(at)->end;
    if (!matches(text.substr(start, at->end - start))) continue;
    // A visit that returns false ends the walk, which still counts as complete.
    if (!visit(at->seq, m_peers[at->peer])) break;
  }
  return true;
}

}  // namespace vorn::host::history
