#pragma once
// The packaged page, served to the web views from a URI scheme of our own: exact path
// match in the compiled asset table, no file system, the security policy sent as a
// response header.
#include <webkit2/webkit2.h>

#include <string>

#include "config/assets.hpp"
#include "shell/gtk/page_origin.hpp"

namespace kw::shell::gtk {

// Serves `assets` under `policy` on `context`. Main thread; lives for the process.
void register_page_scheme(WebKitWebContext* context, const config::AssetContainer& assets, std::string policy);

}  // namespace kw::shell::gtk
