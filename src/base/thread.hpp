#pragma once
// Running a function on a thread of its own with a chosen stack size.
#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <pthread.h>

namespace kw {

// The thread itself could not be started (as opposed to `f` failing on it).
struct ThreadStartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs `f` on a new thread with `stack_bytes` of stack and waits for it. An exception
// thrown by `f` is rethrown here.
template <class F>
std::invoke_result_t<F> run_on_thread_with_stack(std::size_t stack_bytes, F f) {
  using R = std::invoke_result_t<F>;
  struct Job {
    F f;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
    std::exception_ptr error;
  } job{std::move(f), {}, {}};
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    try {
      if constexpr (std::is_void_v<R>) {
        j->f();
        j->result.emplace(true);
      } else {
        j->result.emplace(j->f());
      }
    } catch (...) {
      j->error = std::current_exception();
    }
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw ThreadStartError("cannot start thread: " + std::to_string(rc));
  pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);
  if constexpr (!std::is_void_v<R>) return std::move(*job.result);
}

}  // namespace kw
