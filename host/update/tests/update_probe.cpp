// update_probe ENDPOINT CA-FILE PUBKEY: a program of version 0.1.0 that
// checks the feed, installs the offer over itself and restarts, as the
// application does after "Installer et redémarrer".

#include "host/platform/process.hpp"
#include "host/update/updater.hpp"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  vorn::host::update::UpdaterSettings settings;
  settings.endpoints = {argv[1]};
  settings.ca_file = argv[2];
  settings.pubkey = argv[3];
  settings.current_version = "0.1.0";
  auto updater = vorn::host::update::make_updater(settings);
  const auto offer = updater->check();
  if (!offer || !*offer) {
    std::printf("no offer: %s\n", offer ? "none" : offer.error().c_str());
    return 1;
  }
  if (auto installed = updater->download_and_install((*offer)->version); !installed) {
    std::printf("install failed: %s\n", installed.error().c_str());
    return 1;
  }
  std::printf("installed %s, restarting\n", (*offer)->version.c_str());
  const auto restarted = vorn::host::platform::make_process({argv, argv + argc})->restart();
  std::printf("restart failed: %s\n", restarted.error().c_str());
  return 1;
}
