/*
 * Parses a spec such as "filing:2:kill" into a Checkpoint callback that acts only on the exact
 * n-th pass of the named point. The pass count lives in a shared atomic, so every copy of the
 * callback counts together.
 */
#include "host/history/stop_points.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <thread>

namespace vorn::host::history {

std::expected<Checkpoint, std::string> stop_at(std::string_view spec, std::filesystem::path mark,
                                               int hold_seconds) {
  const auto first = spec.find(':');
  const auto second = first == std::string_view::npos ? first : spec.find(':', first + 1);
  if (second == std::string_view::npos)
    return std::unexpected("expected point:n:kill or point:n:hold, got " + std::string(spec));
  const std::string point(spec.substr(0, first));
  const auto count_text = spec.substr(first + 1, second - first - 1);
  const auto action = spec.substr(second + 1);
  int count = 0;
  const auto parsed =
      std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
  // The whole count text must be digits and at least 1, and the action must be exactly kill or
  // hold, so "a:0:kill" or "a:1:kill:x" is refused.
  if (parsed.ec != std::errc() || parsed.ptr != count_text.data() + count_text.size() ||
      count < 1 || (action != "kill" && action != "hold"))
    return std::unexpected("expected point:n:kill or point:n:hold, got " + std::string(spec));

  auto passes = std::make_shared<std::atomic<int>>(0);
  const bool kill = action == "kill";
  return Checkpoint(
      [point, count, kill, passes, mark = std::move(mark), hold_seconds](std::string_view reached) {
        if (reached != point || ++*passes != count) return;
        // The mark is written before SIGKILL, which cannot be caught, so the test sees it even
        // though the process ends right there.
        if (!mark.empty()) std::ofstream(mark) << point << '\n';
        if (kill) std::raise(SIGKILL);
        std::this_thread::sleep_for(std::chrono::seconds(hold_seconds));
      });
}

}  // namespace vorn::host::history
