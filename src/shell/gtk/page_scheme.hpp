#pragma once
// The packaged page, served to the web views from a URI scheme of our own: exact path
// match in the compiled asset table, no file system, the security policy sent as a
// response header.
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "config/assets.hpp"

namespace kw::shell::gtk {

inline constexpr std::string_view page_scheme = "kestrowl";
inline constexpr std::string_view page_origin = "kestrowl://localhost";

// The address of a window record's `url` ("index.html") on the page's origin.
std::string page_url(std::string_view record_url);

// Whether `uri` is on the page's origin.
bool is_page_origin(std::string_view uri);

// Serves `assets` under `policy` on `context`. Main thread; lives for the process.
void register_page_scheme(WebKitWebContext* context, const config::AssetContainer& assets, std::string policy);

}  // namespace kw::shell::gtk
