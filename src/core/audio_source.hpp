#pragma once
// The user's choice of what is captured, and the swap of a running capture.
#include <expected>
#include <string>

#include "base/runtime.hpp"
#include "core/app_core.hpp"

namespace kw::core {

// Stores the source; while listening, replaces the running capture by one of the new source
// on the same audio channel, so the relay carries on. Always succeeds: a failed swap is
// reported with "relay-error".
Task<std::expected<void, std::string>> set_audio_source(AppCore& core, std::string source);

}  // namespace kw::core
