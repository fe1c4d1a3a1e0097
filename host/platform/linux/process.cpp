#include "host/platform/process.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <linux/close_range.h>
#include <optional>
#include <string_view>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace vorn::host::platform {

namespace {

// The fresh program learns when it was restarted from its environment; the
// clock counts from boot, so it means the same on both sides of exec.
constexpr std::string_view restarted_at_variable = "VORN_RESTARTED_AT_MS";

std::int64_t boot_clock_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Read once, while the program starts and no other thread reads the environment.
std::optional<std::int64_t> restarted_at() {
  const char* text = std::getenv(std::string(restarted_at_variable).c_str());
  if (text == nullptr) return std::nullopt;
  std::int64_t value = 0;
  const std::string_view digits(text);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Our environment without the restart mark, plus a fresh one.
std::vector<std::string> environment_for_restart() {
  std::vector<std::string> env;
  const std::string prefix = std::string(restarted_at_variable) + "=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(prefix)) env.emplace_back(*entry);
  }
  env.push_back(prefix + std::to_string(boot_clock_ms()));
  return env;
}

// The program file to start. An update replaces the file on disk while the old
// one still runs; /proc/self/exe would start the old, deleted image again, so
// the path it names is preferred whenever a file is there.
std::string program_file() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  constexpr std::string_view deleted = " (deleted)";
  if (!ec && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  if (!ec && ::access(path.c_str(), X_OK) == 0) return path;
  return "/proc/self/exe";
}

class LinuxProcess final : public Process {
 public:
  explicit LinuxProcess(std::vector<std::string> arguments) : m_arguments(std::move(arguments)) {}

  std::expected<void, std::string> restart() override {
    const auto interval_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(restart_interval).count();
    if (m_restarted_at && boot_clock_ms() - *m_restarted_at < interval_ms) {
      return std::unexpected("Restart refused: the program restarted less than " +
                             std::to_string(restart_interval.count()) + " seconds ago");
    }
    if (m_arguments.empty())
      return std::unexpected(std::string("Failed to restart: the program's arguments are unknown"));
    auto args = m_arguments;
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    auto env = environment_for_restart();
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::fflush(nullptr);
    // The fresh program must not inherit our sockets and files; descriptors
    // 0-2 stay. Best effort: an old kernel just leaves them open.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    const auto program = program_file();
    ::execve(program.c_str(), argv.data(), envp.data());
    return std::unexpected("Failed to restart: " + std::string(std::strerror(errno)));
  }

 private:
  std::vector<std::string> m_arguments;
  std::optional<std::int64_t> m_restarted_at = restarted_at();
};

}  // namespace

std::unique_ptr<Process> make_process(std::vector<std::string> arguments) {
  return std::make_unique<LinuxProcess>(std::move(arguments));
}

}  // namespace vorn::host::platform
