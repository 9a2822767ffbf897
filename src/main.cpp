#include <cstdio>

#include "base/log.hpp"
#include "config/assets.hpp"
#include "config/context.hpp"
#include "core/app_core.hpp"

int main() {
  auto core = kw::core::app_core_new();
  const auto context = kw::config::generated_context_call(kw::config::packaged_page());
  kw::log("[start] {} {}: the desktop shell is not built yet", context.identity.product_name,
          context.identity.version_text);
  return 1;
}
