// vorn-cli: the host's command registry without a window.
//   vorn-cli invoke COMMAND ['JSON-ARGS']
// Prints the JSON result and exits 0, or prints the error text on standard
// error and exits 1. Usage errors exit 2.

#include "host/app_commands.hpp"
#include "host/app_context.hpp"
#include "host/command_registry.hpp"
#include "json/parse.hpp"
#include "host/runtime.hpp"

#include <future>
#include <iostream>
#include <string_view>

namespace {

constexpr std::string_view usage =
    "usage: vorn-cli invoke COMMAND ['JSON-ARGS']\n"
    "Runs one host command (for example push_envelope, poll_envelopes, query_balance,\n"
    "send_coins, request_faucet, keychain:get) and prints its JSON result.\n";

// Returns the exit code: 2 for unparsable JSON arguments, 1 when the context or the command fails,
// 0 after printing the result.
int invoke(std::string command, std::string_view args_text) {
  auto args = vorn::json::parse_text(args_text);
  if (!args) {
    std::cerr << "invalid JSON arguments: " << args.error() << "\n";
    return 2;
  }
  const auto context = vorn::host::build_app_context();
  if (!context) {
    std::cerr << context.error() << "\n";
    return 1;
  }
  const vorn::host::AppCommands commands(*context, {.caller = vorn::host::Caller::command_line});
  vorn::host::Runtime runtime;
  // Dispatch completes through a callback run on the runtime's executor; the promise lets this
  // thread block until that callback delivers the result.
  std::promise<vorn::CommandResult> done;
  commands.registry().dispatch(
      runtime.executor(), std::move(command), std::move(*args),
      [&done](vorn::CommandResult result) { done.set_value(std::move(result)); },
      &context->permissions);
  const auto result = done.get_future().get();
  if (!result) {
    std::cerr << result.error() << "\n";
    return 1;
  }
  // Compact output with no indentation; invalid UTF-8 in strings is replaced instead of throwing.
  std::cout << result->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
            << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || std::string_view(argv[1]) != "invoke") {
    std::cerr << usage;
    return 2;
  }
  // Without JSON-ARGS the command receives an empty object.
  return invoke(argv[2], argc == 4 ? argv[3] : "{}");
}
