#include "../process.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace vorn::host::platform {

namespace {

// argv as the kernel recorded it: NUL-separated in /proc/self/cmdline.
std::vector<std::string> own_arguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\0', start);
    args.emplace_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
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
  std::expected<void, std::string> restart() override {
    auto args = own_arguments();
    if (args.empty())
      return std::unexpected(
          std::string("Failed to restart: the program's arguments are unreadable"));
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    // The fresh program must not inherit our sockets and files; descriptors
    // 0-2 stay. Best effort: an old kernel just leaves them open.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    const auto program = program_file();
    ::execv(program.c_str(), argv.data());
    return std::unexpected("Failed to restart: " + std::string(std::strerror(errno)));
  }
};

}  // namespace

std::unique_ptr<Process> make_process() {
  return std::make_unique<LinuxProcess>();
}

}  // namespace vorn::host::platform
