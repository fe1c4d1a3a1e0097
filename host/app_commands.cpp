/*
 * Builds the host's command registry. It creates the platform facilities and the history,
 * relay-origin, backup and delivery objects under the profile's data directory, then registers
 * commands that hold references into them. For a window caller, relay commands are first checked
 * against the configured origins. Polled envelopes pass through the history, and setting origins
 * also tells delivery of the change.
 */
#include "host/app_commands.hpp"

#include "common/arguments.hpp"

#include "host/backup/automatic.hpp"
#include "host/backup/commands.hpp"
#include "host/build_settings.hpp"
#include "host/delivery/delivery.hpp"
#include "host/desktop_commands.hpp"
#include "host/facility_commands.hpp"
#include "host/history/commands.hpp"
#include "host/history/history.hpp"
#include "host/legacy_secrets.hpp"
#include "host/platform/data_dir.hpp"
#include "host/facilities.hpp"
#include "relay_client/commands.hpp"
#include "host/relay_origins.hpp"

namespace vorn::host {

namespace {

using json = nlohmann::ordered_json;

// Gathers the updater fields the context keeps in two places: endpoints, key and CA file from its
// updater block, and the current version from its identity.
update::UpdaterSettings updater_settings(const AppContext& context) {
  update::UpdaterSettings settings;
  settings.endpoints = context.updater.endpoints;
  settings.pubkey = context.updater.pubkey;
  settings.ca_file = context.updater.ca_file;
  settings.current_version = context.identity.version;
  return settings;
}

// A second profile on the same desktop (another data home) files its key
// record under a service of its own, so two users never share an identity.
std::string credential_service(const std::filesystem::path& data_dir) {
  // On the default data home the name is the bare default; otherwise the data directory's path is
  // appended after one space.
  std::string service(platform::default_credential_service);
  if (!platform::is_default_data_home()) service += " " + data_dir.string();
  return service;
}

std::vector<std::string> built_in_origins() {
  return {build::default_origins.begin(), build::default_origins.end()};
}

using RelayRun = decltype(relay_client::CommandEntry::run);

// Parameters live in the coroutine frame, so the task does not depend on the
// lambda that started it. The check comes before any connection is made.
asio::awaitable<CommandResult> run_to_configured(RelayRun run, const RelayOrigins& origins,
                                                 json args) {
  // When check fails, its error is returned unchanged and run is never awaited.
  if (auto allowed = origins.check(args); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  co_return co_await run(std::move(args), {});
}

asio::awaitable<CommandResult> set_origins(RelayOrigins& origins, delivery::Delivery& receiving,
                                           json args) {
  const auto invalid = [](const std::string& why) {
    return std::unexpected(invalid_argument("relays:set_origins", "origins", why));
  };
  const auto found = args.find("origins");
  if (found == args.end())
    co_return invalid("command relays:set_origins missing required key origins");
  std::vector<std::string> list;
  vorn::json::Reader reader;
  if (!vorn::json::read_value(*found, list, reader))
    co_return invalid("expected an array of strings");
  // Delivery hears of the change only after origins.set succeeds; a failed write returns its error
  // and leaves receiving untouched.
  auto written = origins.set(std::move(list));
  if (!written) co_return std::unexpected(std::move(written.error()));
  receiving.origins_changed();
  co_return json(nullptr);
}

}  // namespace

AppCommands::AppCommands(const AppContext& context, AppCommandOptions options) {
  const auto caller = options.caller;
  const auto data_dir = platform::app_data_dir(context.identity.identifier);
  m_facilities.opener = platform::make_opener(data_dir);
  // Only a window caller gets a process facility, built from its own argv so that a restart can
  // run it again.
  if (caller == Caller::window)
    m_facilities.process = platform::make_process(std::move(options.arguments));
  m_facilities.key_value_files = platform::make_key_value_files(data_dir);
  m_facilities.updater = update::make_updater(updater_settings(context));
  m_facilities.updater_version = context.identity.version;
  m_facilities.credentials =
      with_legacy_records_moved(platform::make_credential_store(credential_service(data_dir)),
                                data_dir / legacy_secrets_file);
  m_facilities.host_secrets = {std::string(history::history_key_name)};
  register_facility_commands(m_registry, m_facilities);
  if (options.desktop != nullptr) register_desktop_commands(m_registry, *options.desktop);
  // The history is built after the credential store, because it keeps a reference to it.
  m_history = std::make_unique<history::History>(data_dir / history::history_file_name,
                                                 *m_facilities.credentials);
  if (options.history_checkpoint) m_history->set_checkpoint(std::move(options.history_checkpoint));
  history::register_history_commands(m_registry, *m_history);
  m_chooser = std::move(options.chooser);
  // A chooser passed in options wins. Otherwise only a window caller gets the platform's dialogs,
  // and a command-line caller keeps none and marks backup paths as coming from the caller.
  if (!m_chooser && caller == Caller::window) m_chooser = platform::make_file_chooser();
  m_backup = std::make_unique<backup::BackupCommands>(
      m_registry, *m_history, *m_facilities.credentials,
      backup::BackupCommandOptions{.chooser = m_chooser.get(),
                                   .paths_from_caller = caller == Caller::command_line,
                                   .automatic_settings = data_dir / backup::automatic_file_name});
  m_origins = std::make_unique<RelayOrigins>(data_dir / relay_origins_file, built_in_origins());
  for (const auto& entry : relay_client::commands()) {
    // The default task runs the relay command directly. A window caller replaces it with one that
    // checks the origin first, and poll_envelopes is then wrapped by keep_polled on top of either.
    CommandTask task = [run = entry.run](json args) { return run(std::move(args), {}); };
    if (caller == Caller::window) {
      task = [run = entry.run, &origins = *m_origins](json args) {
        return run_to_configured(run, origins, std::move(args));
      };
    }
    // What a relay hands over is on disk before the page sees it.
    if (entry.name == "poll_envelopes") task = history::keep_polled(*m_history, std::move(task));
    m_registry.add(std::string(entry.name), std::move(task));
  }
  // Delivery is created after the history, origins and credentials it takes by reference, and
  // before relays:set_origins, whose handler notifies it.
  m_delivery = std::make_unique<delivery::Delivery>(
      *m_history, *m_origins, *m_facilities.credentials, data_dir / delivery::device_file_name);
  m_registry.add("relays:set_origins",
                 [&origins = *m_origins, &receiving = *m_delivery](json args) {
                   return set_origins(origins, receiving, std::move(args));
                 });
  m_registry.add("delivery:next",
                 [&delivery = *m_delivery](json args) { return delivery.next(std::move(args)); });
  // Unlike the other handlers here, delivery:device goes through add_immediate and takes its
  // arguments by const reference.
  add_immediate(m_registry, "delivery:device",
                [&delivery = *m_delivery](const json&) { return delivery.device(); });
}

// The destructor is defaulted here, where History, RelayOrigins, Delivery and BackupCommands are
// complete, as unique_ptr's deleter requires.
AppCommands::~AppCommands() = default;

}  // namespace vorn::host
