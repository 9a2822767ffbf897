#pragma once
// Who the program is: names, version, identifier and the hosts it talks to.
#include <string>
#include <string_view>

#include "base/semver.hpp"

namespace kw::config {

inline constexpr std::string_view product_name = "Kestrowl";
inline constexpr std::string_view executable_name = "kestrowl";
inline constexpr std::string_view version_text = "1.5.15";
inline constexpr std::string_view description = "Live interview help: transcript, answers and screen solving";
inline constexpr std::string_view authors = "Kestrowl";

// The reverse-domain application identifier; the credential store's service name is the
// same value, so a build that changes one changes both.
std::string_view app_identifier();
std::string_view credential_service();

std::string_view api_host();
std::string_view site_host();
std::string_view update_host();

// "https://" and the API host: no port, no path, no trailing slash.
std::string api_origin();

// The version text as a semantic version; throws when it cannot be parsed.
SemVer version();

}  // namespace kw::config
