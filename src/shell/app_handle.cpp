#include "shell/app_handle.hpp"

#include <glib.h>

#include "base/text.hpp"

namespace kw::shell {
namespace {

// Letters and numbers of every script, from GLib's Unicode tables.
bool is_letter_or_number(char32_t c) {
  if (g_unichar_isalpha(c)) return true;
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
  if (!text::is_valid_utf8(name)) return false;
  for (std::size_t i = 0; i < name.size();) {
    const auto b0 = static_cast<unsigned char>(name[i]);
    const std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b0 : (b0 & (0x7F >> len));
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3F);
    i += len;
    if (c == '-' || c == '/' || c == ':' || c == '_') continue;
    if (!is_letter_or_number(c)) return false;
  }
  return true;
}

}  // namespace kw::shell
