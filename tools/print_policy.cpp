// Prints the security policy exactly as the shell sends it with the packaged page, so
// that the page's browser tests serve the built page under the same policy.
#include <cstdio>
#include <string>

#include "config/csp.hpp"

int main() {
  const std::string policy = kw::config::served_security_policy();
  std::fwrite(policy.data(), 1, policy.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
