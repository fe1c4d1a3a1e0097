/*
 * Runs one io_context on a pool of jthreads started in the constructor; the work guard keeps run()
 * from returning on an empty queue until stop() drops it.
 */
#include "host/runtime.hpp"

#include <algorithm>

namespace vorn::host {

Runtime::Runtime(unsigned threads) : m_guard(asio::make_work_guard(m_context)) {
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2U, 8U);
  m_workers.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    m_workers.emplace_back([this] { m_context.run(); });
  }
}

Runtime::~Runtime() {
  stop();
}

void Runtime::stop() {
  m_context.stop();
  m_guard.reset();
  m_workers.clear();  // jthread joins
}

}  // namespace vorn::host
