/*
 * Prepares the web engine, then runs the host with the program's arguments.
 */
#include "host/app.hpp"
#include "host/platform/shell.hpp"

int main(int argc, char** argv) {
  vorn::host::platform::prepare_web_engine();
  vorn::host::run({argv, argv + argc});
}
