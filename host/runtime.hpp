#pragma once
// The host's asynchronous runtime: one io_context run by a small worker pool.

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <thread>
#include <vector>

namespace vorn::host {

class Runtime {
 public:
  explicit Runtime(unsigned threads = 0);
  /// Stops the tasks at their next suspension and joins the workers.
  ~Runtime();
  /// The same, ahead of the destructor: the context stays, so that a task
  /// that ends later (one whose work ran elsewhere) still finds it.
  void stop();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// Where command tasks run.
  asio::any_io_executor executor() { return m_context.get_executor(); }

 private:
  asio::io_context m_context;
  asio::executor_work_guard<asio::io_context::executor_type> m_guard;
  std::vector<std::jthread> m_workers;
};

}  // namespace vorn::host
