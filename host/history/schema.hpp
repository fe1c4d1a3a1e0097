#pragma once
// The layout of the history file, and the steps that bring a file written by
// an earlier version up to it.

#include <expected>
#include <filesystem>
#include <string>

#include "sqlite/database.hpp"

namespace vorn::host::history {

/// What every connection to a history file is opened with.
sqlite::Options database_options();

/// Opens the history file at `file` (making it and its folder when missing) in the current
/// layout; a file of an earlier version is upgraded, one step per transaction.
std::expected<sqlite::Database, std::string> open_history_file(const std::filesystem::path& file);

}  // namespace vorn::host::history
