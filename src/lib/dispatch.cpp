#include "lib/dispatch.hpp"

#include <algorithm>
#include <vector>

#include "core/audio_source.hpp"
#include "core/service_commands.hpp"
#include "core/session.hpp"
#include "lib/app_commands.hpp"
#include "lib/placement.hpp"
#include "lib/tray.hpp"
#include "update/tasks.hpp"

namespace kw::lib {

// The page's `profile` argument, read by the record's own rules.
template <>
struct ArgReader<core::ProfileDto> {
  static Read<core::ProfileDto> read(const json::Json& value, std::string_view) { return core::read_profile_dto(value); }
};

namespace {

using CorePtr = std::shared_ptr<core::AppCore>;

json::Json json_of(std::nullptr_t) { return nullptr; }
json::Json json_of(bool v) { return v; }
json::Json json_of(std::int64_t v) { return v; }
json::Json json_of(std::string v) { return json::Json(std::move(v)); }
template <class Record>
  requires requires(const Record& r) { core::to_json(r); }
json::Json json_of(const Record& r) {
  return core::to_json(r);
}

// A service body's result as the JSON the page receives.
template <class T>
Task<std::expected<json::Json, std::string>> as_json(Task<std::expected<T, std::string>> body) {
  auto result = co_await std::move(body);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return json_of(std::move(*result));
}

// Rows of the service client's commands.
auto login(std::string email, std::string password, CorePtr core) {
  return as_json(core::login(*core, std::move(email), std::move(password)));
}
auto restore_session(CorePtr core) { return as_json(core::restore_session(*core)); }
auto me(CorePtr core) { return as_json(core::me(*core)); }
auto logout(CorePtr core) { return as_json(core::logout(*core)); }
auto get_profile(CorePtr core) { return as_json(core::get_profile(*core)); }
auto save_profile(core::ProfileDto profile, CorePtr core) {
  return as_json(core::save_profile(*core, std::move(profile)));
}
auto list_directions(CorePtr core) { return as_json(core::list_directions(*core)); }
auto render_diagram(std::string source, std::string theme, CorePtr core) {
  return as_json(core::render_diagram(*core, std::move(source), std::move(theme)));
}

// Listening.
auto start_session(bool takeover, CorePtr core) { return as_json(core::start_session(*core, takeover)); }
auto stop_session(CorePtr core) { return as_json(core::stop_session(*core)); }
auto set_audio_source(std::string source, CorePtr core) { return core::set_audio_source(*core, std::move(source)); }

const std::vector<Command>& table() {
  using namespace arg;
  static const std::vector<Command> rows{
      command("quit_app", on_main, reads(app), quit_app),
      command("debug_log", on_main, reads(text("msg")), debug_log),
      command("center_overlay_once", on_main, reads(app), center_overlay_once),
      command("pending_update", on_main, reads(state), pending_update),
      command("install_update", as_task, reads(app, state), update::install_update),
      command("hide_window", on_main, reads(app), hide_window),
      command("focus_for_input", on_main, reads(text("label"), app), focus_for_input),
      command("restore_float", on_main, reads(text("label"), app), restore_float),
      command("set_stealth_mode", on_main, reads(app, boolean("enabled")), set_stealth_mode),
      command("check_permissions", on_main, reads(), check_permissions),
      command("request_screen_access", as_task, reads(), request_access),
      command("request_mic_access", as_task, reads(), request_access),
      command("login", as_task, reads(text("email"), text("password"), core), login),
      command("restore_session", as_task, reads(core), restore_session),
      command("me", as_task, reads(core), me),
      command("logout", as_task, reads(core), logout),
      command("get_profile", as_task, reads(core), get_profile),
      command("save_profile", as_task, reads(record<core::ProfileDto>("profile"), core), save_profile),
      command("list_directions", as_task, reads(core), list_directions),
      command("render_diagram", as_task, reads(text("source"), text("theme"), core), render_diagram),
      command("start_session", as_task, reads(boolean("takeover"), core), start_session),
      command("stop_session", as_task, reads(core), stop_session),
      command("set_audio_source", as_task, reads(text("source"), core), set_audio_source),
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
