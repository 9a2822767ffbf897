/*
 * Gathers the compiled settings, access rules and page assets into one AppContext, either on the
 * caller's thread or on one with a larger stack.
 */
#include "config/context.hpp"

#include "base/thread.hpp"
#include "config/csp.hpp"
#include "config/identity.hpp"

namespace kw::config {

AppContext generated_context(const AssetContainer& assets) {
  AppContext ctx;
  ctx.identity = {std::string(product_name), std::string(executable_name), std::string(app_identifier()),
                  std::string(version_text), version()};
  ctx.windows = window_records;
  ctx.security_policy = content_security_policy();
  ctx.dev_security_policy = content_security_policy();
  ctx.updater = updater_settings();
  ctx.package = {std::string(product_name), std::string(version_text), std::string(authors), std::string(description),
                 std::string(executable_name)};
  ctx.access_rules = build_access_rules();
  // Only the address is kept, so the container must outlive the context and every copy of it.
  ctx.assets = &assets;
  ctx.icon = &default_icon;
  return ctx;
}

AppContext generated_context_call(const AssetContainer& assets) {
  // Capturing by reference works because the context is returned by value, after the lambda has
  // finished.
  return run_on_thread_with_stack(context_build_stack_bytes, [&] { return generated_context(assets); });
}

}  // namespace kw::config
