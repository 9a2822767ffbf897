/*
 * Parses semantic versions strictly, prints them back and orders them by precedence. `parse` cuts
 * the text from the right, build metadata first, then the pre-release, then the three core
 * numbers, and gives nullopt at the first malformed piece. The ordering relies on that validation:
 * numeric identifiers are compared by length first, which holds only without leading zeros.
 */
#include "base/semver.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace kw {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits without a leading zero, of any length.
bool is_numeric_identifier(std::string_view s) { return is_digits(s) && (s.size() == 1 || s[0] != '0'); }

// Numeric identifiers compared as numbers, however long: the shorter is the smaller.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // Without leading zeros more digits mean a larger number, so "9" sorts below "10" with no
  // conversion that could overflow.
  if (a.size() != b.size()) return a.size() <=> b.size();
  // At equal length the order of the characters is the order of the numbers.
  return a.compare(b) <=> 0;
}

// A version's major, minor or patch number.
std::optional<std::uint64_t> numeric(std::string_view s) {
  if (!is_numeric_identifier(s)) return std::nullopt;
  std::uint64_t v = 0;
  // A number above the 64-bit range sets `ec` and is rejected rather than wrapped.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool valid_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Keeps empty parts, so "1..2" gives "1", "" and "2", and empty text gives one empty part. The
// callers' checks then reject stray separators.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos - start));
    if (pos == std::string_view::npos) return parts;
    start = pos + 1;
  }
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // The plus is cut before the dash is looked for, because build metadata may contain dashes:
  // "1.0.0+a-b" has no pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    for (auto id : split(v.build, '.'))
      if (!valid_identifier(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to the identifiers, as in "1.0.0-x-y".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      // "1.0.0-01" fails here, while "1.0.0-0a" passes because "0a" is not all digits. Build
      // identifiers have no such rule.
      if (!valid_identifier(id) || (is_digits(id) && !is_numeric_identifier(id))) return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  const auto major = numeric(core[0]), minor = numeric(core[1]), patch = numeric(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A version without pre-release identifiers ranks above one with them.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    // Digits compare as numbers and rank below identifiers with letters or dashes: "alpha.2" <
    // "alpha.10" < "alpha.beta".
    const bool na = is_digits(a.pre[i]), nb = is_digits(b.pre[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) c = compare_numeric(a.pre[i], b.pre[i]);
    else if (na) c = std::strong_ordering::less;
    else if (nb) c = std::strong_ordering::greater;
    else c = a.pre[i].compare(b.pre[i]) <=> 0;
    if (c != 0) return c;
  }
  // When all shared identifiers are equal the longer list is greater, so "alpha" < "alpha.1".
  // Build metadata plays no part, even in equality.
  return a.pre.size() <=> b.pre.size();
}

}  // namespace kw
