#pragma once
// The origin the packaged page is served from. Only its addresses may be shown in a web
// view, and only calls from them count as calls from the packaged page.
#include <string>
#include <string_view>

namespace kw::shell::gtk {

inline constexpr std::string_view page_scheme = "kestrowl";
inline constexpr std::string_view page_origin = "kestrowl://localhost";

// The address of a window record's `url` ("index.html") on the page's origin.
std::string page_url(std::string_view record_url);

// Whether `uri` is on the page's origin.
bool is_page_origin(std::string_view uri);

}  // namespace kw::shell::gtk
