#include "facility_commands.hpp"

#include <asio/awaitable.hpp>
#include <cstdint>
#include <limits>
#include <utility>

namespace vorn::host {

namespace {

using nlohmann::json;
using platform::StoreId;

std::string json_kind(const json& value) {
  switch (value.type()) {
  case json::value_t::null: return "null";
  case json::value_t::boolean: return "boolean";
  case json::value_t::string: return "string";
  case json::value_t::array: return "array";
  case json::value_t::object: return "object";
  case json::value_t::number_float: return "floating-point number";
  case json::value_t::number_integer:
  case json::value_t::number_unsigned: return "integer " + value.dump();
  default: return "value";
  }
}

// Reads the named members of one invocation's arguments, with the texts that
// the relay commands use for the same mistakes.
class Args {
public:
  Args(std::string_view command, const json& args) : m_command(command), m_args(args) {}

  [[nodiscard]] std::expected<json, std::string> any(std::string_view name) const {
    if (!m_args.is_object()) {
      return std::unexpected("invalid args for command `" + std::string(m_command) +
                             "`: the arguments must be a JSON object, not " + json_kind(m_args));
    }
    const auto found = m_args.find(name);
    if (found == m_args.end()) {
      return std::unexpected(invalid(name, "command " + std::string(m_command) +
                                               " missing required key " + std::string(name)));
    }
    return *found;
  }

  [[nodiscard]] std::expected<std::string, std::string> text(std::string_view name) const {
    auto value = any(name);
    if (!value) return std::unexpected(value.error());
    if (!value->is_string()) {
      return std::unexpected(invalid(name, "invalid type: " + json_kind(*value) + ", expected a string"));
    }
    return value->get<std::string>();
  }

  [[nodiscard]] std::expected<StoreId, std::string> store_id(std::string_view name) const {
    auto value = any(name);
    if (!value) return std::unexpected(value.error());
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() <= std::numeric_limits<StoreId>::max()) {
      return static_cast<StoreId>(value->get<std::uint64_t>());
    }
    const auto what = value->is_number_integer() ? "invalid value: " : "invalid type: ";
    return std::unexpected(invalid(name, what + json_kind(*value) + ", expected u32"));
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

// Runs `body(id)` for the store named by the "rid" argument.
template <typename Body>
CommandResult with_store(const Args& args, Body body) {
  auto id = args.store_id("rid");
  if (!id) return std::unexpected(id.error());
  return body(*id);
}

void register_store(CommandRegistry& registry, platform::Stores& stores) {
  add(registry, "store:load", [&stores](const Args& args) -> CommandResult {
    auto name = args.text("path");
    if (!name) return std::unexpected(name.error());
    return to_result(stores.load(*name));
  });
  add(registry, "store:get_store", [&stores](const Args& args) -> CommandResult {
    auto name = args.text("path");
    if (!name) return std::unexpected(name.error());
    if (auto valid = platform::check_store_name(*name); !valid) return std::unexpected(valid.error());
    const auto id = stores.find(*name);
    return id ? json(*id) : json(nullptr);
  });
  add(registry, "store:get", [&stores](const Args& args) {
    return with_store(args, [&](StoreId id) -> CommandResult {
      auto key = args.text("key");
      if (!key) return std::unexpected(key.error());
      auto value = stores.get(id, *key);
      if (!value) return std::unexpected(value.error());
      return *value ? json::array({**value, true}) : json::array({nullptr, false});
    });
  });
  add(registry, "store:set", [&stores](const Args& args) {
    return with_store(args, [&](StoreId id) -> CommandResult {
      auto key = args.text("key");
      if (!key) return std::unexpected(key.error());
      auto value = args.any("value");
      if (!value) return std::unexpected(value.error());
      return to_result(stores.set(id, *key, std::move(*value)));
    });
  });
  add(registry, "store:has", [&stores](const Args& args) {
    return with_store(args, [&](StoreId id) -> CommandResult {
      auto key = args.text("key");
      if (!key) return std::unexpected(key.error());
      auto value = stores.get(id, *key);
      if (!value) return std::unexpected(value.error());
      return json(value->has_value());
    });
  });
  add(registry, "store:delete", [&stores](const Args& args) {
    return with_store(args, [&](StoreId id) -> CommandResult {
      auto key = args.text("key");
      if (!key) return std::unexpected(key.error());
      return to_result(stores.remove(id, *key));
    });
  });
  // Stores are opened without default entries, so a reset is a clear.
  for (const auto* name : {"store:clear", "store:reset"}) {
    add(registry, name, [&stores](const Args& args) {
      return with_store(args, [&](StoreId id) { return to_result(stores.clear(id)); });
    });
  }
  add(registry, "store:reload", [&stores](const Args& args) {
    return with_store(args, [&](StoreId id) { return to_result(stores.reload(id)); });
  });
  add(registry, "store:save", [&stores](const Args& args) {
    return with_store(args, [&](StoreId id) { return to_result(stores.save(id)); });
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
      return with_store(args, [&](StoreId id) -> CommandResult {
        auto entries = stores.entries(id);
        if (!entries) return std::unexpected(entries.error());
        return view(*entries);
      });
    });
  }
}

void register_keychain(CommandRegistry& registry, platform::CredentialStore& credentials) {
  const auto key_of = [](const Args& args) -> std::expected<std::string, std::string> {
    auto key = args.text("key");
    if (key && key->empty()) return std::unexpected(std::string("A keychain key must not be empty"));
    return key;
  };
  add(registry, "keychain:get", [&credentials, key_of](const Args& args) -> CommandResult {
    auto key = key_of(args);
    if (!key) return std::unexpected(key.error());
    auto secret = credentials.get(*key);
    if (!secret) return std::unexpected(secret.error());
    return *secret ? json(std::move(**secret)) : json(nullptr);
  });
  add(registry, "keychain:set", [&credentials, key_of](const Args& args) -> CommandResult {
    auto key = key_of(args);
    if (!key) return std::unexpected(key.error());
    auto value = args.text("value");
    if (!value) return std::unexpected(value.error());
    return to_result(credentials.set(*key, *value));
  });
  add(registry, "keychain:delete", [&credentials, key_of](const Args& args) -> CommandResult {
    auto key = key_of(args);
    if (!key) return std::unexpected(key.error());
    return to_result(credentials.remove(*key));
  });
}

void register_opener(CommandRegistry& registry, platform::Opener& opener) {
  add(registry, "opener:open_url", [&opener](const Args& args) -> CommandResult {
    auto url = args.text("url");
    if (!url) return std::unexpected(url.error());
    return to_result(opener.open_url(*url));
  });
  add(registry, "opener:reveal_item_in_dir", [&opener](const Args& args) -> CommandResult {
    auto path = args.text("path");
    if (!path) return std::unexpected(path.error());
    return to_result(opener.reveal_item_in_dir(*path));
  });
}

} // namespace

void register_facility_commands(CommandRegistry& registry, platform::Facilities& facilities) {
  if (facilities.opener) register_opener(registry, *facilities.opener);
  if (facilities.process) {
    add(registry, "process:restart", [&process = *facilities.process](const Args&) {
      return to_result(process.restart());
    });
  }
  if (facilities.store) register_store(registry, *facilities.store);
  if (facilities.credentials) register_keychain(registry, *facilities.credentials);
}

} // namespace vorn::host
