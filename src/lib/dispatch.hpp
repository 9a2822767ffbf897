#pragma once
// The one handler of the page's program commands.
#include <span>

#include "lib/command_table.hpp"
#include "shell/app.hpp"

namespace kw::lib {

// Runs the command the call names, matched byte for byte on the whole name. True when the
// name is a command: by then the call is answered (main-thread commands) or handed to its
// task. False, without answering, for any other name.
bool dispatch_command(shell::App& app, shell::CommandCall call);

// The table, in a fixed order.
std::span<const Command> commands();

}  // namespace kw::lib
