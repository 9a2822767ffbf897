/*
 * Fills the table of PulseAudio function pointers from the shared library by symbol name.
 */
#include "platform/linux/pulse_library.hpp"

#include "base/shared_library.hpp"

namespace kw::platform::pulse {

namespace {

void bind_all(base::SharedLibrary& library, Library& lib) {
// For example, `context_new` is filled from the symbol "pa_context_new".
#define KW_PULSE_BIND(name) library.bind(lib.name, "pa_" #name);
  KW_PULSE_FUNCTIONS(KW_PULSE_BIND)
#undef KW_PULSE_BIND
}

}  // namespace

std::expected<const Library*, std::string> library() { return base::library_table("libpulse.so.0", bind_all); }

// Needs an earlier successful `library()`: the dereference does not check for an error.
const Library& pa() { return **library(); }

}  // namespace kw::platform::pulse
