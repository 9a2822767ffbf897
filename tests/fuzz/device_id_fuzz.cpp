// The device identifier read back from the data folder: whatever the file holds, the
// identifier is one the requests can carry, and the next start reads the same one.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/header_value.hpp"
#include "core/app_core.hpp"
#include "fuzz.hpp"

using namespace kw;
namespace fs = std::filesystem;

namespace {

// A folder of this run's own under the temporary folder, removed at exit.
const fs::path& folder() {
  static const fs::path made = [] {
    std::string pattern = (fs::temp_directory_path() / "kw-fuzz-device-id-XXXXXX").string();
    fuzz::check(::mkdtemp(pattern.data()) != nullptr, "a temporary folder");
    return fs::path(pattern);
  }();
  static const struct Removal {
    ~Removal() {
      std::error_code ignored;
      fs::remove_all(made, ignored);
    }
  } removal;
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path file = folder() / "device-id";
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                static_cast<std::streamsize>(size));
  const std::string id = core::load_or_create_device_id(file);
  fuzz::check(!id.empty() && id.size() <= core::max_device_id_bytes && is_valid_header_value(id),
              "the identifier can go out as a header");
  fuzz::check(core::load_or_create_device_id(file) == id, "the next start reads the same identifier");
  return 0;
}
