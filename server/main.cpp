// vorn-relay: a relay server for the Vorn messenger.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "server/config.hpp"
#include "server/postgres_store.hpp"
#include "server/relay_service.hpp"
#include "server/server.hpp"

namespace {

std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string_view>(value) : std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorn::relay_server;
  // A log or client that went away must cost a write error, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // libsodium must be initialised before any of its calls; a negative result means it could not
  // be.
  if (sodium_init() < 0) {
    std::cerr << "vorn-relay: cannot initialise libsodium" << std::endl;
    return 1;
  }
  // Skips the program name.
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  // The fallback may itself be an error; then an empty path is handed on, and that error is
  // reported only if the configuration names no database either.
  const auto fallback_db = default_db_path(environment("XDG_STATE_HOME"), environment("HOME"));
  auto config = load_config(args, fallback_db.value_or(""));
  if (!config) {
    std::cerr << "vorn-relay: " << config.error() << std::endl;
    return 2;
  }
  if (config->show_help) {
    std::cout << usage();
    return 0;
  }
  // Configuration problems exit with 2; failures while setting up or running exit with 1.
  if (config->db_path.empty()) {
    std::cerr << "vorn-relay: " << fallback_db.error() << std::endl;
    return 2;
  }

  // A PostgreSQL location has no folder; a file database needs its parent folder, created when
  // missing.
  const auto folder = is_postgres_location(config->db_path)
                          ? std::filesystem::path()
                          : std::filesystem::path(config->db_path).parent_path();
  if (!folder.empty()) {
    std::error_code error;
    // create_directories returns true only when it created something, so an existing folder keeps
    // its permissions; new ones are limited to the owner.
    if (std::filesystem::create_directories(folder, error))
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
    if (error) {
      std::cerr << "vorn-relay: cannot create " << folder.string() << ": " << error.message()
                << std::endl;
      return 1;
    }
  }

  auto service = RelayService::open(config->db_path, config->limits);
  if (!service) {
    std::cerr << "vorn-relay: " << service.error() << std::endl;
    return 1;
  }
  // Serves until run_relay returns; an error there exits with 1.
  if (auto ran = run_relay(*config, **service); !ran) {
    std::cerr << "vorn-relay: " << ran.error() << std::endl;
    return 1;
  }
  return 0;
}
