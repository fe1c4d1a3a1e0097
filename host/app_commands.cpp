#include "app_commands.hpp"

#include "app_context.hpp"
#include "build_settings.hpp"
#include "facility_commands.hpp"
#include "history/commands.hpp"
#include "history/history.hpp"
#include "platform/data_dir.hpp"
#include "platform/facilities.hpp"
#include "relay/commands.hpp"

#include <cstdlib>

namespace vorn::host {

namespace {

platform::UpdaterSettings updater_settings(const AppCommandOptions& options) {
  platform::UpdaterSettings settings;
  settings.endpoints = {"https://" + std::string(build::update_host) +
                        "/channels/client/stable/update.json"};
  settings.pubkey = build::update_pubkey;
  settings.current_version = build::version;
  if (options.test_update_server) {
    const auto env = [](const char* name) {
      const char* value = std::getenv(name);
      return value == nullptr ? std::string() : std::string(value);
    };
    if (auto endpoint = env("VORN_TEST_UPDATE_ENDPOINT"); !endpoint.empty())
      settings.endpoints = {endpoint};
    if (auto ca = env("VORN_TEST_UPDATE_CA"); !ca.empty()) settings.ca_file = ca;
    if (auto key = env("VORN_TEST_UPDATE_PUBKEY"); !key.empty()) settings.pubkey = key;
  }
  return settings;
}

// A second profile on the same desktop (another data home) files its key
// record under a service of its own, so two users never share an identity.
std::string credential_service(const std::filesystem::path& data_dir) {
  std::string service(platform::default_credential_service);
  if (!platform::is_default_data_home()) service += " " + data_dir.string();
  return service;
}

class AssembledCommands final : public AppCommands {
 public:
  explicit AssembledCommands(const AppCommandOptions& options) {
    // Registration order: opener, process, store, updater, then the
    // credential store.
    m_facilities.opener = platform::make_opener();
    m_facilities.process = platform::make_process();
    const auto data_dir = platform::app_data_dir(app_identifier);
    m_facilities.store = platform::make_store(data_dir);
    m_facilities.updater = platform::make_updater(updater_settings(options));
    m_facilities.updater_version = build::version;
    m_facilities.credentials = platform::make_credential_store(credential_service(data_dir));
    register_facility_commands(m_registry, m_facilities);
    m_history = std::make_unique<history::History>(data_dir / history::history_file_name,
                                                   *m_facilities.credentials);
    history::register_history_commands(m_registry, *m_history);
    for (const auto& entry : relay::commands()) {
      CommandTask task = [run = entry.run](nlohmann::ordered_json args) {
        return run(std::move(args), {});
      };
      // What a relay hands over is on disk before the page sees it.
      if (entry.name == "poll_envelopes") task = history::keep_polled(*m_history, std::move(task));
      m_registry.add(std::string(entry.name), std::move(task));
    }
  }
  AssembledCommands(const AssembledCommands&) = delete;
  AssembledCommands& operator=(const AssembledCommands&) = delete;

  [[nodiscard]] const CommandRegistry& registry() const override { return m_registry; }

 private:
  platform::Facilities m_facilities;  // the registry's commands point into these
  std::unique_ptr<history::History> m_history;
  CommandRegistry m_registry;
};

}  // namespace

std::expected<std::unique_ptr<AppCommands>, std::string> make_app_commands(
    AppCommandOptions options) {
  return std::make_unique<AssembledCommands>(options);
}

}  // namespace vorn::host
