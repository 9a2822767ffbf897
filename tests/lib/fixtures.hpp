#pragma once
// A fake desktop with the program's three windows and its two managed states, and a
// resolver that records the answer of one call.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "core/app_core.hpp"
#include "shell/app.hpp"
#include "shell/fake/fake_app.hpp"
#include "update/update_state.hpp"

namespace kw::shell {
inline void PrintTo(const Position& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }
inline void PrintTo(const Size& s, std::ostream* os) { *os << s.width << "×" << s.height; }
}  // namespace kw::shell

namespace kw::test {

struct Answer {
  bool resolved = false;
  json::Json value;   // when resolved
  std::string error;  // when rejected
  std::thread::id thread;
  // The answer as JSON text, or "reject: " and the error.
  std::string text() const { return resolved ? json::write(value) : "reject: " + error; }
};

class RecordingResolver : public shell::Resolver {
 public:
  void resolve(json::Json value) override { settle({true, std::move(value), {}, std::this_thread::get_id()}); }
  void reject(std::string error) override { settle({false, {}, std::move(error), std::this_thread::get_id()}); }

  std::optional<Answer> answer() const {
    std::lock_guard lock(mutex_);
    return answer_;
  }
  int answers() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // Waits for the answer of a task; fails the test when none comes.
  Answer wait() const {
    std::unique_lock lock(mutex_);
    if (!done_.wait_for(lock, std::chrono::seconds(10), [&] { return answer_.has_value(); })) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return *answer_;
  }

 private:
  void settle(Answer a) {
    {
      std::lock_guard lock(mutex_);
      ++count_;
      if (!answer_) answer_ = std::move(a);
    }
    done_.notify_all();
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable done_;
  std::optional<Answer> answer_;
  int count_ = 0;
};

// A call with its arguments given as JSON text.
inline shell::CommandCall call_with(std::string name, std::string_view args_json,
                                    std::shared_ptr<RecordingResolver> resolver) {
  auto args = json::parse(args_json);
  EXPECT_TRUE(args.has_value()) << args_json;
  return {std::move(name), args.value_or(json::Json::object()), "overlay", std::move(resolver)};
}

// The three windows as they stand after start-up: the overlay visible at its record
// position, the others hidden, all on one 1920×1040 work area.
struct Desk {
  std::shared_ptr<shell::fake::FakeApp> app = std::make_shared<shell::fake::FakeApp>();
  std::shared_ptr<shell::fake::FakeWindow> overlay, answer, settings;
  std::shared_ptr<core::AppCore> core = std::make_shared<core::AppCore>();
  std::shared_ptr<update::UpdateState> updates = std::make_shared<update::UpdateState>();

  Desk() {
    const auto monitor = shell::fake::make_monitor({{0, 0}, {1920, 1040}});
    overlay = app->add_window("overlay", {.visible = true, .position = {60, 60}, .size = {880, 480}, .monitor = monitor});
    answer = app->add_window("answer", {.position = {60, 312}, .size = {880, 520}, .monitor = monitor});
    settings = app->add_window("settings", {.position = {60, 120}, .size = {880, 560}, .monitor = monitor});
    app->state().manage(core);
    app->state().manage(updates);
  }
};

}  // namespace kw::test
