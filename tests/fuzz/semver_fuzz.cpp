// Semantic versions as a manifest offers them: two versions, one per line. Each that reads
// writes back to a version equal to it, and the two compare the same both ways round.
#include "base/semver.hpp"
#include "fuzz.hpp"

using namespace kw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  const auto newline = text.find('\n');
  const auto a = SemVer::parse(text.substr(0, newline));
  const auto b = newline == std::string_view::npos ? std::nullopt : SemVer::parse(text.substr(newline + 1));
  for (const auto& v : {a, b}) {
    if (!v) continue;
    const auto again = SemVer::parse(v->to_string());
    fuzz::check(again && *again == *v && again->build == v->build, "a version writes back to itself");
  }
  if (a && b) {
    fuzz::check((*a < *b) == (*b > *a), "the order is the same both ways round");
    fuzz::check((*a == *b) == (*b == *a), "equality is the same both ways round");
  }
  return 0;
}
