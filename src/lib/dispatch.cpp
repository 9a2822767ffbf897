/*
 * Binds page command names to C++ bodies and routes incoming calls through one static table.
 * dispatch_command finds the row by name and calls its start, which reads the arguments, runs the
 * body and answers through the call's resolver, either before returning or from a spawned task.
 * Thin adapters turn the shared core pointer into the reference the core functions take, and
 * as_json turns service results into JSON. An error text from a body rejects the call; a value
 * resolves it.
 */
#include "lib/dispatch.hpp"

#include <algorithm>
#include <vector>

#include "core/answers.hpp"
#include "core/audio_source.hpp"
#include "core/displays.hpp"
#include "core/screens.hpp"
#include "core/solve.hpp"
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
  // The key is not needed: PageArg adds it and the command name to whatever error comes back. The
  // specialisation has to stand before the table, whose "profile" row would otherwise instantiate
  // the general reader.
  static Read<core::ProfileDto> read(const json::Json& value, std::string_view) { return core::read_profile_dto(value); }
};

namespace {

using CorePtr = std::shared_ptr<core::AppCore>;

// These overloads define which result types as_json accepts. A body with nothing to report yields
// nullptr, which the page receives as null.
json::Json json_of(std::nullptr_t) { return nullptr; }
json::Json json_of(bool v) { return v; }
json::Json json_of(std::int64_t v) { return v; }
json::Json json_of(std::string v) { return json::Json(std::move(v)); }
template <class Record>
  requires requires(const Record& r) { core::to_json(r); }
// Takes part only for types that core::to_json accepts, so a result type without a conversion
// fails to compile.
json::Json json_of(const Record& r) {
  return core::to_json(r);
}

// A service body's result as the JSON the page receives.
template <class T>
Task<std::expected<json::Json, std::string>> as_json(Task<std::expected<T, std::string>> body) {
  // The error text passes through unchanged and becomes the rejection text. A void result has no
  // value to convert here, so such a body cannot be wrapped by as_json.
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
// Returned without as_json, so run_task settles the call from the body's own result type.
auto set_audio_source(std::string source, CorePtr core) { return core::set_audio_source(*core, std::move(source)); }

// Answers and screens: main-thread bodies that report by events.
void request_answer(CorePtr core) { core::request_answer(*core); }
// Like the other void bodies here, it is answered with null as soon as it returns. That null says
// only that the body ran; what comes of it reaches the page by events.
void cancel_answer(CorePtr core) { core::cancel_answer(*core); }
// For {"displayIndex": 1} the mode key is missing, so mode arrives as none. Without displayIndex
// the call is rejected with "command solve_screenshot missing required key displayIndex" and this
// body does not run.
void solve_screenshot(std::uint32_t display_index, std::optional<std::string> mode, CorePtr core) {
  core::solve_screenshot(*core, display_index, std::move(mode));
}
void add_screenshot(std::uint32_t display_index, CorePtr core) { core::add_screenshot(*core, display_index); }
void drop_screenshot(std::uint64_t id, CorePtr core) { core::drop_screenshot(*core, id); }
void clear_screenshots(CorePtr core) { core::clear_screenshots(*core); }
void explain_selection(std::string fragment, std::string context, CorePtr core) {
  core::explain_selection(*core, std::move(fragment), std::move(context));
}
void set_interview_language(std::string language, CorePtr core) {
  core::set_interview_language(*core, std::move(language));
}
// Runs on the main thread and returns JSON ready to send, which answer_value passes on as it is.
json::Json list_displays() { return core::to_json(core::list_displays()); }

// Readers are matched to body parameters by position, not by name: swapping the two texts of
// "login" would still compile and pass the password as the email. Inside this function, core alone
// means the injected reader, while core:: still means the namespace, since a lookup before ::
// ignores variables. A body named in a row must not be overloaded, or its type cannot be deduced.
const std::vector<Command>& table() {
  using namespace arg;
  // Built on the first call and constant afterwards, so the span from commands() stays valid while
  // the program runs.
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
      command("request_answer", on_main, reads(core), request_answer),
      command("cancel_answer", on_main, reads(core), cancel_answer),
      command("solve_screenshot", on_main, reads(u32("displayIndex"), optional_text("mode"), core), solve_screenshot),
      command("add_screenshot", on_main, reads(u32("displayIndex"), core), add_screenshot),
      command("drop_screenshot", on_main, reads(u64("id"), core), drop_screenshot),
      command("clear_screenshots", on_main, reads(core), clear_screenshots),
      command("explain_selection", on_main, reads(text("fragment"), text("context"), core), explain_selection),
      command("set_interview_language", on_main, reads(text("context"), core), set_interview_language),
      command("list_displays", on_main, reads(), list_displays),
  };
  return rows;
}

}  // namespace

std::span<const Command> commands() { return table(); }

bool dispatch_command(shell::App& app, shell::CommandCall call) {
  const auto& rows = table();
  // The first row with the name wins, so a second row under the same name would not be reached.
  const auto row = std::ranges::find(rows, std::string_view(call.name), &Command::name);
  if (row == rows.end()) return false;
  // A task row moves the call into its task, so call must not be used after this line.
  row->start(app, call);
  return true;
}

}  // namespace kw::lib
