#include "app.hpp"

#include "app_commands.hpp"
#include "app_context.hpp"
#include "context_thread.hpp"
#include "history/stop_points.hpp"
#include "platform/shell.hpp"
#include "platform/updater.hpp"
#include "runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

namespace vorn::host {

namespace {

constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
  std::cerr << message << std::endl;
  std::abort();
}

platform::ShellOptions shell_options() {
  platform::ShellOptions options;
#ifdef VORN_AUTOMATION
  // Only the test variant looks at its command line, so that WebKitWebDriver
  // can start it with --automation; the release program reads none.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string cmdline{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  options.automation = cmdline.find(std::string("--automation\0", 13)) != std::string::npos;
  options.mock_cameras = cmdline.find(std::string("--mock-cameras\0", 15)) != std::string::npos;
#endif
  return options;
}

}  // namespace

void run() {
  // Facilities and the command registry first; the runtime that runs the
  // commands; then the context, built on a thread with a roomy stack.
  // A program that starts after an update no longer needs its predecessor.
  platform::finish_update();
  AppCommandOptions options;
#ifdef VORN_AUTOMATION
  options.test_update_server = true;
  // The crash tests stop the history at a chosen point (see stop_points.hpp).
  if (const char* spec = std::getenv("VORN_TEST_HISTORY_STOP"); spec != nullptr) {
    const char* mark = std::getenv("VORN_TEST_HISTORY_MARK");
    auto stop = history::stop_at(spec, mark != nullptr ? mark : "");
    if (!stop) fatal("VORN_TEST_HISTORY_STOP: " + stop.error());
    options.history_checkpoint = std::move(*stop);
  }
#endif
  auto commands = make_app_commands(options);
  if (!commands) fatal("error while running the application: " + commands.error());
  Runtime runtime;

  std::optional<std::expected<AppContext, std::string>> context;
  const auto started =
      run_on_thread_with_stack(context_stack_bytes, [&context] { context = build_app_context(); });
  if (!started) fatal("unable to create thread with 8MiB stack");
  if (!context->has_value()) {
    std::cerr << "failed to create the application context: " << context->error() << std::endl;
    std::exit(101);
  }

  const auto ran =
      platform::run_shell(**context, (*commands)->registry(), runtime.executor(), shell_options());
  if (!ran) fatal("error while running the application: " + ran.error());
}

}  // namespace vorn::host
