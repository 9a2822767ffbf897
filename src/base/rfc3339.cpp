/*
 * Parses an RFC 3339 timestamp strictly from left to right and turns it into UTC seconds, a
 * nanosecond fraction and the written offset in minutes. The small readers share one position and
 * move it forward; the first mismatch ends the parse with nullopt. unix_millis then reduces such a
 * value to whole milliseconds.
 */
#include "base/rfc3339.hpp"

namespace kw {

namespace {

// Reads exactly `n` digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, int n) {
  // Checked once for all n digits, so the loop cannot run past the end.
  if (pos + static_cast<std::size_t>(n) > text.size()) return std::nullopt;
  int value = 0;
  for (int i = 0; i < n; ++i) {
    const char c = text[pos++];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. For 1970-01-01, y becomes 1969,
  // era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<DateTime> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  const auto year = digits(text, pos, 4);
  if (!year || !expect(text, pos, '-')) return std::nullopt;
  const auto month = digits(text, pos, 2);
  if (!month || *month < 1 || *month > 12 || !expect(text, pos, '-')) return std::nullopt;
  const auto day = digits(text, pos, 2);
  // The month has passed its range check by now, which days_in_month needs for its array index.
  if (!day || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) return std::nullopt;
  ++pos;
  const auto hour = digits(text, pos, 2);
  if (!hour || *hour > 23 || !expect(text, pos, ':')) return std::nullopt;
  const auto minute = digits(text, pos, 2);
  if (!minute || *minute > 59 || !expect(text, pos, ':')) return std::nullopt;
  const auto second = digits(text, pos, 2);
  if (!second || *second > 60) return std::nullopt;  // 60: a leap second

  std::uint32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    std::uint32_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // For ".25" this adds 200,000,000 and 50,000,000. After nine digits scale is 0.
      nanos += static_cast<std::uint32_t>(text[pos] - '0') * scale;  // digits past the ninth are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }

  int offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos++] == '-' ? -1 : 1;
    const auto oh = digits(text, pos, 2);
    if (!oh || *oh > 23 || !expect(text, pos, ':')) return std::nullopt;
    const auto om = digits(text, pos, 2);
    if (!om || *om > 59) return std::nullopt;
    // The sign covers hours and minutes together: "-05:30" gives -330.
    offset = sign * (*oh * 60 + *om);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // A second of 60 runs on into the next minute, so 23:59:60 equals 00:00:00 of the following day.
  const std::int64_t local = days * 86400 + *hour * 3600 + *minute * 60 + *second;
  // Local time is ahead of UTC for a positive offset, hence the subtraction.
  return DateTime{local - std::int64_t{offset} * 60, nanos, offset};
}

std::int64_t unix_millis(const DateTime& instant) {
  const std::int64_t millis_of_second = instant.nanos / 1'000'000;
  if (instant.unix_seconds >= 0 || instant.nanos == 0) return instant.unix_seconds * 1000 + millis_of_second;
  // Before the epoch the fraction moves the instant toward zero: truncate toward zero too.
  const std::int64_t below = (1'000'000'000 - instant.nanos) / 1'000'000;
  // For -2 seconds and 250,000,000 nanoseconds, below is 750 and the result -1000 - 750 = -1750.
  return (instant.unix_seconds + 1) * 1000 - below;
}

}  // namespace kw
