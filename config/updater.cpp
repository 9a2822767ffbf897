/*
 * Joins the configured update host and a fixed manifest path into the updater's single HTTPS
 * endpoint.
 */
#include "config/updater.hpp"

#include "config/build_settings.hpp"
#include "config/identity.hpp"

namespace kw::config {

UpdaterSettings updater_settings() {
  return {{"https://" + std::string(update_host()) + "/kestrowl-downloads/latest.json"}, build::updater_pubkey};
}

}  // namespace kw::config
