#pragma once
// The desktop's own dialogs for choosing where a file goes or which file to
// open: the person picks the place, the page never names a path.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::host::platform {

class FileChooser {
 public:
  virtual ~FileChooser() = default;
  /// Asks where to save a new file, offering `suggested_name`; nullopt when
  /// the person cancels. Blocks the calling thread (never the window's) until
  /// the dialog closes.
  virtual std::expected<std::optional<std::filesystem::path>, std::string> choose_save(
      std::string_view title, std::string_view suggested_name) = 0;
  /// Asks for an existing file to open.
  virtual std::expected<std::optional<std::filesystem::path>, std::string> choose_open(
      std::string_view title) = 0;
  /// Asks for a folder.
  virtual std::expected<std::optional<std::filesystem::path>, std::string> choose_folder(
      std::string_view title) = 0;
};

/// The desktop's native dialogs, shown over the window; needs the window's
/// event loop to be running.
std::unique_ptr<FileChooser> make_file_chooser();

}  // namespace vorn::host::platform
