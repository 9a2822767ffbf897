#pragma once
// The page's console output on standard error: one "[ui] console: {level}: {text}" line
// per message, however many lines the message holds.
#include <string_view>

namespace kw::shell::gtk {

// `message` is what the page interface posts: {"level": …, "text": …} as JSON text.
// Anything else is dropped.
void forward_console_message(std::string_view message);

}  // namespace kw::shell::gtk
