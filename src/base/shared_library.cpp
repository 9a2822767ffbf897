/*
 * Opens a library with dlopen, looks up the symbols for `bind`, and reports the first missing name
 * as an error.
 */
#include "base/shared_library.hpp"

#include <dlfcn.h>

namespace kw::base {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const char* file) {
  // RTLD_NOW resolves the library's undefined functions here, so a failure surfaces now, not at a
  // later call.
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected(std::string("cannot load ") + file + ": " + ::dlerror());
  return SharedLibrary(handle, file);
}

void* SharedLibrary::find(const char* name) const { return ::dlsym(handle_, name); }

std::expected<void, std::string> SharedLibrary::check() const {
  if (!missing_.empty()) return std::unexpected(std::string(file_) + " has no " + missing_);
  return {};
}

}  // namespace kw::base
