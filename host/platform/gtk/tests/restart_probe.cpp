// restart_probe STATE-FILE ARGS...: on its first run opens descriptor 100
// without close-on-exec, creates STATE-FILE and restarts itself; on the second
// it prints what the fresh start received.

#include "platform/process.hpp"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  constexpr int probe_fd = 100;
  const bool fd_open = ::fcntl(probe_fd, F_GETFD) != -1;
  if (std::ifstream(argv[1]).good()) {
    std::printf("restarted:");
    for (int i = 1; i < argc; ++i) std::printf(" [%s]", argv[i]);
    std::printf(" fd %s\n", fd_open ? "leaked" : "closed");
    return 0;
  }
  ::dup2(::open("/dev/null", O_RDONLY), probe_fd);  // deliberately without O_CLOEXEC
  std::ofstream(argv[1]) << "started\n";
  const auto restarted = vorn::host::platform::make_process()->restart();
  std::printf("restart failed: %s\n", restarted.error().c_str());
  return 1;
}
