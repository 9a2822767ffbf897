#pragma once
#include <string>

namespace kw::config {

// The page's content security policy; the development policy is the same text.
std::string content_security_policy();

// The policy as the shell sends it: the script hashes of the packaged page added to
// the script sources.
std::string served_security_policy();

}  // namespace kw::config
