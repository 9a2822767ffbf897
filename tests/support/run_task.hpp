#pragma once
// Runs a task on the runtime from a test's thread and waits for its result.
#include <optional>
#include <type_traits>

#include "base/runtime.hpp"

namespace kw::test {

template <class T>
T run(Task<T> task) {
  if constexpr (std::is_void_v<T> || std::is_default_constructible_v<T>) {
    return runtime().block_on(std::move(task));
  } else {
    std::optional<T> out;
    runtime().block_on([](Task<T> t, std::optional<T>& o) -> Task<> { o.emplace(co_await std::move(t)); }(
        std::move(task), out));
    return std::move(*out);
  }
}

}  // namespace kw::test
