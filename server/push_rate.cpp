/*
 * Limits push bytes with a token bucket for each network: a bucket refills at m_rate bytes a
 * second up to m_burst, take spends from it, and forget_full drops the buckets that have refilled.
 * Levels are computed from the time of the last take when needed, with no timer.
 */
#include "server/push_rate.hpp"

#include <algorithm>

namespace vorn::relay_server {

// Elapsed time below zero counts as zero. With a rate of 1000 and a level of 1000 at 0 ms, a call
// at 500 ms gives 1000 + 500 = 1500, capped at the burst.
double PushRate::level_at(const Bucket& bucket, std::int64_t now_ms) const {
  const auto elapsed = static_cast<double>(std::max<std::int64_t>(0, now_ms - bucket.at_ms));
  return std::min(static_cast<double>(m_burst),
                  bucket.level + elapsed * static_cast<double>(m_rate) / 1000.0);
}

bool PushRate::take(std::string_view network, std::int64_t bytes, std::int64_t now_ms) {
  if (m_rate <= 0) return true;
  auto found = m_buckets.find(network);
  // An unseen network starts with a full bucket, which is why forget_full can drop full buckets
  // without changing any later answer.
  if (found == m_buckets.end())
    found =
        m_buckets.emplace(std::string(network), Bucket{static_cast<double>(m_burst), now_ms}).first;
  auto& bucket = found->second;
  bucket.level = level_at(bucket, now_ms);
  bucket.at_ms = now_ms;
  // A refused take spends nothing and only stores the refilled level.
  if (bucket.level < static_cast<double>(bytes)) return false;
  bucket.level -= static_cast<double>(bytes);
  return true;
}

void PushRate::forget_full(std::int64_t now_ms) {
  std::erase_if(m_buckets, [&](const auto& entry) {
    return level_at(entry.second, now_ms) >= static_cast<double>(m_burst);
  });
}

}  // namespace vorn::relay_server
