#pragma once
// The program's desktop backend: the GTK shell with its plug-ins. The entry point uses it
// with the compiled updater settings; a desktop test runs the same program with its own.
#include <memory>

#include "config/updater.hpp"
#include "lib/hotkeys.hpp"
#include "lib/startup.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/plugins.hpp"

namespace kw {

inline lib::ShellBackend program_backend(config::UpdaterSettings updater) {
  lib::ShellBackend backend;
  backend.build = shell::gtk::build_gtk_application;
  backend.url_opener = [] { return std::make_unique<shell::OpenerPlugin>(true); };
  backend.updater = [updater = std::move(updater)] { return std::make_unique<shell::UpdaterPlugin>(updater); };
  backend.process_control = [] { return std::make_unique<shell::ProcessPlugin>(); };
  backend.global_shortcuts = [] {
    return std::make_unique<shell::GlobalShortcutPlugin>(lib::shortcut_table(), lib::on_global_shortcut);
  };
  return backend;
}

}  // namespace kw
