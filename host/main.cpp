#include "app.hpp"

int main() {
  vorn::host::run();
}
