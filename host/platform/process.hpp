#pragma once
// The running program itself.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace vorn::host::platform {

inline constexpr std::chrono::seconds restart_interval{10};

class Process {
 public:
  virtual ~Process() = default;

  /// Replaces the running program with a fresh start of itself, same
  /// arguments. Returns only when that fails, or when the program was itself
  /// restarted less than `restart_interval` ago: a page that restarts on every
  /// load must not be able to loop the program.
  virtual std::expected<void, std::string> restart() = 0;
};

/// The running program; `arguments` is its command line (argv), which a
/// restart passes again.
std::unique_ptr<Process> make_process(std::vector<std::string> arguments);

}  // namespace vorn::host::platform
