#pragma once
// The audio devices capture needs: a loopback of the default output device and the default
// microphone. Subsystem code sees only these interfaces; linux/ implements them over
// PulseAudio and fake/ holds scripted doubles.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>

namespace kw::platform {

// ---- loopback of the default output device ----

enum class SampleType { Integer, Float, Other };

// The format the output device mixes in; a loopback stream delivers exactly this.
struct MixFormat {
  SampleType type = SampleType::Integer;
  std::string type_name;  // for error texts: "integer", "float", or the format's own name
  unsigned bits = 16;     // bits per sample, container size
  unsigned channels = 2;
  unsigned rate = 48000;

  unsigned block_align() const { return bits / 8 * channels; }
};

// One packet as the device hands it out; valid until `release_buffer`.
struct LoopbackPacket {
  std::span<const std::byte> data;  // frames × block align bytes; empty when silent
  std::size_t frames = 0;
  bool silent = false;  // the packet stands for `frames` frames of silence
};

// A started loopback stream, used by one thread only.
class LoopbackClient {
 public:
  virtual ~LoopbackClient() = default;  // releases the stream
  // Frames the stream's buffer holds; no packet is larger.
  virtual std::size_t buffer_frames() const = 0;
  // Frames in the next packet, 0 when none is waiting.
  virtual std::expected<std::size_t, std::string> next_packet_frames() = 0;
  virtual std::expected<LoopbackPacket, std::string> get_buffer() = 0;
  virtual void release_buffer(std::size_t frames) = 0;
  virtual void stop() = 0;
};

// The default output device, opened for loopback.
class LoopbackDevice {
 public:
  virtual ~LoopbackDevice() = default;
  virtual std::expected<MixFormat, std::string> mix_format() = 0;
  // Initialises a shared loopback stream in `format`, 10 ms fragments, and starts it.
  virtual std::expected<std::unique_ptr<LoopbackClient>, std::string> start(const MixFormat& format) = 0;
};

class LoopbackBackend {
 public:
  virtual ~LoopbackBackend() = default;
  // Per-thread set-up of the audio system, called once on the capture thread.
  virtual std::expected<void, std::string> init_thread() = 0;
  virtual std::expected<std::unique_ptr<LoopbackDevice>, std::string> default_device() = 0;
};

// ---- microphone ----

enum class MicSampleFormat { I16, F32, Other };

struct MicConfig {
  MicSampleFormat format = MicSampleFormat::I16;
  std::string format_name;  // short name, "I16", "F32", "U8", "I24", …
  unsigned channels = 1;
  unsigned rate = 48000;
};

// Called on the stream's own thread with interleaved samples of the stream's type.
using MicI16Callback = std::move_only_function<void(std::span<const std::int16_t>)>;
using MicF32Callback = std::move_only_function<void(std::span<const float>)>;
using MicDataCallback = std::variant<MicI16Callback, MicF32Callback>;
using MicErrorCallback = std::move_only_function<void(const std::string&)>;

// A built input stream. Dropping it stops it, ends its thread and drops its callbacks.
class MicStream {
 public:
  virtual ~MicStream() = default;
  virtual std::expected<void, std::string> play() = 0;
};

class MicDevice {
 public:
  virtual ~MicDevice() = default;
  virtual std::expected<MicConfig, std::string> default_input_config() = 0;
  // The callback's type must match the configuration's format.
  virtual std::expected<std::unique_ptr<MicStream>, std::string> build_input_stream(const MicConfig& config,
                                                                                   MicDataCallback on_data,
                                                                                   MicErrorCallback on_error) = 0;
};

class MicBackend {
 public:
  virtual ~MicBackend() = default;
  // The default input device, or null when there is none.
  virtual std::unique_ptr<MicDevice> default_input_device() = 0;
};

}  // namespace kw::platform
