/*
 * Turns one JSON message from a page into one log line, with control characters in both fields
 * escaped.
 */
#include "shell/gtk/page_console.hpp"

#include "base/json.hpp"
#include "base/log.hpp"

namespace kw::shell::gtk {

void forward_console_message(std::string_view message) {
  const auto parsed = json::parse(message);
  if (!parsed || !parsed->is_object()) return;
  // Without a level, {"text":"hi"} is logged as "log: hi".
  const auto level = json::defaulted<std::string>(*parsed, "level", "log").value_or("log");
  const auto text = json::defaulted<std::string>(*parsed, "text", "").value_or("");
  log("[ui] console: {}: {}", escape_controls(level), escape_controls(text));
}

}  // namespace kw::shell::gtk
