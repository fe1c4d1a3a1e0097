/*
 * Keeps secrets in the desktop's Secret Service through libsecret, one item per key, filed under a
 * service attribute and an account attribute. Each call opens a service connection, works
 * synchronously and holds a mutex for the whole exchange, so calls from several threads on one
 * store run one after another. Locked items and a locked default keyring are reported as errors
 * instead of prompting. get and set fail when there is no default keyring, while remove only
 * searches and deletes.
 */
#include "host/platform/credential_store.hpp"

#include "host/platform/gtk/glib_ptr.hpp"

#include <libsecret/secret.h>
#include <mutex>

namespace vorn::host::platform {

namespace {

// Items carry the service and the record key, so `secret-tool lookup service
// org.vorn.messenger account vorn_keys` finds them too.
const SecretSchema vorn_schema = {"org.vorn.messenger",
                                  SECRET_SCHEMA_NONE,
                                  {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                  0,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr};

const std::string locked_text =
    "The keyring is locked: unlock it (for example with the desktop's password manager) and try "
    "again";

// Owning wrappers for GLib and libsecret results, each released with its matching unref or free
// call. ItemList also unrefs every item in the list.
struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

struct ItemListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Joins the caller's text and the GLib error message with a colon, as in "Failed to search the
// keyring: " followed by that message.
std::string failure(std::string_view what, const gtk::ErrorSlot& error) {
  return std::string(what) + ": " + error.message();
}

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::string_view service) : m_service(service) {}

  std::expected<std::optional<std::string>, std::string> get(std::string_view key) override {
    const std::lock_guard lock(m_mutex);
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    // Without a default keyring nothing can be stored either: an empty
    // answer here would pass for "no record" and invite a plain fallback.
    if (auto collection = default_collection(service->get()); !collection)
      return std::unexpected(collection.error());
    // An empty search result is a null list, which means no secret rather than an error. When
    // several items match, only the first one is read.
    auto items = find(service->get(), key);
    if (!items) return std::unexpected(items.error());
    if (!*items) return std::nullopt;
    auto* item = static_cast<SecretItem*>(items->get()->data);
    gtk::ErrorSlot error;
    // The secret must be loaded into the item before secret_item_get_secret can return it. That
    // call's new reference is released by SecretValuePtr.
    if (!secret_item_load_secret_sync(item, nullptr, error.out())) {
      return std::unexpected(failure("Failed to read the secret from the keyring", error));
    }
    const SecretValuePtr value(secret_item_get_secret(item));
    // A value that is absent or not valid text gives a null pointer, which becomes an error
    // instead of raw bytes.
    const char* text = value ? secret_value_get_text(value.get()) : nullptr;
    if (text == nullptr) {
      return std::unexpected(std::string("The keyring item for this key does not hold text"));
    }
    return std::string(text);
  }

  std::expected<void, std::string> set(std::string_view key, std::string_view value) override {
    const std::lock_guard lock(m_mutex);
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    auto collection = default_collection(service->get());
    if (!collection) return std::unexpected(collection.error());
    // Storing into a locked keyring would wait on an unlock prompt that may never come.
    if (secret_collection_get_locked(collection->get())) return std::unexpected(locked_text);
    gtk::ErrorSlot error;

    // The size is passed explicitly, so the value need not be null-terminated.
    const SecretValuePtr secret(
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    const auto attributes = attributes_for(key);
    const std::string label = "Vorn Messenger: " + std::string(key);
    // Stores into the default collection under the service and account attributes. An existing
    // item with the same attributes is updated, so each key keeps one secret.
    if (!secret_service_store_sync(service->get(), &vorn_schema, attributes.get(),
                                   SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(), nullptr,
                                   error.out())) {
      return std::unexpected(failure("Failed to store the secret in the keyring", error));
    }
    return {};
  }

  std::expected<void, std::string> remove(std::string_view key) override {
    const std::lock_guard lock(m_mutex);
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    auto items = find(service->get(), key);
    if (!items) return std::unexpected(items.error());
    // Deletes every matching item, so duplicates under one key all go. The first failure returns
    // at once, and items already deleted stay deleted. No match leaves nothing to do and succeeds.
    for (GList* entry = items->get(); entry != nullptr; entry = entry->next) {
      gtk::ErrorSlot error;
      if (!secret_item_delete_sync(static_cast<SecretItem*>(entry->data), nullptr, error.out())) {
        return std::unexpected(failure("Failed to delete the secret from the keyring", error));
      }
    }
    return {};
  }

 private:
  // Opens a session with the service on every call. A null service means none answered, and the
  // GLib error text is appended to the hint.
  std::expected<gtk::GObjectPtr<SecretService>, std::string> connect() const {
    gtk::ErrorSlot error;
    gtk::GObjectPtr<SecretService> service(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
    if (!service) {
      return std::unexpected(failure(
          "The Secret Service is not available (is a keyring such as GNOME Keyring running?)",
          error));
    }
    return service;
  }

  static std::expected<gtk::GObjectPtr<SecretCollection>, std::string> default_collection(
      SecretService* service) {
    gtk::ErrorSlot error;
    gtk::GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out()));
    // The error is checked before the pointer, because a null collection without an error means
    // the default alias names no keyring.
    if (error) return std::unexpected(failure("Failed to open the default keyring", error));
    if (!collection)
      return std::unexpected(std::string("The Secret Service has no default keyring"));
    return collection;
  }

  [[nodiscard]] Attributes attributes_for(std::string_view key) const {
    // Keys and values are copies owned by the table and freed with g_free when it is unreffed.
    // g_strndup is used because a string_view need not end in a null byte.
    Attributes attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(attributes.get(), g_strdup("service"),
                        g_strndup(m_service.data(), m_service.size()));
    g_hash_table_insert(attributes.get(), g_strdup("account"), g_strndup(key.data(), key.size()));
    return attributes;
  }

  // Every item filed under `key`, none of them locked. Searching without
  // SECRET_SEARCH_UNLOCK never raises an unlock prompt.
  std::expected<ItemList, std::string> find(SecretService* service, std::string_view key) const {
    gtk::ErrorSlot error;
    const auto attributes = attributes_for(key);
    ItemList items(secret_service_search_sync(service, &vorn_schema, attributes.get(),
                                              SECRET_SEARCH_ALL, nullptr, error.out()));
    if (error) return std::unexpected(failure("Failed to search the keyring", error));
    // One locked match makes the whole search fail, so get and remove report the locked text
    // instead of acting on the unlocked matches.
    for (GList* entry = items.get(); entry != nullptr; entry = entry->next) {
      if (secret_item_get_locked(static_cast<SecretItem*>(entry->data)))
        return std::unexpected(locked_text);
    }
    return items;
  }

  std::string m_service;
  std::mutex m_mutex;  // one keyring conversation at a time
};

}  // namespace

// Each call gives a separate store with its own mutex, so calls on two different stores are not
// serialised against each other.
std::unique_ptr<CredentialStore> make_credential_store(std::string_view service) {
  return std::make_unique<SecretServiceStore>(service);
}

}  // namespace vorn::host::platform
