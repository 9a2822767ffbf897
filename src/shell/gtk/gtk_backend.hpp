#pragma once
// The program's desktop shell: GTK 3 with WebKitGTK on X11. This header names no GTK type,
// so the entry point can include it.
#include <memory>

#include "config/context.hpp"
#include "shell/app.hpp"

namespace kw::shell::gtk {

// Opens the display, sets up the web context that serves the page and initialises the
// plug-ins in order. An error (no display, a plug-in that fails) is for the caller to
// report; nothing is shown until `Application::run`.
Result<std::unique_ptr<Application>> build_gtk_application(AppParts parts, const config::AppContext& context);

// Set only by the desktop tests: a file whose script runs at document end in every page.
inline constexpr const char* test_hook_page_script_variable = "KW_TEST_HOOK_PAGE_SCRIPT";

}  // namespace kw::shell::gtk
