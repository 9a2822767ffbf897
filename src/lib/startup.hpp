#pragma once
// Start-up, the set-up hook and the exit hook. `run` assembles the desktop-shell application
// from the backend's plug-ins, the two managed states, the command handler and the set-up
// hook, has the compiled configuration built on a thread of its own, and runs the event loop
// until the process ends. Every failure before the loop runs ends the process with status 101.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "config/context.hpp"
#include "core/app_core.hpp"
#include "shell/app.hpp"

namespace kw::lib {

inline constexpr int fatal_exit_status = 101;

using BuildApplication =
    std::function<shell::Result<std::unique_ptr<shell::Application>>(shell::AppParts, const config::AppContext&)>;
using MakePlugin = std::function<std::unique_ptr<shell::Plugin>()>;

// What a desktop-shell backend offers start-up. The plug-ins are registered in the order
// of the fields; a backend without one leaves it empty.
struct ShellBackend {
  BuildApplication build;
  MakePlugin url_opener;        // clicked web, mail and telephone links go to the system
  MakePlugin updater;
  MakePlugin process_control;   // exit and restart for the page
  MakePlugin global_shortcuts;
};

[[noreturn]] void executable_main(ShellBackend backend);
[[noreturn]] void executable_main(BuildApplication build);
[[noreturn]] void run(ShellBackend backend);

// `run` up to the built application: the error is the fatal message.
shell::Result<std::unique_ptr<shell::Application>> build_application(ShellBackend backend);

// The program's own signal settings, made first in `run`: a write past the file-size limit
// then fails with EFBIG, which the install reports, instead of ending the process.
void set_process_signals();

// The allocator's settings, made first in `run`: a block of `mapped_block_bytes` or more (a
// screen's pixels, its PNG and base64, a request's body, a block of deflated rows) is mapped
// on its own and given back when freed. Left to itself, glibc raises that threshold to the
// largest block freed so far, and the point at which an arena gives back its free top to
// twice that: the blocks of every solve then stay, freed, in the arena of whichever thread
// made them, and each thread's arena grows with the screens it has worked on.
inline constexpr std::size_t mapped_block_bytes = std::size_t{128} << 10;  // glibc's starting value
void set_process_allocator();

// Writes the message and ends the process with status 101.
[[noreturn]] void fatal(std::string_view message);

void setup_app(shell::App& app);

// The set-up hook with the update tasks it starts: one check at once, then the loop.
struct UpdateTasks {
  std::function<Task<>(shell::App&)> check;
  std::function<Task<>(shell::App&)> loop;
};
UpdateTasks default_update_tasks();
void setup_app_with(shell::App& app, const UpdateTasks& updates);

// Whether the windows are excluded from screen capture, from KW_NO_CAPTURE_PROTECT's raw
// value: any valid UTF-8 (the empty text too) turns it off.
bool capture_protection(const char* no_capture_protect);

void on_run_event(shell::App& app, const shell::RunEvent& event);

// The exit hook with the settle it waits for, which tells whether its deadline passed.
using ExitSettle = std::function<bool(core::AppCore&)>;
void on_run_event_with(shell::App& app, const shell::RunEvent& event, const ExitSettle& settle);

// "None", or "Some(" the code ")".
std::string exit_code_text(std::optional<std::int32_t> code);

}  // namespace kw::lib
