#include "host/platform/tests/test_temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace vorn::host::platform {
namespace {

std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buffer[256];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
  return out;
}

// The fresh start may not restart again at once: a page that restarts on
// every load would otherwise loop the program.
TEST(Process, RestartStartsTheSameProgramAfreshOnceAndNotAgainAtOnce) {
  testing::TempDir dir;
  const auto state = (dir.path() / "state").string();
  const auto out = run(std::string(VORN_RESTART_PROBE) + " '" + state + "' 'two words' ''");
  EXPECT_EQ(out, "restarted: [" + state +
                     "] [two words] [] fd closed\n"
                     "again: Restart refused: the program restarted less than 10 seconds ago\n");
}

}  // namespace
}  // namespace vorn::host::platform
