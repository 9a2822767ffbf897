/*
 * Passes the build settings on through functions and derives the API origin and the parsed version
 * from compiled text.
 */
#include "config/identity.hpp"

#include <stdexcept>

#include "config/build_settings.hpp"

namespace kw::config {

std::string_view app_identifier() { return build::app_identifier; }
std::string_view credential_service() { return build::app_identifier; }
std::string_view api_host() { return build::api_host; }
std::string_view site_host() { return build::site_host; }
std::string_view update_host() { return build::update_host; }

std::string api_origin() { return "https://" + std::string(api_host()); }

SemVer version() {
  auto v = SemVer::parse(version_text);
  // Dereferencing an empty parse result would be undefined, so a malformed version text stops here
  // with an exception.
  if (!v) throw std::runtime_error("invalid version text " + std::string(version_text));
  return *v;
}

}  // namespace kw::config
