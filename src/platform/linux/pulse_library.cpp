#include "platform/linux/pulse_library.hpp"

#include <dlfcn.h>

namespace kw::platform::pulse {

namespace {

constexpr const char* library_file = "libpulse.so.0";

std::expected<Library, std::string> open_library() {
  // Never closed: streams and main loops may live until the process ends.
  void* handle = ::dlopen(library_file, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected(std::string("cannot load ") + library_file + ": " + ::dlerror());
  Library lib;
  std::string missing;
#define KW_PULSE_RESOLVE(name)                                                   \
  lib.name = reinterpret_cast<decltype(lib.name)>(::dlsym(handle, "pa_" #name)); \
  if (!lib.name && missing.empty()) missing = "pa_" #name;
  KW_PULSE_FUNCTIONS(KW_PULSE_RESOLVE)
#undef KW_PULSE_RESOLVE
  if (!missing.empty()) return std::unexpected(std::string(library_file) + " has no " + missing);
  return lib;
}

}  // namespace

std::expected<const Library*, std::string> library() {
  static const auto opened = open_library();
  if (!opened) return std::unexpected(opened.error());
  return &*opened;
}

const Library& pa() { return **library(); }

}  // namespace kw::platform::pulse
