#include "app_commands.hpp"

#include "app_context.hpp"
#include "facility_commands.hpp"
#include "history/commands.hpp"
#include "history/history.hpp"
#include "platform/data_dir.hpp"
#include "platform/facilities.hpp"
#include "relay/commands.hpp"

namespace vorn::host {

namespace {

// A second profile on the same desktop (another data home) files its key
// record under a service of its own, so two users never share an identity.
std::string credential_service(const std::filesystem::path& data_dir) {
  std::string service(platform::default_credential_service);
  if (!platform::is_default_data_home()) service += " " + data_dir.string();
  return service;
}

class AssembledCommands final : public AppCommands {
 public:
  AssembledCommands() {
    // Registration order: opener, process, store, then the credential store
    // (the updater joins between store and credentials when it exists).
    m_facilities.opener = platform::make_opener();
    m_facilities.process = platform::make_process();
    const auto data_dir = platform::app_data_dir(app_identifier);
    m_facilities.store = platform::make_store(data_dir);
    m_facilities.credentials = platform::make_credential_store(credential_service(data_dir));
    register_facility_commands(m_registry, m_facilities);
    m_history = std::make_unique<history::History>(data_dir / history::history_file_name,
                                                   *m_facilities.credentials);
    history::register_history_commands(m_registry, *m_history);
    for (const auto& entry : relay::commands()) {
      CommandTask task = [run = entry.run](nlohmann::ordered_json args) {
        return run(std::move(args), {});
      };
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

std::expected<std::unique_ptr<AppCommands>, std::string> make_app_commands() {
  return std::make_unique<AssembledCommands>();
}

}  // namespace vorn::host
