// The signature file of an update package, checked against one package and a throw-away key
// made for these seeds with minisign; the same bytes are also read as a key file and as the
// configured key.
#include "fuzz.hpp"
#include "update/signature.hpp"

using namespace kw;

namespace {

constexpr std::string_view key_file =
    "untrusted comment: minisign public key CFDF474A0FA4C484\n"
    "RWSExKQPSkffzwrvZfrnp1Kmhu4vVwvsKo18mCiklrNk0e49/URO5t/0\n";
constexpr std::string_view package = "kestrowl fuzz package\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto key = update::parse_public_key(key_file);
  fuzz::check(key.has_value(), "the seeds' key reads");
  const auto text = fuzz::text_of(data, size);
  (void)update::verify_package(package, text, *key, "1.6.0", "linux-x86_64");
  (void)update::parse_public_key(text);
  (void)update::read_public_key(text);
  return 0;
}
