#pragma once
// Hands addresses and files to the desktop's default applications.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vorn::host::platform {

class Opener {
 public:
  virtual ~Opener() = default;

  /// Opens an http, https, mailto or tel address in the system's default
  /// application; any other address is refused without reaching the system.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;

  /// Shows the file manager with `path` selected (or, failing that, opens its folder).
  virtual std::expected<void, std::string> reveal_item_in_dir(std::string_view path) = 0;
};

std::unique_ptr<Opener> make_opener();

}  // namespace vorn::host::platform
