/*
 * Routes the page's calls and answers the shell commands among them. A name containing `|` goes to
 * `ShellCommands::serve`, which checks it against the access rules, looks it up in a fixed table
 * and runs the body found there; any other name goes to the program's own handler. Bodies are
 * plain functions that read their arguments from a `Call` and return a value or an error text, and
 * `serve` alone turns that result into the resolver's answer. The listener id counter is the state
 * that calls share and change.
 */
#include "shell/shell_commands.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>

#include "shell/plugins.hpp"

namespace kw::shell {
namespace {

using json::Json;

// What a body gets to work with. It holds views and references into the `CommandCall` and the
// `ShellCommands` that `serve` is working on, so a body must not keep it, or anything it refers
// to, past its return.
struct Call {
  std::string_view name;
  App& app;
  std::atomic<std::uint64_t>& next_listener_id;
  const config::AccessRules& rules;
  const Json& args;
};

using Body = Result<Json> (*)(Call&);

std::unexpected<std::string> bad_args(const Call& c, std::string_view problem) {
  return std::unexpected("invalid args for command " + std::string(c.name) + ": " + std::string(problem));
}

template <class T>
Result<T> arg(const Call& c, std::string_view key) {
  auto v = json::required<T>(c.args, key);
  if (!v) return bad_args(c, v.error());
  return v;
}

template <class T>
Result<T> arg_or(const Call& c, std::string_view key, T fallback) {
  auto v = json::defaulted<T>(c.args, key, std::move(fallback));
  if (!v) return bad_args(c, v.error());
  return v;
}

// Window commands act on the window named by the `label` argument, which need not be the one that
// made the call. An unknown label is reported as a bad argument.
Result<WindowPtr> target_window(const Call& c) {
  auto label = arg<std::string>(c, "label");
  if (!label) return std::unexpected(label.error());
  auto w = c.app.window(*label);
  if (!w) return bad_args(c, "window not found: " + *label);
  return w;
}

Json position_json(Position p) { return {{"x", p.x}, {"y", p.y}}; }
Json size_json(Size s) { return {{"width", s.width}, {"height", s.height}}; }
// Lets `window_query` take a plain number, as it needs a function for the JSON form.
Json number_json(double v) { return v; }

// No monitor is a valid answer, given as null; only a failed read becomes an error, in
// `window_query`.
Json monitor_json(const std::optional<Monitor>& m) {
  if (!m) return nullptr;
  return {{"name", m->name},
          {"position", position_json(m->bounds.position)},
          {"size", size_json(m->bounds.size)},
          {"workArea", {{"position", position_json(m->work_area.position)}, {"size", size_json(m->work_area.size)}}},
          {"scaleFactor", m->scale_factor}};
}

// A logical value from the page as physical pixels of a window with `scale`.
Result<double> scaled(const Call& c, std::string_view key, double scale, double low, double high) {
  auto v = arg<double>(c, key);
  if (!v) return std::unexpected(v.error());
  // Rounded before the range check, so that the value checked is the very one the callers cast:
  // 400.5 at scale 1.5 is 600.75 and becomes 601.
  const double physical = std::round(*v * scale);
  // The casts in the callers are undefined for a value outside the integer type, so it is refused
  // here. NaN needs the explicit test, since both comparisons are false for it.
  if (!std::isfinite(physical) || physical < low || physical > high)
    return bad_args(c, fmt::format("`{}` is out of range", key));
  return physical;
}

// When the scale cannot be read, logical and physical pixels are taken as equal.
double scale_of(const Window& w) { return w.scale_factor().value_or(1.0); }

Result<Json> done(Result<> r) {
  if (!r) return std::unexpected(r.error());
  return Json(nullptr);
}

Result<Json> event_listen(Call& c) {
  auto event = arg<std::string>(c, "event");
  if (!event) return std::unexpected(event.error());
  if (!is_valid_event_name(*event)) return bad_args(c, "invalid event name: " + *event);
  // `fetch_add` gives the value before the increment, so each call gets its own id. The event name
  // is not stored.
  return Json(c.next_listener_id.fetch_add(1));
}

Result<Json> event_unlisten(Call& c) {
  // Handlers live in the page; the shell only checks the call.
  if (auto event = arg<std::string>(c, "event"); !event) return std::unexpected(event.error());
  if (auto id = arg<std::uint64_t>(c, "eventId"); !id) return std::unexpected(id.error());
  return Json(nullptr);
}

Result<Json> event_emit(Call& c) {
  auto event = arg<std::string>(c, "event");
  if (!event) return std::unexpected(event.error());
  if (!is_valid_event_name(*event)) return bad_args(c, "invalid event name: " + *event);
  // A missing payload is sent as null.
  auto payload = arg_or<Json>(c, "payload", nullptr);
  if (!payload) return std::unexpected(payload.error());
  if (!c.app.emit(*event, json::write(*payload))) return std::unexpected("event " + *event + " was not delivered");
  return Json(nullptr);
}

Result<Json> window_get_all(Call& c) {
  Json labels = Json::array();
  for (const auto& w : c.app.windows()) labels.push_back(w->label());
  return labels;
}

// A read of the calling window's state, answered in its JSON form.
template <auto Read, auto Form>
Result<Json> window_query(Call& c) {
  auto w = target_window(c);
  if (!w) return std::unexpected(w.error());
  // `Read` is a member function of `Window` fixed at compile time, so each table entry is its own
  // instance and still fits the plain `Body` pointer.
  auto value = ((**w).*Read)();
  if (!value) return std::unexpected(value.error());
  return Form(*value);
}

Result<Json> window_set_size(Call& c) {
  auto w = target_window(c);
  if (!w) return std::unexpected(w.error());
  const double scale = scale_of(**w);
  // The signed maximum, though the size is unsigned: the limit fits both kinds of 32-bit integer.
  constexpr double most = std::numeric_limits<std::int32_t>::max();
  auto width = scaled(c, "width", scale, 0, most);
  if (!width) return std::unexpected(width.error());
  auto height = scaled(c, "height", scale, 0, most);
  if (!height) return std::unexpected(height.error());
  // Reached only when both sides are valid, so a bad height does not leave the width changed
  // alone.
  return done((*w)->set_size({static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)}));
}

Result<Json> window_set_position(Call& c) {
  auto w = target_window(c);
  if (!w) return std::unexpected(w.error());
  const double scale = scale_of(**w);
  // Negative positions are allowed, unlike sizes: -10.5 at scale 2 becomes -21.
  constexpr double low = std::numeric_limits<std::int32_t>::min(), high = std::numeric_limits<std::int32_t>::max();
  auto x = scaled(c, "x", scale, low, high);
  if (!x) return std::unexpected(x.error());
  auto y = scaled(c, "y", scale, low, high);
  if (!y) return std::unexpected(y.error());
  return done((*w)->set_position({static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y)}));
}

template <Result<> (Window::*Operation)()>
Result<Json> window_operation(Call& c) {
  auto w = target_window(c);
  if (!w) return std::unexpected(w.error());
  return done(((**w).*Operation)());
}

Result<Json> opener_open_url(Call& c) {
  auto url = arg<std::string>(c, "url");
  if (!url) return std::unexpected(url.error());
  // The check yields a text only on refusal, and must come before the address is handed to the
  // system.
  if (auto refused = config::check_open_url(c.rules, *url)) return std::unexpected(*refused);
  return done(c.app.open_url(*url));
}

Result<Json> process_exit(Call& c) {
  auto code = arg_or<std::int32_t>(c, "code", 0);
  if (!code) return std::unexpected(code.error());
  c.app.exit(*code);
  return Json(nullptr);
}

Result<Json> process_restart(Call& c) {
  c.app.restart();
  return Json(nullptr);
}

// The shell commands this shell serves: what the page uses (the rest of the granted set
// is rejected as not supported).
struct Served {
  std::string_view name;
  Body body;
};

// An entry here is not enough for a command to run: `serve` also wants the access rules to grant
// it and its module to be served.
constexpr Served served_commands[] = {
    {"event|listen", event_listen},
    {"event|unlisten", event_unlisten},
    {"event|emit", event_emit},
    {"window|get_all_windows", window_get_all},
    {"window|current_monitor", window_query<&Window::current_monitor, monitor_json>},
    {"window|inner_size", window_query<&Window::inner_size, size_json>},
    {"window|outer_size", window_query<&Window::outer_size, size_json>},
    {"window|outer_position", window_query<&Window::outer_position, position_json>},
    {"window|scale_factor", window_query<&Window::scale_factor, number_json>},
    {"window|set_size", window_set_size},
    {"window|set_position", window_set_position},
    {"window|show", window_operation<&Window::show>},
    {"window|hide", window_operation<&Window::hide_from_page>},
    {"window|start_dragging", window_operation<&Window::start_dragging>},
    {"opener|open_url", opener_open_url},
    {"process|exit", process_exit},
    {"process|restart", process_restart},
};

// Modules of the shell itself; the others belong to plug-ins.
constexpr std::string_view core_modules[] = {"event", "window"};

}  // namespace

ShellCommands::ShellCommands(config::AccessRules rules, std::vector<std::string> plugins)
    : rules_(std::move(rules)), plugins_(std::move(plugins)) {}

bool ShellCommands::module_served(std::string_view module) const {
  for (auto core : core_modules)
    if (module == core) return true;
  for (const auto& p : plugins_)
    if (module == p) return true;
  return false;
}

void ShellCommands::serve(App& app, CommandCall call, bool from_packaged_page) {
  auto& resolver = *call.resolver;
  // Comes first, so a call that the rules refuse gets their text, whether or not the command
  // exists here.
  if (auto rejected = config::check_shell_command(rules_, call.name, call.window_label, from_packaged_page))
    return resolver.reject(*rejected);

  // The part before the bar: `window|show` gives `window`.
  const std::string_view module = std::string_view(call.name).substr(0, call.name.find('|'));
  const Served* served = nullptr;
  for (const auto& s : served_commands)
    if (s.name == call.name) served = &s;
  // `process|exit` is in the table, yet is refused here unless `process` is among the plug-in
  // names given to the constructor.
  if (!served || !module_served(module)) return resolver.reject(not_supported_text(call.name));

  const auto* args = std::get_if<json::Json>(&call.args);
  if (!args) return resolver.reject("Command " + call.name + " takes a JSON object of arguments, not raw bytes");

  Call c{call.name, app, next_listener_id_, rules_, *args};
  auto result = served->body(c);
  if (!result) return resolver.reject(result.error());
  resolver.resolve(std::move(*result));
}

void route_page_call(App& app, ShellCommands& shell_commands, const CommandHandler& handler, CommandCall call,
                     bool from_packaged_page) {
  if (call.name.find('|') != std::string::npos) return shell_commands.serve(app, std::move(call), from_packaged_page);
  // Taken, like the name, before `call` is moved into the handler, because the rejection below
  // needs both.
  auto resolver = call.resolver;
  const std::string name = call.name;
  // A handler that returns false has not taken the command, and the call is rejected here; one
  // that returns true must see to the answer itself. An empty handler counts as not taking it.
  if (!handler || !handler(app, std::move(call))) resolver->reject(command_not_found_text(name));
}

}  // namespace kw::shell
