#include "host/app.hpp"

#include "host/app_commands.hpp"
#include "host/app_context.hpp"
#include "host/history/stop_points.hpp"
#include "host/platform/data_dir.hpp"
#include "host/platform/profile_folder.hpp"
#include "host/platform/file_dialogs.hpp"
#include "host/platform/shell.hpp"
#include "host/update/updater.hpp"
#include "host/runtime.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>

namespace vorn::host {

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::cerr << message << std::endl;
  std::abort();
}

#ifdef VORN_AUTOMATION
bool has_flag(const std::vector<std::string>& arguments, std::string_view flag) {
  return std::ranges::find(arguments, flag) != arguments.end();
}

// Test variant only: the updater reads its endpoint, trusted authority and
// public key from VORN_TEST_UPDATE_ENDPOINT, _CA and _PUBKEY.
void use_test_update_server(UpdaterConfig& updater) {
  const auto env = [](const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
  };
  if (auto endpoint = env("VORN_TEST_UPDATE_ENDPOINT"); !endpoint.empty())
    updater.endpoints = {endpoint};
  if (auto ca = env("VORN_TEST_UPDATE_CA"); !ca.empty()) updater.ca_file = ca;
  if (auto key = env("VORN_TEST_UPDATE_PUBKEY"); !key.empty()) updater.pubkey = key;
}

// Test variant only: VORN_TEST_FILE_CHOICE_DIR answers the file dialogs, as
// WebKitWebDriver cannot reach them: a new file goes there under its
// suggested name, the file opened is the newest backup there, and the
// folder chosen is that folder.
class FolderChooser final : public platform::FileChooser {
  using Choice = std::expected<std::optional<std::filesystem::path>, std::string>;

 public:
  explicit FolderChooser(std::filesystem::path dir) : m_dir(std::move(dir)) {}
  Choice choose_save(std::string_view, std::string_view name) override { return m_dir / name; }
  Choice choose_open(std::string_view) override {
    std::optional<std::filesystem::path> newest;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir, ec)) {
      if (entry.path().extension() != ".vornbackup") continue;
      if (!newest || std::filesystem::last_write_time(entry.path(), ec) >
                         std::filesystem::last_write_time(*newest, ec))
        newest = entry.path();
    }
    return newest;
  }
  Choice choose_folder(std::string_view) override { return m_dir; }

 private:
  std::filesystem::path m_dir;
};
#endif

platform::ShellConfig shell_config(const AppContext& context,
                                   [[maybe_unused]] const std::vector<std::string>& arguments) {
  platform::ShellConfig config;
  config.identifier = context.identity.identifier;
  config.product_name = context.identity.product_name;
  config.window = context.window;
  config.content_security_policy = context.content_security_policy;
  config.files = [&assets = context.assets](
                     std::string_view path) -> std::expected<platform::PageFile, std::string> {
    auto served = assets.serve(path);
    if (!served) return std::unexpected(std::move(served.error()));
    return platform::PageFile{std::move(served->content_type), std::move(served->body),
                              served->fell_back};
  };
  if (auto icon = context.assets.find("vorn-icon.png")) config.icon = std::move(icon->body);
#ifdef VORN_AUTOMATION
  // Only the test variant looks at its command line, so that WebKitWebDriver
  // can start it with --automation; the release program reads none.
  config.automation = has_flag(arguments, "--automation");
  config.mock_cameras = has_flag(arguments, "--mock-cameras");
  if (const char* dir = std::getenv("VORN_TEST_FILE_CHOICE_DIR"); dir != nullptr)
    config.test_save_folder = dir;
#endif
  return config;
}

}  // namespace

void run(std::vector<std::string> arguments) {
  // A program that starts after an update no longer needs its predecessor.
  update::finish_update();

  // The context first; then the runtime, and the commands from the context.
  auto built = build_app_context();
  if (!built) {
    std::cerr << "failed to create the application context: " << built.error() << std::endl;
    std::exit(101);
  }
  AppContext& context = *built;
  // One program per profile: two would each take the history for their own
  // and write over each other's records.
  const auto profile_lock =
      platform::ProfileLock::acquire(platform::app_data_dir(context.identity.identifier));
  if (!profile_lock) {
    if (profile_lock.error() == platform::ProfileLock::held_text) {
      std::cerr << "Vorn est déjà ouvert avec ce profil : utilisez la fenêtre déjà ouverte."
                << std::endl;
    } else {
      std::cerr << "Vorn ne peut pas démarrer : " << profile_lock.error() << std::endl;
    }
    std::exit(3);
  }
#ifdef VORN_AUTOMATION
  use_test_update_server(context.updater);
#endif
  const auto config = shell_config(context, arguments);
  const auto desktop = platform::make_desktop();
  AppCommandOptions options{.caller = Caller::window, .arguments = std::move(arguments)};
  options.desktop = desktop.get();
#ifdef VORN_AUTOMATION
  // The crash tests stop the history at a chosen point (see stop_points.hpp).
  if (const char* spec = std::getenv("VORN_TEST_HISTORY_STOP"); spec != nullptr) {
    const char* mark = std::getenv("VORN_TEST_HISTORY_MARK");
    // A hold long enough for a screenshot on a busy machine, when asked.
    const char* hold = std::getenv("VORN_TEST_HISTORY_HOLD");
    const int hold_seconds = hold != nullptr ? std::clamp(std::atoi(hold), 1, 60) : 5;
    auto stop = history::stop_at(spec, mark != nullptr ? mark : "", hold_seconds);
    if (!stop) fatal("VORN_TEST_HISTORY_STOP: " + stop.error());
    options.history_checkpoint = std::move(*stop);
  }
  if (const char* dir = std::getenv("VORN_TEST_FILE_CHOICE_DIR"); dir != nullptr)
    options.chooser = std::make_unique<FolderChooser>(dir);
#endif
  // The runtime outlives the commands: receiving runs on a thread of its
  // own, and a page's call still waiting there when the commands go
  // completes into the runtime's context, which must then still be there.
  // Its workers, though, stop before the commands they run go.
  Runtime runtime;
  const AppCommands commands(context, std::move(options));
  const struct StopsFirst {
    Runtime& runtime;
    ~StopsFirst() { runtime.stop(); }
  } stops_first{runtime};

  const auto ran = platform::run_shell(
      config,
      [&commands, &context, executor = runtime.executor()](
          std::string name, nlohmann::ordered_json args, CommandReply reply) {
        commands.registry().dispatch(executor, std::move(name), std::move(args), std::move(reply),
                                     &context.permissions);
      },
      desktop.get());
  if (!ran) fatal("error while running the application: " + ran.error());
}

}  // namespace vorn::host
