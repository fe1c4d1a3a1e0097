/*
 * Builds the page side of the host bridge and checks what comes back through it. bridge_script
 * fills a fixed script with the channel name and a per-launch token from new_bridge_token. The
 * script gives the page an invoke function that posts each call as JSON text carrying that token.
 * parse_invocation reads such a text, compares the token and turns each kind of failure into one
 * refusal message. is_app_uri and navigation_allowed decide, by address alone, which pages count
 * as the app's own and where the main frame may go.
 */
#include "host/platform/bridge.hpp"

#include "json/parse.hpp"
#include "json/record.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <variant>
#include <unistd.h>

namespace vorn::host::platform {

namespace {

// Runs at document start, before any script of the page, so it captures the
// message channel and JSON.stringify before the page could replace them.
constexpr std::string_view script_template = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers[@CHANNEL@];
  // The entry page only: any other document of the app's origin opened as
  // the main frame (an image, a stylesheet) gets no bridge.
  if (!channel || window.__VORN_HOST__ !== undefined || document.contentType !== 'text/html') return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  // The token never sits in an object that JSON.stringify walks: the page
  // could have put a toJSON on Object.prototype to read it from there. A
  // string is stringified without looking for toJSON.
  const tokenText = stringify(@TOKEN@);

  function invoke(cmd, args) {
    if (typeof cmd !== 'string') {
      return Promise.reject(new Error('invoke: the command name must be a string'));
    }
    let argsText;
    try {
      argsText = args === undefined ? '{}' : stringify(args);
    } catch (error) {
      return Promise.reject(error);
    }
    if (typeof argsText !== 'string') {
      return Promise.reject(new Error('invoke: the arguments must be a JSON object'));
    }
    return post('{"token":' + tokenText + ',"cmd":' + stringify(cmd) + ',"args":' + argsText + '}');
  }
  Object.defineProperty(window, '__VORN_HOST__', {
    value: Object.freeze({ invoke }),
    writable: false, enumerable: false, configurable: false,
  });

  // External links: a primary click that nothing else handled, without Meta
  // or Alt, on a link that asks for a new window (target "_blank", Ctrl or
  // Shift) to an http, https, mailto or tel address opens in the system's
  // default application. Everything else keeps its normal behaviour.
  const external = new Set(['http:', 'https:', 'mailto:', 'tel:']);
  window.addEventListener('click', (event) => {
    if (event.button !== 0 || event.defaultPrevented || event.metaKey || event.altKey) return;
    const start = event.target instanceof Element ? event.target
      : event.target instanceof Node ? event.target.parentElement : null;
    const link = start && start.closest('a[href]');
    if (!(link instanceof HTMLAnchorElement)) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try { url = new URL(link.href); } catch { return; }
    if (!external.has(url.protocol)) return;
    event.preventDefault();
    invoke('opener:open_url', { url: url.href })
      .catch((error) => console.error('Failed to open link:', error));
  });
})();
)JS";

// Searching resumes just past the inserted text, so a replacement that itself contains the
// placeholder is not expanded again and the loop always moves forward.
void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// ORs together the XOR of every byte pair instead of returning at the first difference. The time
// taken then depends on the length, not on how many leading characters match. Different lengths
// return at once.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// Each placeholder becomes a JSON-quoted string, which the script reads as a string literal. A
// token of 64 hex digits becomes the same digits between double quotes.
std::string bridge_script(std::string_view token) {
  std::string script(script_template);
  replace_all(script, "@CHANNEL@", nlohmann::ordered_json(std::string(bridge_channel)).dump());
  replace_all(script, "@TOKEN@", nlohmann::ordered_json(std::string(token)).dump());
  return script;
}

// Turns 32 random bytes into two lowercase hex digits each, high half first, giving a 64-character
// token. For example, byte 0xa7 gives 10 and 7, written "a7". When getentropy fails, every byte is
// drawn from std::random_device instead.
std::string new_bridge_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (::getentropy(bytes.data(), bytes.size()) != 0) {
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(device());
  }
  static constexpr std::string_view digits = "0123456789abcdef";
  std::string token;
  for (const auto byte : bytes) {
    token += digits[byte >> 4];
    token += digits[byte & 0x0f];
  }
  return token;
}

namespace {

// What the page posts: its token, the command and the command's arguments.
struct InvocationJson {
  std::string token;
  std::string cmd;
  // Absent when the message has no args member, in which case the call gets an empty object.
  std::optional<const json::Json*> args;

  static constexpr auto json_layout() {
    return json::layout("Invocation", json::field("token", &InvocationJson::token),
                        json::field("cmd", &InvocationJson::cmd),
                        json::field("args", &InvocationJson::args));
  }
};

}  // namespace

std::expected<Invocation, std::string> parse_invocation(std::string_view message,
                                                        std::string_view token) {
  // The strict reader: it refuses nesting deeper than any call needs, which
  // code that copies or prints values recursively could not survive.
  const auto parsed = json::parse_text(message);
  InvocationJson sent;
  json::Reader reader;
  // The member at fault, whether its type or its value is wrong. The token
  // comes first: a message from elsewhere learns nothing more.
  std::string_view at;
  // Called for the members as they are read: token, cmd and args each have their own test, and any
  // other member passes. A failing member is recorded in at so the refusal can name it. An empty
  // cmd, or args that is an array or a string, fails here.
  const auto check = [&](std::string_view name) {
    const bool good = name == "token"  ? same_token(sent.token, token)
                      : name == "cmd"  ? !sent.cmd.empty()
                      : name == "args" ? !sent.args || (*sent.args)->is_object()
                                       : true;
    if (!good) at = name;
    return good;
  };
  // When parsing itself fails, at stays empty and the generic refusal follows. When reading fails
  // on a wrong type or a missing member rather than in check, the reader's failure supplies the
  // name. For a missing member that is its name; otherwise it is the first step of the path, when
  // that step is a member name.
  if (!parsed || !json::read_checked(*parsed, sent, reader, check)) {
    if (parsed && at.empty()) {
      const auto& failure = reader.failure();
      if (failure.problem == json::ReadProblem::missing_member)
        at = failure.member;
      else if (!failure.path.empty())
        if (const auto* member = std::get_if<std::string_view>(&failure.path.front())) at = *member;
    }
    // The refusal is chosen by member name. Any other member, or a failure that names none, gives
    // the generic message.
    if (at == "token")
      return std::unexpected(
          std::string("Host call refused: only the app's own page may call the host"));
    if (at == "cmd")
      return std::unexpected(
          std::string("Invalid host call: the command name must be a non-empty string"));
    if (at == "args")
      return std::unexpected("Invalid host call: the arguments of " + sent.cmd +
                             " must be a JSON object");
    return std::unexpected(std::string("Invalid host call: the message is not a JSON object"));
  }
  // A missing args becomes an empty object, so the returned Invocation::args is always an object.
  return Invocation{std::move(sent.cmd),
                    sent.args ? **sent.args : nlohmann::ordered_json::object()};
}

bool is_app_uri(std::string_view uri) {
  return uri == app_origin ||
         (uri.starts_with(app_origin) && uri.substr(app_origin.size()).starts_with('/'));
}

bool navigation_allowed(std::string_view uri) {
  if (uri == "about:blank" || uri == "about:srcdoc") return true;
  constexpr std::string_view blob = "blob:";
  if (uri.starts_with(blob)) uri.remove_prefix(blob.size());
  return is_app_uri(uri);
}

}  // namespace vorn::host::platform
