#pragma once
// PulseAudio forms of the audio devices. This header names no PulseAudio type.
#include <memory>

#include "platform/audio_devices.hpp"

namespace kw::platform::pulse {

// Record stream on the monitor source of the default sink, in the monitor's sample format.
std::shared_ptr<LoopbackBackend> make_loopback_backend();

// Record stream on the default source; a default source that is a sink's monitor counts as
// no microphone.
std::shared_ptr<MicBackend> make_mic_backend();

}  // namespace kw::platform::pulse
