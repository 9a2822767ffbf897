/*
 * Decodes an event name into Unicode scalars and tests them one by one, so the name is accepted or
 * refused as a whole.
 */
#include "shell/app_handle.hpp"

#include <glib.h>

#include "base/text.hpp"

namespace kw::shell {
namespace {

// Letters and numbers of every script, from GLib's Unicode tables.
bool is_letter_or_number(char32_t c) {
  if (g_unichar_isalpha(c)) return true;
  // Numbers need the category: the Roman numeral Ⅷ is a letter number and ² an other number.
  switch (g_unichar_type(c)) {
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
  const auto scalars = text::decode(name);
  if (!scalars) return false;
  for (const char32_t c : *scalars) {
    if (c == '-' || c == '/' || c == ':' || c == '_') continue;
    if (!is_letter_or_number(c)) return false;
  }
  return true;
}

}  // namespace kw::shell
