#pragma once
// The one place that picks this system's backends. Subsystems ask here and see only the
// interfaces; a backend for another system slots in beside the Linux one.
#include <memory>

#include "platform/audio_devices.hpp"
#include "platform/credential_backend.hpp"
#include "platform/display_source.hpp"

namespace kw::platform {

struct AudioDevices {
  std::shared_ptr<LoopbackBackend> loopback;
  std::shared_ptr<MicBackend> mic;
};

// The loopback of the default output device and the default microphone.
AudioDevices make_audio_devices();

// The system's credential store.
std::shared_ptr<CredentialBackend> make_credential_backend();

// The displays and their pixels.
std::shared_ptr<DisplaySource> make_display_source();

}  // namespace kw::platform
