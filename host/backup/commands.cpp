/*
 * Exposes backup to the page as registered commands. Export, import and automatic runs go through
 * run, which lets only one of them proceed at a time and moves the work onto a single-thread pool.
 * Progress and the automatic state answer at once from the shared State, whose Progress counters
 * write_backup and read_backup update while a run is going. Each run first reads the identity's
 * key from the credential store and then takes a file from the caller, only when the options allow
 * it, or from the desktop dialog, where cancelling answers null. The automatic commands exist only
 * when a settings path is configured.
 */
#include "host/backup/commands.hpp"

#include "common/arguments.hpp"
#include "host/backup/automatic.hpp"
#include "host/backup/backup.hpp"

#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>

namespace vorn::host::backup {

namespace {

using json = nlohmann::ordered_json;

// The identity's key record, as the page files it in the credential store.
constexpr std::string_view key_record_name = "vorn_keys";

// The value of running: none means no backup is under way, and the other values name the one that
// is.
enum class Operation { none, exporting, importing, automatic };

// Gives the name that backup:progress reports; none maps to an empty string, but progress reports
// null for none before it ever calls this.
std::string_view operation_name(Operation op) {
  switch (op) {
    case Operation::exporting:
      return "export";
    case Operation::importing:
      return "import";
    case Operation::automatic:
      return "automatic";
    case Operation::none:
      break;
  }
  return "";
}

}  // namespace

// The registered lambdas keep a reference to this State, so all commands share one history, one
// progress and one running flag.
struct BackupCommands::State {
  history::History& history;
  platform::CredentialStore& credentials;
  BackupCommandOptions options;
  Progress progress;
  std::atomic<Operation> running{Operation::none};
  std::optional<AutomaticBackups> automatic;
  // Long work runs here, not on the command workers, so the other commands
  // (and the progress the page asks for) go on meanwhile.
  asio::thread_pool worker{1};

  // Waits for any work still on the worker to finish before the members it uses are destroyed.
  ~State() { worker.join(); }

  std::expected<BackupKey, std::string> key() {
    auto record = credentials.get(key_record_name);
    if (!record) return std::unexpected(record.error());
    // A record that is absent or empty both mean no identity has been created or restored yet.
    if (!*record || (*record)->empty())
      return std::unexpected(
          std::string("Aucune identité sur cet ordinateur : créez-la ou restaurez-la d'abord"));
    auto key = BackupKey::from_key_record(**record);
    // Wipes the record's secret key text as soon as it has been parsed, whether parsing succeeded
    // or not.
    sodium_memzero((*record)->data(), (*record)->size());
    return key;
  }

  // The file the caller named (when it may) or the one the person chooses;
  // nullopt when the person cancelled.
  std::expected<std::optional<std::filesystem::path>, std::string> place(std::string_view command,
                                                                         const json& args,
                                                                         bool saving) {
    auto named = Arguments(command, args).read_optional<std::string>("path");
    if (!named) return std::unexpected(named.error());
    if (*named) {
      if (!options.paths_from_caller)
        return std::unexpected(
            invalid_argument(command, "path", "the file is chosen in the desktop's dialog"));
      if ((*named)->empty()) return std::unexpected(invalid_argument(command, "path", "empty"));
      return std::optional<std::filesystem::path>(**named);
    }
    if (options.chooser == nullptr)
      return std::unexpected(invalid_argument(command, "path", "required without a window"));
    if (saving)
      return options.chooser->choose_save("Exporter une sauvegarde",
                                          file_name_for(std::chrono::system_clock::now()));
    return options.chooser->choose_open("Importer une sauvegarde");
  }

  // A missing page, or arguments that are not an object, count as null; any value other than null
  // or an object is refused. The key is read before the dialog opens, so a person with no identity
  // never sees a dialog.
  CommandResult export_now(const json& args) {
    constexpr std::string_view command = "backup:export";
    json page;
    if (args.is_object()) {
      if (const auto found = args.find("page"); found != args.end()) page = *found;
    }
    if (!page.is_null() && !page.is_object())
      return std::unexpected(invalid_argument(command, "page", "expected an object"));
    auto key_ = key();
    if (!key_) return std::unexpected(key_.error());
    auto file = place(command, args, true);
    if (!file) return std::unexpected(file.error());
    if (!*file) return json(nullptr);
    auto done = write_backup(**file, *key_, history, page, &progress);
    if (!done) return std::unexpected(done.error());
    return json{{"path", (*file)->string()},
                {"conversations", done->conversations},
                {"messages", done->messages}};
  }

  CommandResult import_now(const json& args) {
    auto key_ = key();
    if (!key_) return std::unexpected(key_.error());
    auto file = place("backup:import", args, false);
    if (!file) return std::unexpected(file.error());
    if (!*file) return json(nullptr);
    auto done = read_backup(**file, *key_, history, &progress);
    if (!done) return std::unexpected(done.error());
    return json{{"path", (*file)->string()},
                {"conversations", done->merged.conversations},
                {"messages", done->merged.messages},
                {"page", done->page}};
  }

  CommandResult automatic_state() {
    auto current = automatic->settings();
    if (!current) return std::unexpected(current.error());
    auto newest = automatic->newest();
    if (!newest) return std::unexpected(newest.error());
    return json{{"enabled", current->enabled},
                {"folder", current->folder ? json(current->folder->string()) : json(nullptr)},
                {"newest", *newest ? json(**newest) : json(nullptr)}};
  }

  CommandResult set_automatic(const json& args) {
    constexpr std::string_view command = "backup:set_automatic";
    auto enabled = Arguments(command, args).read<bool>("enabled");
    if (!enabled) return std::unexpected(enabled.error());
    auto choose = Arguments(command, args).read_optional<bool>("chooseFolder");
    if (!choose) return std::unexpected(choose.error());
    auto current = automatic->settings();
    if (!current) return std::unexpected(current.error());
    // The dialog opens when it is asked for, or when enabling while no folder is set yet.
    // Cancelling returns the current state without saving anything.
    if (**choose || (*enabled && !current->folder)) {
      if (options.chooser == nullptr)
        return std::unexpected(std::string("Aucune fenêtre pour choisir le dossier"));
      auto folder = options.chooser->choose_folder("Dossier des sauvegardes automatiques");
      if (!folder) return std::unexpected(folder.error());
      if (!*folder) return automatic_state();  // cancelled: nothing changes
      current->folder = **folder;
    }
    current->enabled = *enabled;
    if (auto ok = automatic->set(*current); !ok) return std::unexpected(ok.error());
    return automatic_state();
  }

  // Writes only when a backup is due for today; path is null when nothing was written.
  CommandResult run_automatic(const json& args) {
    json page;
    if (args.is_object()) {
      if (const auto found = args.find("page"); found != args.end()) page = *found;
    }
    if (!page.is_null() && !page.is_object())
      return std::unexpected(
          invalid_argument("backup:run_automatic", "page", "expected an object"));
    auto key_ = key();
    if (!key_) return std::unexpected(key_.error());
    auto written =
        automatic->run_if_due(*key_, history, page, std::chrono::system_clock::now(), &progress);
    if (!written) return std::unexpected(written.error());
    return json{{"path", *written ? json((*written)->string()) : json(nullptr)}};
  }

  CommandResult perform(Operation op, const json& args) {
    switch (op) {
      case Operation::exporting:
        return export_now(args);
      case Operation::importing:
        return import_now(args);
      case Operation::automatic:
        return run_automatic(args);
      case Operation::none:
        break;
    }
    return json(nullptr);
  }

  // One backup at a time, on the worker.
  asio::awaitable<CommandResult> run(Operation op, json args) {
    auto idle = Operation::none;
    // The compare-exchange only succeeds when running is none, so a second backup started
    // meanwhile is refused at once instead of queued.
    if (!running.compare_exchange_strong(idle, op))
      co_return std::unexpected(std::string("Une sauvegarde est déjà en cours"));
    // Resets running on every way out of this coroutine, including errors, so a failed run does
    // not block later ones.
    struct Done {
      std::atomic<Operation>& running;
      ~Done() { running = Operation::none; }
    } done{running};
    // Reset before the new run, so the page does not read the previous run's counts as the new
    // run's progress.
    progress.done = 0;
    progress.total = 0;
    // co_await keeps this coroutine suspended until the worker finishes, so Done resets running
    // only after the work is over.
    co_return co_await asio::co_spawn(worker.get_executor(), on_worker(op, std::move(args)),
                                      asio::use_awaitable);
  }

  // Parameters live in the coroutine frame: nothing borrowed from the caller.
  asio::awaitable<CommandResult> on_worker(Operation op, json args) { co_return perform(op, args); }

  asio::awaitable<CommandResult> choose_automatic(json args) { co_return set_automatic(args); }
};

BackupCommands::BackupCommands(CommandRegistry& registry, history::History& history,
                               platform::CredentialStore& credentials, BackupCommandOptions options)
    : m_state(std::make_unique<State>(history, credentials, options)) {
  registry.add("backup:export", [&state = *m_state](json args) {
    return state.run(Operation::exporting, std::move(args));
  });
  registry.add("backup:import", [&state = *m_state](json args) {
    return state.run(Operation::importing, std::move(args));
  });
  // Reads only atomics, so it answers even while the worker is busy.
  add_immediate(registry, "backup:progress", [&state = *m_state](const json&) -> CommandResult {
    const auto op = state.running.load();
    return json{{"running", op != Operation::none},
                {"operation", op == Operation::none ? json(nullptr) : json(operation_name(op))},
                {"done", state.progress.done.load()},
                {"total", state.progress.total.load()}};
  });
  // Without a settings path, automatic stays empty and none of the commands that use it are
  // registered.
  if (m_state->options.automatic_settings.empty()) return;
  m_state->automatic.emplace(m_state->options.automatic_settings);
  add_immediate(registry, "backup:automatic",
                [&state = *m_state](const json&) { return state.automatic_state(); });
  // The folder dialog waits for the person: on the worker, like a backup.
  registry.add("backup:set_automatic", [&state = *m_state](json args) {
    // Runs on the worker but does not go through run, so choosing a folder neither takes the
    // running flag nor is refused during a backup.
    return asio::co_spawn(state.worker.get_executor(), state.choose_automatic(std::move(args)),
                          asio::use_awaitable);
  });
  registry.add("backup:run_automatic", [&state = *m_state](json args) {
    return state.run(Operation::automatic, std::move(args));
  });
}

BackupCommands::~BackupCommands() = default;

}  // namespace vorn::host::backup
