// Date-times of the service's replies (expiry of a token or a pass).
#include "base/rfc3339.hpp"
#include "fuzz.hpp"

using namespace kw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto instant = parse_rfc3339(fuzz::text_of(data, size));
  if (!instant) return 0;
  fuzz::check(instant->nanos < 1'000'000'000u, "the fraction is under a second");
  (void)unix_millis(*instant);
  return 0;
}
