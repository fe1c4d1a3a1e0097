#pragma once
// Hands addresses and files to the desktop's default applications.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vorn::host::platform {

class Opener {
 public:
  virtual ~Opener() = default;

  /// Opens an http, https, mailto or tel address in the system's default
  /// application; any other address is refused without reaching the system.
  /// A mailto address keeps only its subject, body, cc and bcc fields.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;

  /// Shows the file manager with `path` selected (or, failing that, opens its
  /// folder). Only paths inside the opener's folder are shown; any other is
  /// refused whether or not it exists, so that the answer tells nothing of it.
  virtual std::expected<void, std::string> reveal_item_in_dir(std::string_view path) = 0;
};

/// The desktop opener; `reveal_root` is the one folder whose files it reveals.
std::unique_ptr<Opener> make_opener(std::filesystem::path reveal_root);

}  // namespace vorn::host::platform
