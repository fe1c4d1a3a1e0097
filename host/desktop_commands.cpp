/*
 * Registers four desktop commands that check their JSON arguments and pass them on to a
 * platform::Desktop held by reference. notify and withdraw both take the conversation from the
 * peer argument through conversation(). notify also trims title and body with cut(), set_unread
 * bounds the count, and state reports only whether the window is focused. Each handler returns
 * JSON null on success, or the first argument error it meets before the desktop is called.
 */
#include "host/desktop_commands.hpp"

#include "common/arguments.hpp"

namespace vorn::host {

namespace {

using json = nlohmann::ordered_json;

// A conversation is named by its peer's public key; a notification shows a
// few lines at most, so a longer text is cut (at a character) rather than
// handed to the notification service whole.
constexpr std::size_t max_conversation = 128;
// max_title and max_body count bytes, and cut may add the three bytes of the ellipsis beyond them.
constexpr std::size_t max_title = 200;
constexpr std::size_t max_body = 1000;
// set_unread accepts 0 through one billion, so the test's 2000000000 is refused.
constexpr std::int64_t max_count = 1'000'000'000;

std::string cut(std::string text, std::size_t most) {
  if (text.size() <= most) return text;
  std::size_t end = most;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "…";
}

std::expected<std::string, std::string> conversation(std::string_view command, const json& args) {
  auto peer = Arguments(command, args).read<std::string>("peer");
  if (!peer) return peer;
  // The bound is checked on the byte size, and an empty peer is refused as well.
  if (peer->empty() || peer->size() > max_conversation)
    return std::unexpected(invalid_argument(
        command, "peer", "expected 1 to " + std::to_string(max_conversation) + " characters"));
  return peer;
}

}  // namespace

void register_desktop_commands(CommandRegistry& registry, platform::Desktop& desktop) {
  add_immediate(registry, "desktop:notify", [&desktop](const json& args) -> CommandResult {
    constexpr std::string_view command = "desktop:notify";
    auto peer = conversation(command, args);
    if (!peer) return std::unexpected(peer.error());
    Arguments read(command, args);
    auto title = read.read<std::string>("title");
    if (!title) return std::unexpected(title.error());
    auto body = read.read<std::string>("body");
    if (!body) return std::unexpected(body.error());
    desktop.notify(
        {std::move(*peer), cut(std::move(*title), max_title), cut(std::move(*body), max_body)});
    return json(nullptr);
  });
  add_immediate(registry, "desktop:withdraw", [&desktop](const json& args) -> CommandResult {
    auto peer = conversation("desktop:withdraw", args);
    if (!peer) return std::unexpected(peer.error());
    desktop.withdraw(std::move(*peer));
    return json(nullptr);
  });
  add_immediate(registry, "desktop:set_unread", [&desktop](const json& args) -> CommandResult {
    constexpr std::string_view command = "desktop:set_unread";
    auto count = Arguments(command, args).read<std::int64_t>("count");
    if (!count) return std::unexpected(count.error());
    if (*count < 0 || *count > max_count)
      return std::unexpected(
          invalid_argument(command, "count", "expected 0 to " + std::to_string(max_count)));
    desktop.set_unread(*count);
    return json(nullptr);
  });
  add_immediate(registry, "desktop:state", [&desktop](const json&) -> CommandResult {
    return json{{"focused", desktop.focused()}};
  });
}

}  // namespace vorn::host
