#pragma once
// The machinery of the command table: argument readers and the row builder. A row names the
// command, where it runs, its arguments in reading order and its body:
//
//   command("focus_for_input", on_main, reads(arg::text("label"), arg::app), focus_for_input),
//
// Page arguments come from the call's JSON object by exact key; injected ones (`core`,
// `state`, `app`) from the shell and never from the page. The first argument that cannot be
// read rejects the call before anything of the body runs.
#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "core/app_core.hpp"
#include "shell/app.hpp"
#include "update/update_state.hpp"

namespace kw::lib {

template <class T>
using Read = std::expected<T, std::string>;

// The shell's rejection texts for arguments that cannot be read.
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);
std::string raw_payload_text(std::string_view command, std::string_view key);

// What a call offers its readers.
struct CallContext {
  std::string_view command;
  const shell::Payload& args;
  shell::App& app;
};

// How a page argument's JSON value becomes a T. Record types add a specialisation with
// their own strict reader.
template <class T>
struct ArgReader {
  static Read<T> read(const json::Json& value, std::string_view key) { return json::as<T>(value, key); }
};

namespace detail {

// The value under `key`: nullptr when the key is missing (or there is no object); an error
// when the page sent raw bytes.
Read<const json::Json*> find_arg(const CallContext& call, std::string_view key);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

}  // namespace detail

// A page argument. For std::optional<T>, null or a missing key gives none.
template <class T>
struct PageArg {
  using Value = T;
  std::string_view key;

  Read<T> operator()(const CallContext& call) const {
    auto found = detail::find_arg(call, key);
    if (!found) return std::unexpected(found.error());
    const json::Json* value = *found;
    if constexpr (detail::is_optional<T>::value) {
      if (value == nullptr || value->is_null()) return T{};
      return convert<typename T::value_type>(call, *value);
    } else {
      if (value == nullptr) return std::unexpected(missing_key_text(call.command, key));
      return convert<T>(call, *value);
    }
  }

 private:
  template <class V>
  Read<V> convert(const CallContext& call, const json::Json& value) const {
    auto read = ArgReader<V>::read(value, key);
    if (!read) return std::unexpected(invalid_args_text(call.command, key, read.error()));
    return std::move(*read);
  }
};

// Injected arguments.
struct CoreArg {
  using Value = std::shared_ptr<core::AppCore>;
  Read<Value> operator()(const CallContext& call) const { return call.app.state().get<core::AppCore>(); }
};
struct StateArg {
  using Value = std::shared_ptr<update::UpdateState>;
  Read<Value> operator()(const CallContext& call) const { return call.app.state().get<update::UpdateState>(); }
};
struct AppArg {
  using Value = std::reference_wrapper<shell::App>;
  Read<Value> operator()(const CallContext& call) const { return std::ref(call.app); }
};

// The names rows use.
namespace arg {
inline PageArg<std::string> text(std::string_view key) { return {key}; }
inline PageArg<bool> boolean(std::string_view key) { return {key}; }
inline PageArg<std::uint32_t> u32(std::string_view key) { return {key}; }
inline PageArg<std::uint64_t> u64(std::string_view key) { return {key}; }
inline PageArg<std::optional<std::string>> optional_text(std::string_view key) { return {key}; }
// A JSON record read by its ArgReader specialisation.
template <class T>
PageArg<T> record(std::string_view key) {
  return {key};
}

inline constexpr CoreArg core{};
inline constexpr StateArg state{};
inline constexpr AppArg app{};
}  // namespace arg

template <class... Readers>
std::tuple<Readers...> reads(Readers... readers) {
  return {readers...};
}

// Reads every argument in order; the first that fails ends the reading.
template <class... Readers>
Read<std::tuple<typename Readers::Value...>> read_args(const std::tuple<Readers...>& readers,
                                                      const CallContext& call) {
  std::optional<std::string> error;
  auto read_one = [&](const auto& reader) {
    std::optional<typename std::decay_t<decltype(reader)>::Value> out;
    if (error) return out;
    auto value = reader(call);
    if (value) out.emplace(std::move(*value));
    else error = std::move(value.error());
    return out;
  };
  // A braced list is evaluated left to right.
  auto values = std::apply(
      [&](const auto&... r) { return std::tuple<std::optional<typename Readers::Value>...>{read_one(r)...}; },
      readers);
  if (error) return std::unexpected(std::move(*error));
  return std::apply([](auto&... v) { return std::tuple<typename Readers::Value...>{std::move(*v)...}; }, values);
}

// A body's outcome as the page receives it: nothing is null, none is null, an error text
// rejects.
template <class T>
void answer_value(shell::Resolver& resolver, T&& value) {
  using V = std::decay_t<T>;
  if constexpr (detail::is_optional<V>::value) {
    if (value) answer_value(resolver, std::move(*value));
    else resolver.resolve(nullptr);
  } else if constexpr (requires { typename V::error_type; }) {
    if (!value) resolver.reject(std::move(value.error()));
    else if constexpr (std::is_void_v<typename V::value_type>) resolver.resolve(nullptr);
    else answer_value(resolver, std::move(*value));
  } else {
    resolver.resolve(json::Json(std::forward<T>(value)));
  }
}

enum class Runs { main, task };

struct Command {
  std::string_view name;
  Runs runs;
  // Reads the arguments, runs the body and answers; a task is handed to the runtime.
  std::function<void(shell::App& app, shell::CommandCall& call)> start;
};

namespace detail {

template <class Body, class Args>
void run_on_main(const Body& body, Args args, shell::Resolver& resolver) {
  using R = decltype(std::apply(body, std::move(args)));
  if constexpr (std::is_void_v<R>) {
    std::apply(body, std::move(args));
    resolver.resolve(nullptr);
  } else {
    answer_value(resolver, std::apply(body, std::move(args)));
  }
}

template <class Body, class... Readers>
void start_main(const Body& body, const std::tuple<Readers...>& readers, shell::App& app, shell::CommandCall& call) {
  // Nothing throws across the command boundary: whatever escapes rejects the call.
  try {
    auto args = read_args(readers, CallContext{call.name, call.args, app});
    if (!args) return call.resolver->reject(std::move(args.error()));
    run_on_main(body, std::move(*args), *call.resolver);
  } catch (const std::exception& e) {
    call.resolver->reject(e.what());
  }
}

// The task owns the whole call. The application outlives every task: it ends the process.
template <class Body, class... Readers>
Task<> run_task(Body body, std::tuple<Readers...> readers, shell::App* app, shell::CommandCall call) {
  std::optional<std::string> failure;
  try {
    auto args = read_args(readers, CallContext{call.name, call.args, *app});
    if (!args) {
      call.resolver->reject(std::move(args.error()));
      co_return;
    }
    using R = typename decltype(std::apply(body, std::move(*args)))::value_type;
    if constexpr (std::is_void_v<R>) {
      co_await std::apply(body, std::move(*args));
      call.resolver->resolve(nullptr);
    } else {
      answer_value(*call.resolver, co_await std::apply(body, std::move(*args)));
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) call.resolver->reject(std::move(*failure));
}

}  // namespace detail

// Where a row runs: at once on the main thread, or as a task on the runtime.
struct OnMain {
  static constexpr Runs runs = Runs::main;
};
struct AsTask {
  static constexpr Runs runs = Runs::task;
};
inline constexpr OnMain on_main{};
inline constexpr AsTask as_task{};

template <class Body, class... Readers>
Command command(std::string_view name, OnMain, std::tuple<Readers...> readers, Body body) {
  return {name, Runs::main, [body, readers](shell::App& a, shell::CommandCall& call) {
            detail::start_main(body, readers, a, call);
          }};
}

template <class Body, class... Readers>
Command command(std::string_view name, AsTask, std::tuple<Readers...> readers, Body body) {
  return {name, Runs::task, [body, readers](shell::App& a, shell::CommandCall& call) {
            runtime().spawn(detail::run_task(body, readers, &a, std::move(call)));
          }};
}

}  // namespace kw::lib
