/*
 * Builds tables of named facility commands over the opener, process, key-value store files,
 * updater and credential store, then registers each entry through add_immediate. Every handler
 * reads its arguments from the JSON object before calling into a facility, so a missing or
 * mistyped argument never reaches the facility. Each handler then turns the facility's expected
 * result into a CommandResult. Store commands name a loaded file by the numeric id that store:load
 * returns. Keychain commands refuse the host's own item names, and updater steps act on a version
 * read back from the descriptor that updater:check produced.
 */
#include "host/facility_commands.hpp"

#include "common/arguments.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::host {

namespace {

using json = nlohmann::ordered_json;
using platform::FileId;

// One facility command: its name and what it does with its arguments, which
// it reads up front.
struct FacilityCommand {
  // Every name put in a table here is a string literal, so the string_view captured by the
  // registered lambda stays valid.
  std::string_view name;
  std::function<CommandResult(const Arguments& args)> run;
};
using CommandTable = std::vector<FacilityCommand>;

void add_table(CommandRegistry& registry, CommandTable table) {
  for (auto& [name, run] : table) {
    // The run function is moved out of the table, which is taken by value. The command name is
    // handed to Arguments so that its errors name the command.
    add_immediate(registry, std::string(name), [name, run = std::move(run)](const json& args) {
      return run(Arguments(name, args));
    });
  }
}

// The file and key that the per-key store commands name.
struct StoreKey {
  FileId id;
  std::string key;
};

// What the page keeps in a store is settings and small lists; a store file is
// read whole at every start, so one value may not grow it without end.
constexpr std::size_t max_store_key = 256;
constexpr std::size_t max_store_value = 1024 * 1024;

std::expected<StoreKey, std::string> read_store_key(const Arguments& args) {
  auto id = args.read<FileId>("rid");
  if (!id) return std::unexpected(std::move(id.error()));
  auto key = args.read<std::string>("key");
  if (!key) return std::unexpected(std::move(key.error()));
  if (key->size() > max_store_key)
    return std::unexpected(
        args.invalid("key", "expected at most " + std::to_string(max_store_key) + " bytes"));
  return StoreKey{*id, std::move(*key)};
}

std::expected<json, std::string> read_store_value(const Arguments& args) {
  auto value = args.read<json>("value");
  if (!value) return std::unexpected(std::move(value.error()));
  // Measures the value as compact JSON with no indent and non-ASCII bytes kept as they are;
  // error_handler_t::replace keeps an invalid UTF-8 string from throwing during dump. Example: a
  // string of 1048576 'x' dumps to 1048578 bytes with its quotes and is refused.
  if (value->dump(-1, ' ', false, json::error_handler_t::replace).size() > max_store_value)
    return std::unexpected(args.invalid(
        "value", "expected at most " + std::to_string(max_store_value) + " bytes of JSON"));
  return value;
}

// The three views walk the entries in their stored order, which for an ordered_json object is the
// order in which keys were inserted.
json keys_of(const json& entries) {
  json out = json::array();
  for (const auto& [key, value] : entries.items()) out.push_back(key);
  return out;
}

json values_of(const json& entries) {
  json out = json::array();
  for (const auto& [key, value] : entries.items()) out.push_back(value);
  return out;
}

json pairs_of(const json& entries) {
  json out = json::array();
  for (const auto& [key, value] : entries.items()) out.push_back(json::array({key, value}));
  return out;
}

CommandTable store_commands(platform::KeyValueFiles& files) {
  CommandTable table{
      {"store:load",
       [&files](const Arguments& args) -> CommandResult {
         auto name = args.read<std::string>("path");
         if (!name) return std::unexpected(std::move(name.error()));
         // Unlike store:get_store, this handler passes the name to files.load without calling
         // check_store_name first.
         return to_result(files.load(*name));
       }},
      {"store:get_store",
       [&files](const Arguments& args) -> CommandResult {
         auto name = args.read<std::string>("path");
         if (!name) return std::unexpected(std::move(name.error()));
         // The name is checked before find, so a path with folders is refused with an error rather
         // than answered with a plain null.
         if (auto valid = platform::check_store_name(*name); !valid)
           return std::unexpected(std::move(valid.error()));
         const auto id = files.find(*name);
         return id ? json(*id) : json(nullptr);
       }},
      {"store:get",
       [&files](const Arguments& args) -> CommandResult {
         auto at = read_store_key(args);
         if (!at) return std::unexpected(std::move(at.error()));
         auto value = files.get(at->id, at->key);
         if (!value) return std::unexpected(std::move(value.error()));
         // The boolean tells a stored null apart from a missing key: [null,true] against
         // [null,false].
         return *value ? json::array({**value, true}) : json::array({nullptr, false});
       }},
      {"store:set",
       [&files](const Arguments& args) -> CommandResult {
         auto at = read_store_key(args);
         if (!at) return std::unexpected(std::move(at.error()));
         auto value = read_store_value(args);
         if (!value) return std::unexpected(std::move(value.error()));
         return to_result(files.set(at->id, at->key, std::move(*value)));
       }},
      {"store:has",
       [&files](const Arguments& args) -> CommandResult {
         auto at = read_store_key(args);
         if (!at) return std::unexpected(std::move(at.error()));
         auto value = files.get(at->id, at->key);
         if (!value) return std::unexpected(std::move(value.error()));
         // Presence comes from get, so a key holding null still counts as present.
         return json(value->has_value());
       }},
      {"store:delete",
       [&files](const Arguments& args) -> CommandResult {
         auto at = read_store_key(args);
         if (!at) return std::unexpected(std::move(at.error()));
         // remove's result is passed on as it is; the tests see true for a deleted key and false
         // when the key was already gone.
         return to_result(files.remove(at->id, at->key));
       }},
  };

  // Commands on a whole file, named by its id.
  using Whole = std::function<CommandResult(platform::KeyValueFiles&, FileId)>;
  // Wraps a function that turns a file's entries into JSON as a Whole command; a failure to read
  // the entries is passed on as the error.
  const auto entries_as = [](json (*view)(const json&)) -> Whole {
    return [view](platform::KeyValueFiles& f, FileId id) -> CommandResult {
      auto entries = f.entries(id);
      if (!entries) return std::unexpected(std::move(entries.error()));
      return view(*entries);
    };
  };
  const std::pair<std::string_view, Whole> whole[] = {
      // Stores are opened without default entries, so a reset is a clear.
      {"store:clear", [](auto& f, FileId id) { return to_result(f.clear(id)); }},
      {"store:reset", [](auto& f, FileId id) { return to_result(f.clear(id)); }},
      {"store:reload", [](auto& f, FileId id) { return to_result(f.reload(id)); }},
      {"store:save", [](auto& f, FileId id) { return to_result(f.save(id)); }},
      {"store:keys", entries_as(keys_of)},
      {"store:values", entries_as(values_of)},
      {"store:entries", entries_as(pairs_of)},
      {"store:length", entries_as([](const json& entries) { return json(entries.size()); })},
  };
  // Each whole-file command reads only rid before running, so any other arguments are ignored.
  for (const auto& [name, run] : whole) {
    table.push_back({name, [&files, run](const Arguments& args) -> CommandResult {
                       auto id = args.read<FileId>("rid");
                       if (!id) return std::unexpected(std::move(id.error()));
                       return run(files, *id);
                     }});
  }
  return table;
}

// A keychain key: present, not empty, and not one of the host's own items,
// which no caller may read, replace or delete.
std::expected<std::string, std::string> read_keychain_key(
    const Arguments& args, const std::vector<std::string>& host_items) {
  auto key = args.read<std::string>("key");
  if (!key) return std::unexpected(std::move(key.error()));
  if (key->empty()) return std::unexpected(std::string("A keychain key must not be empty"));
  // An exact match against host_items refuses the key for get, set and delete alike, since all
  // three read it through this function.
  if (std::ranges::find(host_items, *key) != host_items.end())
    return std::unexpected("The keychain item " + *key +
                           " belongs to Vorn itself and cannot be used from here");
  return key;
}

CommandTable keychain_commands(platform::CredentialStore& credentials,
                               std::vector<std::string> host_items) {
  // host_items is moved into read_key, and each command lambda captures its own copy of read_key.
  const auto read_key = [host_items = std::move(host_items)](const Arguments& args) {
    return read_keychain_key(args, host_items);
  };
  return {
      {"keychain:get",
       [&credentials, read_key](const Arguments& args) -> CommandResult {
         auto key = read_key(args);
         if (!key) return std::unexpected(std::move(key.error()));
         auto secret = credentials.get(*key);
         if (!secret) return std::unexpected(std::move(secret.error()));
         // An absent item answers null; a present one answers its secret string.
         return *secret ? json(std::move(**secret)) : json(nullptr);
       }},
      {"keychain:set",
       [&credentials, read_key](const Arguments& args) -> CommandResult {
         auto key = read_key(args);
         if (!key) return std::unexpected(std::move(key.error()));
         auto value = args.read<std::string>("value");
         if (!value) return std::unexpected(std::move(value.error()));
         return to_result(credentials.set(*key, *value));
       }},
      {"keychain:delete",
       [&credentials, read_key](const Arguments& args) -> CommandResult {
         auto key = read_key(args);
         if (!key) return std::unexpected(std::move(key.error()));
         return to_result(credentials.remove(*key));
       }},
  };
}

CommandTable opener_commands(platform::Opener& opener) {
  return {
      {"opener:open_url",
       [&opener](const Arguments& args) -> CommandResult {
         auto url = args.read<std::string>("url");
         if (!url) return std::unexpected(std::move(url.error()));
         // URL and path are passed through unchecked here; any refusal comes from the opener.
         return to_result(opener.open_url(*url));
       }},
      {"opener:reveal_item_in_dir",
       [&opener](const Arguments& args) -> CommandResult {
         auto path = args.read<std::string>("path");
         if (!path) return std::unexpected(std::move(path.error()));
         return to_result(opener.reveal_item_in_dir(*path));
       }},
  };
}

// The page hands back the descriptor of a check; the updater installs only
// the offer it found itself, named by its version.
std::expected<std::string, std::string> read_update_version(const Arguments& args) {
  auto update = args.read<json>("update");
  if (!update) return std::unexpected(std::move(update.error()));
  // A non-object update, a missing version and a non-string version all give the same error. Other
  // fields of the descriptor are ignored.
  const auto version = update->is_object() ? update->find("version") : update->end();
  if (version == update->end() || !version->is_string()) {
    return std::unexpected(invalid_argument("updater", "update", "missing version"));
  }
  return version->get<std::string>();
}

CommandTable updater_commands(update::Updater& updater, std::string current_version) {
  CommandTable table{
      {"updater:check", [&updater, current_version](const Arguments&) -> CommandResult {
         auto offer = updater.check();
         if (!offer) return std::unexpected(std::move(offer.error()));
         // No offer answers null rather than an error.
         if (!*offer) return json(nullptr);
         const auto& o = **offer;
         json descriptor = {{"version", o.version}, {"currentVersion", current_version}};
         // An empty date or empty notes become null rather than empty strings.
         descriptor["date"] = o.pub_date.empty() ? json(nullptr) : json(o.pub_date);
         descriptor["body"] = o.notes.empty() ? json(nullptr) : json(o.notes);
         return descriptor;
       }}};
  using Step = std::expected<void, std::string> (update::Updater::*)(std::string_view);
  const std::pair<std::string_view, Step> steps[] = {
      {"updater:download", &update::Updater::download},
      {"updater:install", &update::Updater::install},
      {"updater:download_and_install", &update::Updater::download_and_install},
  };
  for (const auto& [name, step] : steps) {
    table.push_back({name, [&updater, step](const Arguments& args) -> CommandResult {
                       auto version = read_update_version(args);
                       if (!version) return std::unexpected(std::move(version.error()));
                       return to_result((updater.*step)(*version));
                     }});
  }
  return table;
}

}  // namespace

void register_facility_commands(CommandRegistry& registry, Facilities& facilities) {
  // opener, key_value_files, updater and credentials are dereferenced unconditionally, so they
  // must be set. Only process may be null, and then process:restart is not registered.
  add_table(registry, opener_commands(*facilities.opener));
  if (facilities.process) {
    add_table(registry, {{"process:restart", [&process = *facilities.process](const Arguments&) {
                            return to_result(process.restart());
                          }}});
  }
  add_table(registry, store_commands(*facilities.key_value_files));
  add_table(registry, updater_commands(*facilities.updater, facilities.updater_version));
  add_table(registry, keychain_commands(*facilities.credentials, facilities.host_secrets));
}

}  // namespace vorn::host
