/*
 * Keeps a whole shell in memory, so that code written against App runs without a display. Windows
 * made by add_window answer reads from their State; a change that succeeds updates the State and
 * adds a line to one log owned by the app, which therefore shows the order across windows. Emitted
 * events go to a RecordingAppHandle, and posted jobs wait until the test calls run_posted. One
 * mutex guards the operation log, another the jobs, exits, restarts and opened addresses; window
 * state and the window list have no lock.
 */
#pragma once
// The fake backend: in-memory windows with positions, sizes, monitors, work areas and scale
// factors, and a record of every window operation and every emitted event. Tests drive
// the program's shell-facing code with it.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/fake/fake_shortcuts.hpp"
#include "shell/fake/fake_tray.hpp"
#include "shell/fake/recording_app_handle.hpp"

namespace kw::shell::fake {

class FakeWindow : public Window {
 public:
  struct State {
    bool visible = false;
    Position position{};
    Size size{};
    std::optional<Monitor> monitor{};  // none: the shell finds no monitor
    bool shadow = true;
    bool content_protected = false;
    bool no_activate = false;
    int focus_requests = 0;
    int foreground_requests = 0;
    bool border_cleared = false;
    bool blur_behind = false;
  };

  FakeWindow(std::string label, State state, std::vector<std::string>* log, std::mutex* log_mutex)
      : label_(std::move(label)), state_(std::move(state)), log_(log), log_mutex_(log_mutex) {}

  const std::string& label() const override { return label_; }

  Result<bool> is_visible() const override { return read("is_visible", state_.visible); }
  Result<Position> outer_position() const override { return read("outer_position", state_.position); }
  Result<Size> outer_size() const override { return read("outer_size", state_.size); }
  // The fake window has no frame, so the inner and outer sizes are the same stored value.
  Result<Size> inner_size() const override { return read("inner_size", state_.size); }
  Result<double> scale_factor() const override {
    // Without a monitor the scale is 1.0, so sizes still convert one to one, while current_monitor
    // reports none.
    return read("scale_factor", state_.monitor ? state_.monitor->scale_factor : 1.0);
  }
  Result<std::optional<Monitor>> current_monitor() const override { return read("current_monitor", state_.monitor); }

  Result<> set_position(Position p) override {
    return change("set_position " + std::to_string(p.x) + " " + std::to_string(p.y), [&] { state_.position = p; });
  }
  Result<> set_size(Size s) override {
    return change("set_size " + std::to_string(s.width) + " " + std::to_string(s.height), [&] { state_.size = s; });
  }
  Result<> show() override { return change("show", [&] { state_.visible = true; }); }
  Result<> hide() override { return change("hide", [&] { state_.visible = false; }); }
  Result<> focus() override { return change("focus", [&] { ++state_.focus_requests; }); }
  Result<> bring_to_foreground() override {
    return change("bring_to_foreground", [&] { ++state_.foreground_requests; });
  }
  Result<> set_shadow(bool on) override { return change(flag("set_shadow", on), [&] { state_.shadow = on; }); }
  Result<> set_content_protected(bool on) override {
    return change(flag("set_content_protected", on), [&] { state_.content_protected = on; });
  }
  Result<> set_no_activate(bool on) override {
    return change(flag("set_no_activate", on), [&] { state_.no_activate = on; });
  }
  Result<> clear_border_colour() override { return change("clear_border_colour", [&] { state_.border_cleared = true; }); }
  Result<> blur_behind_empty_region() override {
    return change("blur_behind_empty_region", [&] { state_.blur_behind = true; });
  }
  Result<> start_dragging() override { return change("start_dragging", [] {}); }

  // Test controls.
  State& state() { return state_; }
  // Every operation whose name (the first word of its log entry) is listed fails.
  void fail(std::string operation) { failing_.insert(std::move(operation)); }
  void heal() { failing_.clear(); }

 private:
  // Puts the operation name first, as change() expects: set_shadow(true) gives the entry
  // "set_shadow on".
  static std::string flag(const char* op, bool on) { return std::string(op) + (on ? " on" : " off"); }

  template <class T>
  Result<T> read(const char* op, T value) const {
    // The name is matched exactly: after fail("outer_size") the outer size cannot be read, but the
    // inner size still can. Reads leave no log entry, whether they fail or not.
    if (failing_.contains(op)) return std::unexpected(std::string(op) + " failed");
    return value;
  }

  template <class F>
  Result<> change(const std::string& entry, F apply) {
    // The name is the text before the first space: "set_size 800 600" gives "set_size". An entry
    // without a space, such as "show", is taken whole, because find then returns npos.
    const std::string op = entry.substr(0, entry.find(' '));
    // Checked before apply(), so a failed operation changes no state and adds nothing to the log.
    if (failing_.contains(op)) return std::unexpected(op + " failed");
    apply();
    // Held for the log alone; apply() has already changed the state outside the lock.
    std::lock_guard lock(*log_mutex_);
    log_->push_back(label_ + ": " + entry);
    return {};
  }

  std::string label_;
  State state_;
  std::set<std::string> failing_;
  // Borrowed from the FakeApp that made the window, like the mutex below. A test may keep the
  // shared window longer than the app, but must not change it once the app is gone.
  std::vector<std::string>* log_;
  std::mutex* log_mutex_;
};

class FakeApp : public App {
 public:
  FakeApp() = default;

  // Adds a window; windows() lists them in the order added.
  std::shared_ptr<FakeWindow> add_window(std::string label, FakeWindow::State state = {}) {
    // Every window gets the same log and mutex, which is what puts the operations of several
    // windows in one sequence.
    auto w = std::make_shared<FakeWindow>(label, std::move(state), &operations_, &operations_mutex_);
    order_.push_back(w);
    return w;
  }
  std::shared_ptr<FakeWindow> fake_window(std::string_view label) const {
    // Labels are not checked for duplicates when windows are added; the one added first is found.
    for (const auto& w : order_)
      if (w->label() == label) return w;
    return nullptr;
  }

  WindowPtr window(std::string_view label) override { return fake_window(label); }
  std::vector<WindowPtr> windows() override { return {order_.begin(), order_.end()}; }
  StateManager& state() override { return state_; }

  bool emit(std::string_view event, std::string payload_json) override {
    // No lock is taken here, since the recording handle has its own.
    return events_.emit(event, std::move(payload_json));
  }
  void exit(std::int32_t code) override {
    std::lock_guard lock(mutex_);
    // Only recorded: the caller runs on, and a test can see several requests in the order they
    // came.
    exit_requests_.push_back(code);
  }
  void restart() override {
    std::lock_guard lock(mutex_);
    restarts_++;
  }
  void post(std::move_only_function<void()> job) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(job));
  }
  Result<> open_url(std::string_view url) override {
    std::lock_guard lock(mutex_);
    // Stored as an owned string, because the view may not outlive the call.
    opened_urls_.emplace_back(url);
    return {};
  }
  TrayService& tray() override { return tray_; }
  ShortcutService& shortcuts() override { return shortcuts_; }

  // Test controls and records.
  // Runs what was posted to the "main thread", including what those jobs post.
  void run_posted() {
    for (;;) {
      std::move_only_function<void()> job;
      {
        // The lock covers only the taking of a job. The job runs after it is released, because a
        // job that posts another or asks for an exit locks the same non-recursive mutex and would
        // otherwise deadlock. The loop ends when the queue is empty, so a job that keeps posting
        // itself never lets it return.
        std::lock_guard lock(mutex_);
        if (posted_.empty()) return;
        job = std::move(posted_.front());
        posted_.pop_front();
      }
      job();
    }
  }
  std::vector<std::string> operations() const {
    std::lock_guard lock(operations_mutex_);
    // A copy made under the lock, so the result stays as it was while further operations are
    // logged.
    return operations_;
  }
  void clear_operations() {
    std::lock_guard lock(operations_mutex_);
    operations_.clear();
  }
  RecordingAppHandle& events() { return events_; }
  FakeTray& fake_tray() { return tray_; }
  FakeShortcuts& fake_shortcuts() { return shortcuts_; }
  std::vector<std::int32_t> exit_requests() const {
    std::lock_guard lock(mutex_);
    return exit_requests_;
  }
  int restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
  }
  std::vector<std::string> opened_urls() const {
    std::lock_guard lock(mutex_);
    return opened_urls_;
  }

 private:
  std::vector<std::shared_ptr<FakeWindow>> order_;
  StateManager state_;
  RecordingAppHandle events_;
  FakeTray tray_;
  FakeShortcuts shortcuts_;
  mutable std::mutex mutex_;
  std::deque<std::move_only_function<void()>> posted_;
  std::vector<std::int32_t> exit_requests_;
  int restarts_ = 0;
  std::vector<std::string> opened_urls_;
  mutable std::mutex operations_mutex_;
  std::vector<std::string> operations_;
};

// A fake monitor: bounds and work area in physical pixels.
inline Monitor make_monitor(Rect work_area, double scale = 1.0, std::string name = "fake-0") {
  // The one rectangle serves as both bounds and work area, as on a monitor without panels; a test
  // that needs them to differ sets the bounds afterwards.
  return Monitor{std::move(name), work_area, work_area, scale};
}

}  // namespace kw::shell::fake
