/*
 * Answers the updater's three operations from functions that a test can replace, and counts the
 * calls. Left alone, it finds no update, downloads the text "package" and installs successfully.
 */
#pragma once
// An updater whose answers the test scripts; a check can be held until the test lets it go.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "update/updater.hpp"

namespace kw::test {

struct ScriptedUpdater : update::Updater {
  std::function<update::Result<std::optional<update::UpdateInfo>>()> on_check = [] {
    return std::optional<update::UpdateInfo>();
  };
  std::function<update::Result<std::string>(const update::UpdateInfo&)> on_download = [](const update::UpdateInfo&) {
    return std::string("package");
  };
  std::function<update::Result<>(const update::UpdateInfo&, const std::string&)> on_install =
      [](const update::UpdateInfo&, const std::string&) { return update::Result<>{}; };
  // Atomic, like the counters, so a test thread can change or read them while a task runs
  // elsewhere.
  std::atomic<bool> hold_check{false};
  std::atomic<int> checks{0}, downloads{0}, installs{0};

  Task<update::Result<std::optional<update::UpdateInfo>>> check() override {
    // Counted before the wait, so a test can see that a held check has begun.
    ++checks;
    while (hold_check) co_await sleep_for(std::chrono::milliseconds(5));
    // Called only after the release, so the script may still be changed during the hold.
    co_return on_check();
  }
  Task<update::Result<std::string>> download(const update::UpdateInfo& u) override {
    ++downloads;
    co_return on_download(u);
  }
  Task<update::Result<>> install(const update::UpdateInfo& u, const std::string& bytes) override {
    ++installs;
    co_return on_install(u, bytes);
  }
};

// Hands out the same updater on every call, so its counters cover them all.
inline update::GetUpdater serve(std::shared_ptr<ScriptedUpdater> updater) {
  return [updater](shell::App&) -> update::Result<std::shared_ptr<update::Updater>> { return updater; };
}

}  // namespace kw::test
