#pragma once
// How each text is sealed in the history file: XChaCha20-Poly1305 under the
// history key, a random nonce before the ciphertext, and a context (the
// conversation's peer, or what the text is) that a text opens under only.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/history/history_key.hpp"

namespace vorn::host::history {

/// What every reader says of a text or row that does not open.
inline constexpr std::string_view damaged_record = "A history record is damaged";

/// `text` sealed under `key` for `context`.
std::vector<unsigned char> seal(const HistoryKey& key, std::string_view text,
                                std::string_view context);
/// Opens `sealed` into `text` (whose bytes it reuses); false when it is damaged or was sealed
/// under another key or context.
bool open_sealed(const HistoryKey& key, std::span<const unsigned char> sealed,
                 std::string_view context, std::string& text);
/// `sealed` opened, or the damaged-record failure.
std::expected<std::string, std::string> unseal(const HistoryKey& key,
                                               std::span<const unsigned char> sealed,
                                               std::string_view context);

/// `sealed` opened with the key `key` gives, or why it could not be.
std::expected<std::string, std::string> unseal(const KeySource& key,
                                               std::span<const unsigned char> sealed,
                                               std::string_view context);

/// A draft's context, so that a draft never opens as a message of its peer.
std::string draft_context(std::string_view peer);

}  // namespace vorn::host::history
