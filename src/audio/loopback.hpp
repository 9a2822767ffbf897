#pragma once
// System-sound loopback capture: one thread per running capture polls the default output
// device's loopback stream, converts every packet to service-format chunks, fills gaps with
// silence and reopens the stream after capture errors.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/chunk.hpp"
#include "audio/dsp.hpp"
#include "platform/audio_devices.hpp"

namespace kw::audio {

using StopSender = Sender<Signal>;
using StopReceiver = Receiver<Signal>;
using StartupReport = std::expected<void, std::string>;
using ReportSender = Sender<StartupReport>;

// The loopback thread's clock and waits; tests shorten them.
struct LoopbackTiming {
  std::chrono::milliseconds cycle{10};
  std::chrono::milliseconds gap_fill_after{300};
  std::chrono::milliseconds reopen_wait{300};
  int reopen_attempts = 50;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// What the starter keeps of a running loopback thread. Dropped without a stop, the thread
// ends by itself at its next look at the (then closed) stop channel.
struct LoopbackHandle {
  StopSender stop_tx;
  std::thread thread;

  LoopbackHandle(StopSender stop, std::thread t) : stop_tx(std::move(stop)), thread(std::move(t)) {}
  LoopbackHandle(LoopbackHandle&&) noexcept = default;
  LoopbackHandle& operator=(LoopbackHandle&&) = delete;
  ~LoopbackHandle() {
    if (thread.joinable()) thread.detach();
  }
};

// The open stream, owned by the loopback thread.
struct LoopbackStream {
  std::unique_ptr<platform::LoopbackDevice> device;
  std::unique_ptr<platform::LoopbackClient> client;
  unsigned channels = 0;
  unsigned block_align = 0;
  SampleKind kind = SampleKind::I16;
  Resampler resampler;
  std::vector<std::byte> read_buffer;
};

// The sample kind of a mix format, or the "unsupported mix format: {} {}-bit" text.
std::expected<SampleKind, std::string> sample_kind_of(const platform::MixFormat& format);

std::expected<LoopbackStream, std::string> open_loopback(platform::LoopbackBackend& backend);

// Blocks until the thread has reported its start-up.
std::expected<LoopbackHandle, std::string> start_loopback_thread(AudioSender tx,
                                                                 std::shared_ptr<platform::LoopbackBackend> backend,
                                                                 LoopbackTiming timing = {});

void loopback_thread(AudioSender tx, StopReceiver stop_rx, ReportSender report,
                     std::shared_ptr<platform::LoopbackBackend> backend, LoopbackTiming timing);

}  // namespace kw::audio
