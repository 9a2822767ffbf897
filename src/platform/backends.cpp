#include "platform/backends.hpp"

#include "platform/linux/pulse_audio.hpp"
#include "platform/linux/secret_service_backend.hpp"

namespace kw::platform {

AudioDevices make_audio_devices() { return {pulse::make_loopback_backend(), pulse::make_mic_backend()}; }

std::shared_ptr<CredentialBackend> make_credential_backend() { return secret_service::make_credential_backend(); }

}  // namespace kw::platform
