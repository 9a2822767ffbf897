// The program's entry: start-up with the GTK desktop shell and its plug-ins.
#include "config/updater.hpp"
#include "lib/startup.hpp"
#include "program_backend.hpp"

int main() { kw::lib::executable_main(kw::program_backend(kw::config::updater_settings())); }
