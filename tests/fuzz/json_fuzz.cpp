// The strict JSON reader under both rules for a key given twice. What reads is written, and
// the written form reads back to the same text.
#include "base/json.hpp"
#include "fuzz.hpp"

using namespace kw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  (void)json::parse(text, json::DuplicateKeys::refuse_when_read);
  const auto doc = json::parse(text);
  if (!doc) return 0;
  const std::string written = json::write(*doc);
  const auto again = json::parse(written);
  fuzz::check(again.has_value(), "what was read is written as JSON that reads again");
  fuzz::check(json::write(*again) == written, "the written form is stable");
  return 0;
}
