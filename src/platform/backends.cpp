/*
 * Binds the platform interfaces to their Linux implementations, PulseAudio for sound, the Secret
 * Service for credentials and XCB for the displays, so callers need no Linux header.
 */
#include "platform/backends.hpp"

#include "platform/linux/pulse_audio.hpp"
#include "platform/linux/secret_service_backend.hpp"
#include "platform/linux/xcb_display.hpp"

namespace kw::platform {

AudioDevices make_audio_devices() { return {pulse::make_loopback_backend(), pulse::make_mic_backend()}; }

std::shared_ptr<CredentialBackend> make_credential_backend() { return secret_service::make_credential_backend(); }

std::shared_ptr<DisplaySource> make_display_source() { return std::make_shared<xcb::XcbDisplaySource>(); }

}  // namespace kw::platform
