/*
 * Builds the policy text around the API host, then extends it with script sources for serving.
 */
#include "config/csp.hpp"

#include "config/assets.hpp"
#include "config/identity.hpp"

namespace kw::config {

std::string content_security_policy() {
  const std::string host(api_host());
  return "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'self' https://" +
         host + " wss://" + host;
}

std::string served_security_policy() {
  std::string policy = content_security_policy() + "; script-src 'self'";
  // Each hash follows a space because the sources form one space-separated list within script-src.
  for (auto hash : packaged_page().script_hashes) {
    policy += ' ';
    policy += hash;
  }
  return policy;
}

}  // namespace kw::config
