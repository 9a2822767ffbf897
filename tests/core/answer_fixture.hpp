#pragma once
// A signed-in shared state on the fake service, with helpers to set the live transcript
// as the relay would and to wait for the events of streams running on the runtime.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/answers.hpp"
#include "service_fixture.hpp"

namespace kw::test {

class AnswerTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    sign_in();
  }

  // What the relay writes: the final and partial texts; the mark and asked partial stay.
  void hear(std::string final_text, std::string partial = "") {
    auto state = core->live_transcript->lock();
    state->final_text = std::move(final_text);
    state->partial_text = std::move(partial);
  }

  // The events so far as "name payload" lines.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : page->events()) out.push_back(e.name + " " + e.payload);
    return out;
  }

  std::size_t count(std::string_view line) const {
    const auto all = events();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }

  // Waits (generously) until `line` has been emitted `n` times.
  bool wait_for(std::string_view line, std::size_t n = 1) const {
    return eventually([&] { return count(line) >= n; });
  }

  // Cancels the answer or solve in flight, remembering its stream so that `wait_idle` can
  // wait for its task too: a cancelled solve may still be capturing.
  void cancel() {
    if (auto flag = core->answer_slot->get()) cancelled_.push_back(*flag);
    core::cancel_answer(*core);
  }

  // Waits until no answer task runs and every answer-like stream's task has ended.
  bool wait_idle() const {
    return eventually([&] {
      if (core->answer_busy->load()) return false;
      for (const auto& flag : cancelled_)
        if (!flag->finished()) return false;
      const auto slot = core->answer_slot->get();
      return !slot || (*slot)->finished();
    });
  }

  std::vector<core::ActiveFlag> cancelled_;

  static bool eventually(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // The body of the `n`-th request to `target` (from 0), parsed.
  json::Json body_of(std::string_view target, std::size_t n = 0) const {
    std::size_t seen = 0;
    for (const auto& r : service.requests()) {
      if (r.target != target) continue;
      if (seen++ == n) return json::parse(r.body).value_or(json::Json());
    }
    ADD_FAILURE() << "no request " << n << " to " << target;
    return {};
  }
};

}  // namespace kw::test
