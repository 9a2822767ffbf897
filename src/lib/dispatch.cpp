#include "lib/dispatch.hpp"

#include <algorithm>
#include <vector>

#include "lib/app_commands.hpp"
#include "lib/placement.hpp"

namespace kw::lib {

namespace {

const std::vector<Command>& table() {
  using namespace arg;
  static const std::vector<Command> rows{
      command("quit_app", on_main, reads(app), quit_app),
      command("debug_log", on_main, reads(text("msg")), debug_log),
      command("center_overlay_once", on_main, reads(app), center_overlay_once),
      command("pending_update", on_main, reads(state), pending_update),
      command("hide_window", on_main, reads(app), hide_window),
      command("focus_for_input", on_main, reads(text("label"), app), focus_for_input),
      command("restore_float", on_main, reads(text("label"), app), restore_float),
      command("check_permissions", on_main, reads(), check_permissions),
      command("request_screen_access", as_task, reads(), request_access),
      command("request_mic_access", as_task, reads(), request_access),
  };
  return rows;
}

}  // namespace

std::span<const Command> commands() { return table(); }

bool dispatch_command(shell::App& app, shell::CommandCall call) {
  const auto& rows = table();
  const auto row = std::ranges::find(rows, std::string_view(call.name), &Command::name);
  if (row == rows.end()) return false;
  row->start(app, call);
  return true;
}

}  // namespace kw::lib
