#pragma once
// PulseAudio's client library, opened when audio is first opened rather than with the program:
// a start that does not listen loads neither it nor the audio-format libraries it brings.
#include <pulse/pulseaudio.h>

#include <expected>
#include <string>

namespace kw::platform::pulse {

// The library's functions the audio backends call, each named without its "pa_".
#define KW_PULSE_FUNCTIONS(X) \
  X(context_connect) \
  X(context_disconnect) \
  X(context_errno) \
  X(context_get_server_info) \
  X(context_get_sink_info_by_name) \
  X(context_get_source_info_by_name) \
  X(context_get_state) \
  X(context_new) \
  X(context_set_state_callback) \
  X(context_unref) \
  X(frame_size) \
  X(mainloop_free) \
  X(mainloop_get_api) \
  X(mainloop_iterate) \
  X(mainloop_new) \
  X(operation_get_state) \
  X(operation_unref) \
  X(sample_format_to_string) \
  X(sample_size) \
  X(stream_connect_record) \
  X(stream_cork) \
  X(stream_disconnect) \
  X(stream_drop) \
  X(stream_get_buffer_attr) \
  X(stream_get_state) \
  X(stream_new) \
  X(stream_peek) \
  X(stream_readable_size) \
  X(stream_set_read_callback) \
  X(stream_set_state_callback) \
  X(stream_unref) \
  X(strerror) \
  X(threaded_mainloop_free) \
  X(threaded_mainloop_get_api) \
  X(threaded_mainloop_lock) \
  X(threaded_mainloop_new) \
  X(threaded_mainloop_signal) \
  X(threaded_mainloop_start) \
  X(threaded_mainloop_stop) \
  X(threaded_mainloop_unlock) \
  X(threaded_mainloop_wait) \
  X(usec_to_bytes)

struct Library {
#define KW_PULSE_POINTER(name) decltype(&::pa_##name) name = nullptr;
  KW_PULSE_FUNCTIONS(KW_PULSE_POINTER)
#undef KW_PULSE_POINTER
};

// The library, opened at the first call; why not, when it cannot be.
std::expected<const Library*, std::string> library();

// The library once `library()` has opened it.
const Library& pa();

}  // namespace kw::platform::pulse
