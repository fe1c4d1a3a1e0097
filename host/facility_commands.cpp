#include "host/facility_commands.hpp"

#include "relay/json_reader.hpp"

#include <asio/awaitable.hpp>
#include <functional>
#include <string>
#include <utility>

namespace vorn::host {

namespace {

using json = nlohmann::ordered_json;
using platform::FileId;

// Reads the named members of one invocation's arguments with the reader and
// the texts of the relay commands.
class Args {
 public:
  Args(std::string_view command, const json& args) : m_command(command), m_args(args) {}

  template <typename T>
  [[nodiscard]] std::expected<T, std::string> read(std::string_view name) const {
    const auto found = m_args.is_object() ? m_args.find(name) : m_args.end();
    if (found == m_args.end()) {
      return std::unexpected(invalid(name, "command " + std::string(m_command) +
                                               " missing required key " + std::string(name)));
    }
    T value{};
    relay::json::Reader reader;
    if (!relay::json::read_value(*found, value, reader)) {
      return std::unexpected(invalid(name, reader.failure().description));
    }
    return value;
  }

 private:
  [[nodiscard]] std::string invalid(std::string_view name, const std::string& description) const {
    return "invalid args `" + std::string(name) + "` for command `" + std::string(m_command) +
           "`: " + description;
  }

  std::string_view m_command;
  const json& m_args;
};

using Handler = std::function<CommandResult(const Args&)>;

// Parameters live in the coroutine frame, so the task does not depend on the
// lifetime of the lambda that started it.
asio::awaitable<CommandResult> run_now(Handler handler, std::string name, json args) {
  co_return handler(Args(name, args));
}

void add(CommandRegistry& registry, std::string name, Handler handler) {
  registry.add(name, [name, handler = std::move(handler)](json args) {
    return run_now(handler, name, std::move(args));
  });
}

template <typename T>
CommandResult to_result(std::expected<T, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if constexpr (std::is_void_v<T>) {
    return json(nullptr);
  } else {
    return json(std::move(*outcome));
  }
}

// Runs `body` with the decoded argument `name`, or fails with its decoding error.
template <typename T, typename Body>
CommandResult with(const Args& args, std::string_view name, Body body) {
  auto value = args.read<T>(name);
  if (!value) return std::unexpected(value.error());
  return body(*value);
}

template <typename Body>
CommandResult with_store(const Args& args, Body body) {
  return with<FileId>(args, "rid", body);
}

template <typename Body>
CommandResult with_text(const Args& args, std::string_view name, Body body) {
  return with<std::string>(args, name, body);
}

void register_store(CommandRegistry& registry, platform::KeyValueFiles& stores) {
  add(registry, "store:load", [&stores](const Args& args) {
    return with_text(args, "path",
                     [&](const std::string& name) { return to_result(stores.load(name)); });
  });
  add(registry, "store:get_store", [&stores](const Args& args) {
    return with_text(args, "path", [&](const std::string& name) -> CommandResult {
      if (auto valid = platform::check_store_name(name); !valid)
        return std::unexpected(valid.error());
      const auto id = stores.find(name);
      return id ? json(*id) : json(nullptr);
    });
  });
  // Runs `body(id, key)` for the store and key the arguments name.
  const auto with_key = [](const Args& args, auto body) {
    return with_store(args, [&](FileId id) {
      return with_text(args, "key", [&](const std::string& key) { return body(id, key); });
    });
  };
  add(registry, "store:get", [&stores, with_key](const Args& args) {
    return with_key(args, [&](FileId id, const std::string& key) -> CommandResult {
      auto value = stores.get(id, key);
      if (!value) return std::unexpected(value.error());
      return *value ? json::array({**value, true}) : json::array({nullptr, false});
    });
  });
  add(registry, "store:set", [&stores, with_key](const Args& args) {
    return with_key(args, [&](FileId id, const std::string& key) {
      return with<json>(args, "value", [&](json& value) {
        return to_result(stores.set(id, key, std::move(value)));
      });
    });
  });
  add(registry, "store:has", [&stores, with_key](const Args& args) {
    return with_key(args, [&](FileId id, const std::string& key) -> CommandResult {
      auto value = stores.get(id, key);
      if (!value) return std::unexpected(value.error());
      return json(value->has_value());
    });
  });
  add(registry, "store:delete", [&stores, with_key](const Args& args) {
    return with_key(
        args, [&](FileId id, const std::string& key) { return to_result(stores.remove(id, key)); });
  });
  // Stores are opened without default entries, so a reset is a clear.
  for (const auto* name : {"store:clear", "store:reset"}) {
    add(registry, name, [&stores](const Args& args) {
      return with_store(args, [&](FileId id) { return to_result(stores.clear(id)); });
    });
  }
  add(registry, "store:reload", [&stores](const Args& args) {
    return with_store(args, [&](FileId id) { return to_result(stores.reload(id)); });
  });
  add(registry, "store:save", [&stores](const Args& args) {
    return with_store(args, [&](FileId id) { return to_result(stores.save(id)); });
  });

  using View = json (*)(const json& entries);
  const std::pair<const char*, View> views[] = {
      {"store:keys",
       [](const json& entries) {
         json out = json::array();
         for (const auto& [key, value] : entries.items()) out.push_back(key);
         return out;
       }},
      {"store:values",
       [](const json& entries) {
         json out = json::array();
         for (const auto& [key, value] : entries.items()) out.push_back(value);
         return out;
       }},
      {"store:entries",
       [](const json& entries) {
         json out = json::array();
         for (const auto& [key, value] : entries.items()) out.push_back(json::array({key, value}));
         return out;
       }},
      {"store:length", [](const json& entries) { return json(entries.size()); }},
  };
  for (const auto& [name, view] : views) {
    add(registry, name, [&stores, view](const Args& args) {
      return with_store(args, [&](FileId id) -> CommandResult {
        auto entries = stores.entries(id);
        if (!entries) return std::unexpected(entries.error());
        return view(*entries);
      });
    });
  }
}

void register_keychain(CommandRegistry& registry, platform::CredentialStore& credentials) {
  // Runs `body(key)` for a non-empty "key" argument.
  const auto with_key = [](const Args& args, auto body) {
    return with_text(args, "key", [&](const std::string& key) -> CommandResult {
      if (key.empty()) return std::unexpected(std::string("A keychain key must not be empty"));
      return body(key);
    });
  };
  add(registry, "keychain:get", [&credentials, with_key](const Args& args) {
    return with_key(args, [&](const std::string& key) -> CommandResult {
      auto secret = credentials.get(key);
      if (!secret) return std::unexpected(secret.error());
      return *secret ? json(std::move(**secret)) : json(nullptr);
    });
  });
  add(registry, "keychain:set", [&credentials, with_key](const Args& args) {
    return with_key(args, [&](const std::string& key) {
      return with_text(args, "value", [&](const std::string& value) {
        return to_result(credentials.set(key, value));
      });
    });
  });
  add(registry, "keychain:delete", [&credentials, with_key](const Args& args) {
    return with_key(args,
                    [&](const std::string& key) { return to_result(credentials.remove(key)); });
  });
}

void register_opener(CommandRegistry& registry, platform::Opener& opener) {
  add(registry, "opener:open_url", [&opener](const Args& args) {
    return with_text(args, "url",
                     [&](const std::string& url) { return to_result(opener.open_url(url)); });
  });
  add(registry, "opener:reveal_item_in_dir", [&opener](const Args& args) {
    return with_text(args, "path", [&](const std::string& path) {
      return to_result(opener.reveal_item_in_dir(path));
    });
  });
}

// The page hands back the descriptor of a check; the updater installs only
// the offer it found itself, named by its version.
template <typename Body>
CommandResult with_update_version(const Args& args, Body body) {
  return with<json>(args, "update", [&](const json& update) -> CommandResult {
    const auto version = update.is_object() ? update.find("version") : update.end();
    if (version == update.end() || !version->is_string()) {
      return std::unexpected(
          std::string("invalid args `update` for command `updater`: missing version"));
    }
    return body(version->get<std::string>());
  });
}

void register_updater(CommandRegistry& registry, platform::Updater& updater,
                      std::string current_version) {
  add(registry, "updater:check", [&updater, current_version](const Args&) -> CommandResult {
    auto offer = updater.check();
    if (!offer) return std::unexpected(offer.error());
    if (!*offer) return json(nullptr);
    const auto& o = **offer;
    json descriptor = {{"version", o.version}, {"currentVersion", current_version}};
    descriptor["date"] = o.pub_date.empty() ? json(nullptr) : json(o.pub_date);
    descriptor["body"] = o.notes.empty() ? json(nullptr) : json(o.notes);
    return descriptor;
  });
  using Step = std::expected<void, std::string> (platform::Updater::*)(std::string_view);
  const std::pair<const char*, Step> steps[] = {
      {"updater:download", &platform::Updater::download},
      {"updater:install", &platform::Updater::install},
      {"updater:download_and_install", &platform::Updater::download_and_install},
  };
  for (const auto& [name, step] : steps) {
    add(registry, name, [&updater, step](const Args& args) {
      return with_update_version(
          args, [&](const std::string& version) { return to_result((updater.*step)(version)); });
    });
  }
}

}  // namespace

void register_facility_commands(CommandRegistry& registry, platform::Facilities& facilities) {
  register_opener(registry, *facilities.opener);
  if (facilities.process) {
    add(registry, "process:restart",
        [&process = *facilities.process](const Args&) { return to_result(process.restart()); });
  }
  register_store(registry, *facilities.key_value_files);
  register_updater(registry, *facilities.updater, facilities.updater_version);
  register_keychain(registry, *facilities.credentials);
}

}  // namespace vorn::host
