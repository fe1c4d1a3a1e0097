#pragma once

namespace vorn::host {

/// Assembles the application from its compiled-in configuration and runs it
/// until the window closes. Never returns on fatal errors: exits with 101
/// when the application context cannot be built.
void run();

}  // namespace vorn::host
