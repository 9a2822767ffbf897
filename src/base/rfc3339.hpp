#pragma once
// RFC 3339 date-times ("2025-01-31T12:00:00Z", "2025-01-01T03:00:00.5+03:00"). The
// instant is kept as whole seconds and nanoseconds so that far-future dates fit.
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kw {

struct DateTime {
  std::int64_t unix_seconds = 0;  // of the instant, the offset applied
  std::uint32_t nanos = 0;        // 0 to 999,999,999, always added to `unix_seconds`
  std::int32_t offset_minutes = 0;

  // Compared as instants, whatever the offset.
  friend auto operator<=>(const DateTime& a, const DateTime& b) {
    if (auto c = a.unix_seconds <=> b.unix_seconds; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
  friend bool operator==(const DateTime& a, const DateTime& b) { return (a <=> b) == 0; }
};

std::optional<DateTime> parse_rfc3339(std::string_view text);

// Unix milliseconds, truncated toward zero.
std::int64_t unix_millis(const DateTime& instant);

}  // namespace kw
