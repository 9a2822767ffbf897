#pragma once
// Semantic versions (major.minor.patch, optional pre-release and build metadata).
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  std::string build;             // ignored for ordering

  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;

  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
};

}  // namespace kw
