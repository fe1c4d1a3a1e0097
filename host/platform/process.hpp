#pragma once
// The running program itself.

#include <expected>
#include <memory>
#include <string>

namespace vorn::host::platform {

class Process {
 public:
  virtual ~Process() = default;

  /// Replaces the running program with a fresh start of itself, same
  /// arguments. Returns only when that fails.
  virtual std::expected<void, std::string> restart() = 0;
};

std::unique_ptr<Process> make_process();

}  // namespace vorn::host::platform
