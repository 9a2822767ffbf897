#pragma once
// The running desktop shell as the program sees it: windows by label, managed state, the
// command channel from the page, run events, exit and restart. The GTK backend and the
// fake backend implement it.
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "shell/app_handle.hpp"
#include "shell/shortcuts.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

namespace kw::shell {

// Shared values the shell owns for the life of the process, one per type.
class StateManager {
 public:
  // A second registration of the same type is a fatal error of the shell.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    if (!values_.emplace(std::type_index(typeid(T)), std::move(value)).second)
      throw std::logic_error(std::string("state already managed: ") + typeid(T).name());
  }

  // A type that was never registered is a fatal error of the shell.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) throw std::logic_error(std::string("state not managed: ") + typeid(T).name());
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::any> values_;
};

enum class RunEventKind { Ready, ExitRequested, Exit, Other };

struct RunEvent {
  RunEventKind kind = RunEventKind::Other;
  std::optional<std::int32_t> exit_code;  // exit requested: the code asked for, if any
};

// Answers one call from the page, at most once, from any thread.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual void resolve(json::Json value) = 0;
  virtual void reject(std::string error) = 0;
};

// A JSON object of named arguments, or raw bytes when the page sent a binary payload.
using Payload = std::variant<json::Json, std::vector<unsigned char>>;

struct CommandCall {
  std::string name;
  Payload args = json::Json::object();
  std::string window_label;  // the calling window; commands do not look at it
  std::shared_ptr<Resolver> resolver;
};

class App : public AppHandle {
 public:
  // nullptr when no window has the label.
  virtual WindowPtr window(std::string_view label) = 0;
  // Every window, in record order.
  virtual std::vector<WindowPtr> windows() = 0;
  virtual StateManager& state() = 0;

  // Asks the event loop to end with `code`: the run-event hook sees ExitRequested first.
  virtual void exit(std::int32_t code) = 0;
  // Exit request with code 2147483647; after the loop ends the program starts again.
  virtual void restart() = 0;
  // Runs `job` on the main thread, later; never waits.
  virtual void post(std::move_only_function<void()> job) = 0;
  // The URL opener: the system's default handler, never a shell.
  virtual Result<> open_url(std::string_view url) = 0;

  // Main thread only.
  virtual TrayService& tray() = 0;
  virtual ShortcutService& shortcuts() = 0;
};

using AppPtr = std::shared_ptr<App>;

// Program commands from the page: returns false when the name is no command of ours, and
// the shell then rejects the call with its not-found text.
using CommandHandler = std::function<bool(App& app, CommandCall call)>;

// The shell's rejection of a name that no handler took.
inline std::string command_not_found_text(std::string_view name) {
  return "command " + std::string(name) + " not found";
}
using SetupHook = std::function<void(App& app)>;
using RunEventHook = std::function<void(App& app, const RunEvent& event)>;

// A plug-in is initialised while the application is built; an error fails the build.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  virtual Result<> initialize(App& app) = 0;
};

// What `run` hands the backend: plug-ins in order, managed state, the command handler and
// the set-up hook.
struct AppParts {
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::shared_ptr<StateManager> state = std::make_shared<StateManager>();
  CommandHandler command_handler;
  SetupHook setup;
};

class AppBuilder {
 public:
  AppBuilder& plugin(std::unique_ptr<Plugin> p) {
    parts_.plugins.push_back(std::move(p));
    return *this;
  }
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    parts_.state->manage(std::move(value));
    return *this;
  }
  AppBuilder& invoke_handler(CommandHandler handler) {
    parts_.command_handler = std::move(handler);
    return *this;
  }
  AppBuilder& setup(SetupHook hook) {
    parts_.setup = std::move(hook);
    return *this;
  }
  AppParts take() { return std::move(parts_); }

 private:
  AppParts parts_;
};

// A built application: `run` runs the event loop on the calling (main) thread and ends the
// process when the loop ends.
class Application {
 public:
  virtual ~Application() = default;
  virtual AppPtr handle() = 0;
  [[noreturn]] virtual void run(RunEventHook on_run_event) = 0;
};

}  // namespace kw::shell
