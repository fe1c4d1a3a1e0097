// restart_probe STATE-FILE ARGS...: on its first run opens descriptor 100
// without close-on-exec, creates STATE-FILE and restarts itself; on the second
// it prints what the fresh start received and tries to restart once more,
// which must be refused; a third run says that it was not.

#include "host/platform/process.hpp"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  constexpr int probe_fd = 100;
  const bool fd_open = ::fcntl(probe_fd, F_GETFD) != -1;
  std::string state;
  std::ifstream(argv[1]) >> state;
  if (state == "restarted") {
    std::printf("restarted twice\n");
    return 1;
  }
  if (state == "started") {
    std::printf("restarted:");
    for (int i = 1; i < argc; ++i) std::printf(" [%s]", argv[i]);
    std::printf(" fd %s\n", fd_open ? "leaked" : "closed");
    std::ofstream(argv[1]) << "restarted\n";
    std::fflush(stdout);
    const auto again = vorn::host::platform::make_process({argv, argv + argc})->restart();
    std::printf("again: %s\n", again ? "" : again.error().c_str());
    return 0;
  }
  ::dup2(::open("/dev/null", O_RDONLY), probe_fd);  // deliberately without O_CLOEXEC
  std::ofstream(argv[1]) << "started\n";
  const auto restarted = vorn::host::platform::make_process({argv, argv + argc})->restart();
  std::printf("restart failed: %s\n", restarted.error().c_str());
  return 1;
}
