/*
 * Decides which addresses the opener may pass to the system, and cuts a mailto address down to its
 * allowed header fields.
 */
#include "host/platform/opener.hpp"

#include "common/percent.hpp"

#include <algorithm>
#include <array>

namespace vorn::host::platform {

bool opener_url_allowed(std::string_view url) {
  static constexpr std::array<std::string_view, 4> prefixes{"http://", "https://",
                                                            "mailto:", "tel:"};
  return std::ranges::any_of(prefixes, [url](std::string_view p) { return url.starts_with(p); });
}

namespace {

// The field name as a mail client reads it: percent-decoded, any case.
std::string field_name(std::string_view field) {
  // The name is the text before the first '='; a field without '=' is a name on its own.
  auto name = percent_decode(field.substr(0, field.find('=')));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

}  // namespace

// For example, "mailto:a@b?Subject=hi&&attach=/x&body=y#f" loses its fragment and the attach
// field, and the empty field between the two ampersands is skipped. "Subject" is matched in lower
// case but kept as written, which gives "mailto:a@b?Subject=hi&body=y".
std::string mail_fields_only(std::string_view url) {
  if (!url.starts_with("mailto:")) return std::string(url);
  url = url.substr(0, url.find('#'));
  const auto question = url.find('?');
  std::string kept(url.substr(0, question));
  if (question == std::string_view::npos) return kept;
  static constexpr std::array<std::string_view, 4> allowed{"subject", "body", "cc", "bcc"};
  char separator = '?';
  std::string_view rest = url.substr(question + 1);
  for (;;) {
    const auto end = rest.find('&');
    const auto field = rest.substr(0, end);
    if (!field.empty() && std::ranges::find(allowed, field_name(field)) != allowed.end()) {
      kept += separator;
      kept += field;
      separator = '&';
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return kept;
}

}  // namespace vorn::host::platform
