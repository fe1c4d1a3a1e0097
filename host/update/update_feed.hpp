#pragma once
// The update feed: which version it offers for this system, with its notes,
// package address and signature.

#include "host/update/updater.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::host::update {

/// Reads a feed body. None when it offers nothing newer than `current` for
/// `target`; an error text when the feed is unusable.
std::expected<std::optional<UpdateOffer>, std::string> read_update_feed(std::string_view body,
                                                                        std::string_view current,
                                                                        std::string_view target);

}  // namespace vorn::host::update
