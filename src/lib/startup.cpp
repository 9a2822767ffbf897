/*
 * Builds the application from a backend's plug-ins, runs its event loop and ends the process when
 * start-up fails. The building steps turn exceptions into error texts, and run turns such a text
 * into the fatal exit. The core and the update state are handed to the builder as managed states,
 * which is how the hooks reach the core later. The set-up hook attaches the core to the
 * application, styles the windows and starts the update tasks; the exit hook waits for the session
 * to settle.
 */
#include "lib/startup.hpp"

#include <malloc.h>

#include <csignal>
#include <cstdlib>
#include <exception>

#include "base/data_folder.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "config/assets.hpp"
#include "core/credential_store.hpp"
#include "core/session.hpp"
#include "lib/dispatch.hpp"
#include "lib/placement.hpp"
#include "lib/tray.hpp"
#include "shell/plugins.hpp"
#include "shell/process.hpp"
#include "update/real_updater.hpp"
#include "update/tasks.hpp"
#include "update/update_state.hpp"

namespace kw::lib {

namespace {

shell::Result<config::AppContext> build_context() {
  try {
    return config::generated_context_call(config::packaged_page());
  } catch (const ThreadStartError&) {
    return std::unexpected(std::string("unable to create thread with 8MiB stack"));
  } catch (const std::exception& e) {
    return std::unexpected("the generated configuration failed during creation: " + std::string(e.what()));
  }
}

// The updater follows the settings of the updater plug-in; without one there is none.
update::GetUpdater updater_of(const shell::Plugin& plugin) {
  if (const auto* updater = dynamic_cast<const shell::UpdaterPlugin*>(&plugin))
    return update::real_updater_from(updater->settings());
  return update::no_updater;
}

shell::AppParts assemble(const ShellBackend& backend) {
  shell::AppBuilder builder;
  auto updates = std::make_shared<update::UpdateState>();
  for (const MakePlugin* make :
       {&backend.url_opener, &backend.updater, &backend.process_control, &backend.global_shortcuts}) {
    if (!*make) continue;
    auto plugin = (*make)();
    // The four makers have one type, so the updater is recognised by the address of its field. Its
    // settings are read here because the next line moves the plug-in away.
    if (make == &backend.updater) updates->get_updater = updater_of(*plugin);
    builder.plugin(std::move(plugin));
  }
  // The device identifier and the web views' storage live there: without it nothing is kept.
  const auto dir = data_dir();
  // A failure is only logged; start-up goes on without the folder.
  if (auto ready = prepare_data_dir(dir); !ready)
    log("[start] data folder {}: {}; nothing will be kept between runs", dir.string(), ready.error());
  builder.manage(std::shared_ptr<core::AppCore>(core::app_core_new()));
  builder.manage(std::move(updates));
  builder.invoke_handler(dispatch_command);
  builder.setup(setup_app);
  return builder.take();
}

// For the tests of a restart: the descriptors the process was handed, before it opens any.
void list_descriptors_when_asked() {
  if (std::getenv("KW_TEST_HOOK_LIST_FDS"))
    log("[start] open descriptors: {}", fmt::join(shell::open_descriptors(), " "));
}

}  // namespace

void set_process_signals() { std::signal(SIGXFSZ, SIG_IGN); }

// Setting the threshold at all is what stops glibc from adjusting it, even though the value equals
// the one it starts with.
void set_process_allocator() { mallopt(M_MMAP_THRESHOLD, static_cast<int>(mapped_block_bytes)); }

void fatal(std::string_view message) {
  log("[start] {}", message);
  // std::_Exit runs no atexit handlers and no static destructors, so threads still running do not
  // lose the objects they use.
  std::_Exit(fatal_exit_status);
}

shell::Result<std::unique_ptr<shell::Application>> build_application(ShellBackend backend) {
  shell::AppParts parts;
  try {
    parts = assemble(backend);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  auto context = build_context();
  if (!context) return std::unexpected(context.error());
  shell::Result<std::unique_ptr<shell::Application>> app;
  try {
    app = backend.build(std::move(parts), *context);
  } catch (const std::exception& e) {
    // An exception joins the path of a returned error, so both get the same prefix below. An empty
    // build function ends here too, as std::bad_function_call.
    app = std::unexpected(std::string(e.what()));
  }
  if (!app) return std::unexpected("building the application failed: " + app.error());
  return app;
}

void run(ShellBackend backend) {
  set_process_allocator();
  // Has to come before build_application, so that the list shows only what the process was handed.
  list_descriptors_when_asked();
  set_process_signals();
  auto app = build_application(std::move(backend));
  if (!app) fatal(app.error());
  try {
    (*app)->run(on_run_event);
  } catch (const std::exception& e) {
    fatal(e.what());  // the shell failed before or while starting its loop
  }
  // Reached only if the loop returns. The function is declared [[noreturn]], so running off its
  // end would be undefined behaviour.
  std::abort();  // the event loop ends the process itself
}

void executable_main(ShellBackend backend) { run(std::move(backend)); }

// Starts without plug-ins: the four makers stay empty and assemble skips them.
void executable_main(BuildApplication build) {
  ShellBackend backend;
  backend.build = std::move(build);
  run(std::move(backend));
}

// The text itself is not interpreted: "0" turns the protection off just as "1" does. An unset
// variable, or bytes that are not valid UTF-8, leave it on.
bool capture_protection(const char* no_capture_protect) {
  return no_capture_protect == nullptr || !text::is_valid_utf8(no_capture_protect);
}

UpdateTasks default_update_tasks() {
  return {[](shell::App& app) { return update::check_for_update(app); },
          [](shell::App& app) { return update::update_loop(app); }};
}

void setup_app(shell::App& app) {
  setup_app_with(app, default_update_tasks());
  // The overlay's page asks first of all for the stored sign-in; opening the store (a session
  // with the Secret Service) now, while WebKit starts its processes, takes that off its answer.
  runtime().blocking_pool().post(core::open_credential_store);
}

// AppCore must already be among the managed states, as assemble arranges. The handle is made from
// an empty shared pointer, so it points at the application without owning it or keeping a count.
void setup_app_with(shell::App& app, const UpdateTasks& updates) {
  // The application outlives every holder of its handle: it ends the process.
  core::attach_app(*app.state().get<core::AppCore>(), shell::AppHandlePtr(shell::AppHandlePtr(), &app));
  (void)app.tray().remove_icon(tray_icon_id);
  const bool protect = capture_protection(std::getenv("KW_NO_CAPTURE_PROTECT"));
  for (const auto& window : app.windows()) {
    (void)window->set_content_protected(protect);
    // Styling comes before showing, so the overlay already has its non-activating style when it
    // appears. The other windows are styled but not shown here.
    style_window(*window);
    if (window->label() == overlay_label) {
      (void)window->show();
      (void)window->focus();
    }
  }
  // Both tasks are spawned, not awaited, so the hook returns without waiting for them. They are
  // given the application by reference and may run on long after this call.
  runtime().spawn(updates.check(app));
  runtime().spawn(updates.loop(app));
}

std::string exit_code_text(std::optional<std::int32_t> code) {
  return code ? "Some(" + std::to_string(*code) + ")" : "None";
}

void on_run_event_with(shell::App& app, const shell::RunEvent& event, const ExitSettle& settle) {
  if (event.kind != shell::RunEventKind::ExitRequested) return;
  log("[exit] ExitRequested (code={}) — settling session", exit_code_text(event.exit_code));
  const auto core = app.state().get<core::AppCore>();
  // This call blocks, so handling of the exit request goes no further until the session has
  // settled or the deadline has passed. The result is only logged and does not stop the exit.
  const bool timed_out = settle(*core);
  log("[exit] settle finished (timed_out={})", timed_out);
}

void on_run_event(shell::App& app, const shell::RunEvent& event) {
  on_run_event_with(app, event, [](core::AppCore& core) { return core::run_exit_settle(core); });
}

}  // namespace kw::lib
