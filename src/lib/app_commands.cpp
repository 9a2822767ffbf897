/*
 * Short bodies for shell commands: quitting, logging page text, reporting a pending update,
 * centring windows once and answering permission questions with fixed results.
 */
#include "lib/app_commands.hpp"

#include <mutex>

#include "base/log.hpp"
#include "lib/placement.hpp"

namespace kw::lib {

void quit_app(shell::App& app) {
  log_line("[exit] quit_app invoked");
  app.exit(0);
}

void debug_log(const std::string& msg) { log_line("[ui] " + msg); }

std::optional<std::string> pending_update(const std::shared_ptr<update::UpdateState>& state) {
  return update::pending_update_version(*state);
}

void center_overlay_once(shell::App& app) {
  static std::once_flag centred;
  // If center_overlay throws, call_once leaves the flag unset and the next call tries again.
  std::call_once(centred, [&] { center_overlay(app); });
}

json::Json check_permissions() {
  json::Json out = json::Json::object();
  out["mic"] = true;
  out["screenRecording"] = true;
  return out;
}

Task<bool> request_access() {
  try {
    co_return co_await runtime().run_blocking([] { return true; });
  } catch (...) {
    co_return false;
  }
}

}  // namespace kw::lib
