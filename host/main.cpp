#include "host/app.hpp"

int main(int argc, char** argv) {
  vorn::host::run({argv, argv + argc});
}
