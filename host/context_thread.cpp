/*
 * Runs a job on a new POSIX thread with a chosen stack size and blocks until it finishes. Each
 * failing pthread setup call ends the run early and returns its strerror text instead.
 */
#include "host/context_thread.hpp"

#include <cstring>
#include <memory>
#include <pthread.h>

namespace vorn::host {

namespace {

struct AttrDeleter {
  void operator()(pthread_attr_t* attr) const { pthread_attr_destroy(attr); }
};

// Adapts the std::function to the void*(void*) entry point that pthread_create takes, and runs it
// on the new thread.
void* trampoline(void* job) {
  (*static_cast<const std::function<void()>*>(job))();
  return nullptr;
}

}  // namespace

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                          const std::function<void()>& job) {
  pthread_attr_t storage;
  if (const int rc = pthread_attr_init(&storage); rc != 0)
    return std::unexpected(std::strerror(rc));
  // Created only after init succeeds, so pthread_attr_destroy runs on every later return, the
  // failure paths included.
  const std::unique_ptr<pthread_attr_t, AttrDeleter> attr(&storage);
  if (const int rc = pthread_attr_setstacksize(attr.get(), stack_bytes); rc != 0)
    return std::unexpected(std::strerror(rc));
  pthread_t thread{};
  // The thread only reads `job`, which outlives it: we join before returning.
  if (const int rc =
          pthread_create(&thread, attr.get(), trampoline, const_cast<std::function<void()>*>(&job));
      rc != 0) {
    return std::unexpected(std::strerror(rc));
  }
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace vorn::host
