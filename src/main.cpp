// The program's entry: start-up with the GTK desktop shell and its plug-ins.
#include <memory>

#include "config/updater.hpp"
#include "lib/hotkeys.hpp"
#include "lib/startup.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/plugins.hpp"

int main() {
  kw::lib::ShellBackend backend;
  backend.build = kw::shell::gtk::build_gtk_application;
  backend.url_opener = [] { return std::make_unique<kw::shell::OpenerPlugin>(true); };
  backend.updater = [] { return std::make_unique<kw::shell::UpdaterPlugin>(kw::config::updater_settings()); };
  backend.process_control = [] { return std::make_unique<kw::shell::ProcessPlugin>(); };
  backend.global_shortcuts = [] {
    return std::make_unique<kw::shell::GlobalShortcutPlugin>(kw::lib::shortcut_table(), kw::lib::on_global_shortcut);
  };
  kw::lib::executable_main(std::move(backend));
}
