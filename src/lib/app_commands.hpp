#pragma once
// The bodies of the shell's own commands that live nowhere else.
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "shell/app.hpp"
#include "update/update_state.hpp"

namespace kw::lib {

// Logs, then asks the shell to end with code 0; the exit hook settles the session.
void quit_app(shell::App& app);

// One "[ui] " line with the page's text, unchanged.
void debug_log(const std::string& msg);

std::optional<std::string> pending_update(const std::shared_ptr<update::UpdateState>& state);

// Centres the windows the first time it is called in the life of the process; later calls
// do nothing.
void center_overlay_once(shell::App& app);

// Nothing to ask on this platform: both permissions always hold.
json::Json check_permissions();

// A job on the blocking pool that reports true; false when the job does not complete.
Task<bool> request_access();

}  // namespace kw::lib
