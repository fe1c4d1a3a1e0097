#pragma once
// How fast one network may hand the relay envelopes: a bucket of bytes per
// network, refilled at a steady rate up to a burst. Without it, one sender
// fills a recipient's whole quota, and the disk, as fast as the link allows.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace vorn::relay_server {

class PushRate {
 public:
  /// `bytes_per_second` 0 means no limit.
  PushRate(std::int64_t bytes_per_second, std::int64_t burst_bytes)
      : m_rate(bytes_per_second), m_burst(burst_bytes) {}

  /// Takes `bytes` from the bucket of `network` when it holds that many.
  bool take(std::string_view network, std::int64_t bytes, std::int64_t now_ms);
  /// Forgets the networks whose buckets have filled up again.
  void forget_full(std::int64_t now_ms);
  [[nodiscard]] std::size_t networks() const { return m_buckets.size(); }

 private:
  struct Bucket {
    double level = 0;
    std::int64_t at_ms = 0;
  };
  [[nodiscard]] double level_at(const Bucket& bucket, std::int64_t now_ms) const;

  std::int64_t m_rate;
  std::int64_t m_burst;
  std::map<std::string, Bucket, std::less<>> m_buckets;
};

}  // namespace vorn::relay_server
