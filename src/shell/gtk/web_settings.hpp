#pragma once
// The WebKit settings that fit the program's three windows of one small page, packaged in the
// program: what a browser keeps for many pages and for navigating between them costs memory
// here and buys nothing. Header-only, so that the memory benchmark's reference program can
// apply exactly the same settings. Main thread only.
#include <webkit2/webkit2.h>

#include <string_view>

namespace kw::shell::gtk {

// Turns off the WebKit feature named `identifier`; a WebKit without it is left as it is.
inline void turn_off_feature(WebKitSettings* settings, std::string_view identifier) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0, n = webkit_feature_list_get_length(features); i < n; ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (identifier == webkit_feature_get_identifier(feature)) webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);
}

// For the one context of the three views: no memory or disk cache of resources, which the
// page's own scheme serves from memory anyway.
inline void apply_small_page_context(WebKitWebContext* context) {
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

// For each view: no back/forward cache (the views never navigate away), and no accelerated
// compositing, which on a machine without a GPU driver renders through a software GL stack
// that costs far more memory than the page itself; only a view shown transparent needs it.
// Scrolled areas (the answer, the settings panel) scroll on the page's own thread: with
// accelerated compositing, WebKit otherwise moves them on its scrolling thread, and the
// window is not drawn again for that move, nor for what changes inside the area afterwards,
// so that only the scrollbar follows. Set before the page loads, as the compositing may
// begin while it runs.
inline void apply_small_page_settings(WebKitSettings* settings) {
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  turn_off_feature(settings, "AsyncOverflowScrolling");
}

// A view shown transparent, where a compositor runs, is rendered with accelerated compositing:
// the other path blends each repainted area over what the view showed before, so translucent
// content would keep old pixels under the new. It is never switched back: the web process
// does not survive leaving accelerated compositing while it runs.
inline void use_accelerated_compositing(WebKitSettings* settings) {
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
}

}  // namespace kw::shell::gtk
