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

/// Whether the opener may hand `url` to the system: http, https, mailto, tel.
bool opener_url_allowed(std::string_view url);

/// A mailto address with only the header fields a link may fill in: subject,
/// body, cc and bcc. Others (attach=, in some mail clients a local file) are
/// dropped, and so is any fragment. Other addresses come back unchanged.
std::string mail_fields_only(std::string_view url);

/// The desktop opener; `reveal_root` is the one folder whose files it reveals.
std::unique_ptr<Opener> make_opener(std::filesystem::path reveal_root);

}  // namespace vorn::host::platform
