#pragma once
// The identity's key record as the page keeps it in the credential store:
// read by the host to poll for the identity and to derive its backup key.

#include <optional>
#include <string>
#include <string_view>

#include <sodium.h>

#include "json/parse.hpp"
#include "json/record.hpp"

namespace vorn::host {

struct KeyRecordJson {
  std::optional<std::string> identity_public_key;
  std::optional<std::string> identity_secret_key;

  static constexpr auto json_layout() {
    return json::layout("KeyRecord",
                        json::field("identityPublicKey", &KeyRecordJson::identity_public_key),
                        json::field("identitySecretKey", &KeyRecordJson::identity_secret_key));
  }
};

/// Reads a key record; none when it is damaged. The secret's copy in the
/// parsed text is wiped before it is freed; the caller wipes the record's.
inline std::optional<KeyRecordJson> read_key_record(std::string_view text) {
  auto parsed = json::parse_text(text);
  if (!parsed) return std::nullopt;
  KeyRecordJson record;
  json::Reader reader;
  const bool read = json::read_value(*parsed, record, reader);
  // The library does not wipe what it frees.
  if (parsed->is_object())
    if (const auto found = parsed->find("identitySecretKey");
        found != parsed->end() && found->is_string()) {
      auto& secret = found->get_ref<std::string&>();
      sodium_memzero(secret.data(), secret.size());
    }
  if (!read) return std::nullopt;
  return record;
}

}  // namespace vorn::host
