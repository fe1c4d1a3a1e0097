#pragma once
// The window: one web view showing the app's pages, with the page's host
// calls handed to a command sink.

#include "host/platform/command_sink.hpp"
#include "host/platform/desktop.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::host::platform {

struct WindowConfig {
  std::string label;  // "main"
  std::string page;   // "index.html"
  std::string title;  // "Vorn Messenger"
  int width = 800;
  int height = 600;
  // Painted by the window and the web view until the page has drawn itself,
  // so that a start shows no flash of another colour. A CSS colour text.
  std::string background = "#151b23";
};

/// One of the app's files, as served under vorn://localhost/.
struct PageFile {
  std::string content_type;
  std::vector<std::uint8_t> body;
  bool fell_back = false;  // the entry page stands in for a missing file
};

/// The app's file for a request path (the entry page for paths that name no
/// file), or why there is none.
using PageFiles = std::function<std::expected<PageFile, std::string>(std::string_view path)>;

struct ShellConfig {
  std::string identifier;    // names the program and its data and cache folders
  std::string product_name;  // shown to the desktop and to WebDriver
  WindowConfig window;
  std::string content_security_policy;  // sent with every page file
  PageFiles files;
  std::vector<std::uint8_t> icon;  // PNG; empty for none
  bool automation = false;         // let WebKitWebDriver drive the window (test builds only)
  // WebKit's mock capture devices instead of real cameras (test builds only)
  bool mock_cameras = false;
  // Saves what the page hands over as a download in this folder, under its
  // suggested name, without asking (test builds only: WebKitWebDriver cannot
  // reach the desktop's save dialog)
  std::string test_save_folder;
};

/// Sets what the web engine reads from the environment of its processes.
/// Call it first in main(), before any thread is started: it changes the
/// process's environment.
void prepare_web_engine();

/// Opens the window on the entry page and runs the event loop on the calling
/// thread until the window closes. Host calls go to `commands`; `desktop`
/// (from make_desktop(), may be null) shows through this window.
std::expected<void, std::string> run_shell(const ShellConfig& config, CommandSink commands,
                                           Desktop* desktop);

}  // namespace vorn::host::platform
