#pragma once

#include <string>
#include <vector>

namespace vorn::host {

/// Assembles the application from its compiled-in configuration and runs it
/// until the window closes. `arguments` is the program's command line
/// (argv); only the test variant reads flags from it. Never returns on fatal
/// errors: exits with 101 when the application context cannot be built.
void run(std::vector<std::string> arguments);

}  // namespace vorn::host
