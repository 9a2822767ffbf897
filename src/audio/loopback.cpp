/*
 * Captures the sound the system plays, on a thread of its own. Each cycle waits on the stop
 * channel, drains the waiting packets through the resampler into the audio channel, and fills
 * longer pauses with silence so that the receiver's timeline keeps moving. A device error leads to
 * a new stream on the current default device; a stop request or a lost receiver ends the thread.
 * Stream and gap state belong to that thread alone, so they need no lock.
 */
#include "audio/loopback.hpp"

#include <cstring>
#include <optional>

#include "audio/startup.hpp"
#include "base/log.hpp"

namespace kw::audio {

namespace {

using platform::SampleType;
using Clock = std::chrono::steady_clock;

// Sent to the starter in place of the actual cause, which goes to the log.
constexpr std::string_view start_failed = "#capture-loopback-failed";

// Why a drain could not go on.
struct DrainStop {
  // Decides what the thread does next: true ends it, false makes it reopen the device.
  bool receiver_gone = false;
  std::string error;  // a capture error when the receiver is still there
};

// Sends everything the device has; the number of samples sent.
std::expected<std::size_t, DrainStop> drain_packets(LoopbackStream& s, const AudioSender& tx) {
  std::size_t sent = 0;
  for (;;) {
    auto size = s.client->next_packet_frames();
    if (!size) return std::unexpected(DrainStop{false, size.error()});
    if (*size == 0) return sent;
    auto packet = s.client->get_buffer();
    if (!packet) return std::unexpected(DrainStop{false, packet.error()});
    const std::size_t frames = packet->frames;
    // Even an empty packet is released, to pair with get_buffer.
    if (frames == 0) {
      s.client->release_buffer(0);
      return sent;
    }
    // With stereo 32-bit float a frame is 8 bytes, so 480 frames take 3840. The check keeps the
    // copy below inside read_buffer.
    const std::size_t bytes = frames * s.block_align;
    if (bytes > s.read_buffer.size()) {
      s.client->release_buffer(frames);
      return std::unexpected(DrainStop{false, "packet larger than the stream buffer"});
    }
    const bool silent = packet->silent;
    // A silent packet's bytes are not read at all. Others are copied out first, so that the device
    // gets its buffer back before the conversion starts.
    if (!silent) std::memcpy(s.read_buffer.data(), packet->data.data(), std::min(bytes, packet->data.size()));
    s.client->release_buffer(frames);

    // Silence goes through the resampler as well, which keeps its filter state and read position
    // continuous with the sound around it. At 48 kHz the ratio is 3, so 480 frames from position 0
    // yield 160 samples.
    auto chunk = silent ? to_service_format(s.resampler, std::vector<float>(frames * s.channels, 0.0f), s.channels)
                        : to_service_format(s.resampler, std::span(s.read_buffer.data(), bytes), s.kind, s.channels);
    // Chunks on the channel are never empty, and a very short packet may yield no samples.
    if (chunk.empty()) continue;
    sent += chunk.size();
    if (!tx.send(std::move(chunk))) return std::unexpected(DrainStop{true, {}});
  }
}

// One run of cycles without audio; `filled` counts the zero samples already sent for it.
struct GapState {
  bool open = false;
  Clock::time_point start{};
  std::uint64_t filled = 0;
};

// Once a run of cycles without audio reaches the fill delay, silence covers it from its
// start, 16 samples per elapsed millisecond. False when the receiver is gone.
bool fill_gap(GapState& gap, std::size_t sent, Clock::time_point now, std::chrono::milliseconds fill_after,
              const AudioSender& tx) {
  // Silent packets count as audio here, since their zeros were already sent.
  if (sent > 0) {
    gap.open = false;
    return true;
  }
  if (!gap.open) gap = {true, now, 0};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - gap.start).count();
  if (ms < fill_after.count()) return true;
  // The target is the total since the gap began, so just the difference is sent and late cycles do
  // not add up to drift. With a delay of 200 ms, a cycle at 205 ms sends 3280 zeros and one at 215
  // ms sends 3440 - 3280 = 160.
  const auto target = static_cast<std::uint64_t>(ms) * 16;
  // Two cycles within the same millisecond have nothing new to send.
  if (target <= gap.filled) return true;
  AudioChunk zeros(target - gap.filled, 0);
  gap.filled = target;
  return tx.send(std::move(zeros));
}

// True when the owner asked the thread to end (a message or a closed stop channel).
bool stop_requested(StopReceiver& stop_rx, std::chrono::milliseconds wait) {
  // This wait also paces the callers' loops, and a stop request cuts it short.
  return stop_rx.recv_for(wait) != RecvStatus::Empty;
}

// A new stream, or none when stopped or after the last failed attempt.
std::optional<LoopbackStream> reopen_loopback(platform::LoopbackBackend& backend, StopReceiver& stop_rx,
                                              const LoopbackTiming& timing) {
  // The wait comes before each attempt, the first included. Three attempts at 500 ms, for example,
  // give up after 1.5 s plus the time spent opening.
  for (int attempt = 0; attempt < timing.reopen_attempts; ++attempt) {
    if (stop_requested(stop_rx, timing.reopen_wait)) return std::nullopt;
    if (auto stream = open_loopback(backend)) return std::move(*stream);
  }
  log_line("[loopback] could not reopen, stopping capture");
  return std::nullopt;
}

}  // namespace

// Type and bit count are checked together, as 32 bits may be integer or float. Anything else, such
// as 24-bit integer, is refused.
std::expected<SampleKind, std::string> sample_kind_of(const platform::MixFormat& format) {
  if (format.type == SampleType::Integer && format.bits == 16) return SampleKind::I16;
  if (format.type == SampleType::Integer && format.bits == 32) return SampleKind::I32;
  if (format.type == SampleType::Float && format.bits == 32) return SampleKind::F32;
  return std::unexpected(fmt::format("unsupported mix format: {} {}-bit", format.type_name, format.bits));
}

// Any failure returns early, and the half-built stream releases what it holds.
std::expected<LoopbackStream, std::string> open_loopback(platform::LoopbackBackend& backend) {
  LoopbackStream s;
  auto device = backend.default_device();
  if (!device) return std::unexpected(device.error());
  s.device = std::move(*device);
  auto format = s.device->mix_format();
  if (!format) return std::unexpected("mix format: " + format.error());
  // Checked before the client starts, so an unsupported format never begins a capture.
  auto kind = sample_kind_of(*format);
  if (!kind) return std::unexpected(kind.error());
  auto client = s.device->start(*format);
  if (!client) return std::unexpected(client.error());
  s.client = std::move(*client);
  s.channels = format->channels;
  s.block_align = format->block_align();
  s.kind = *kind;
  // A new stream may have another rate, so the resampler is rebuilt and its filters start from
  // zero.
  s.resampler = make_resampler(format->rate, service_rate);
  // Room for the device's whole buffer, the most drain_packets accepts in one packet.
  s.read_buffer.resize(std::size_t{s.block_align} * s.client->buffer_frames());
  return s;
}

// Reports exactly once on each path, before the loop begins, because the starter blocks on that
// report.
void loopback_thread(AudioSender tx, StopReceiver stop_rx, ReportSender report,
                     std::shared_ptr<platform::LoopbackBackend> backend, LoopbackTiming timing) {
  // COM is initialised per thread, so this must run here and before any other use of the backend.
  if (auto init = backend->init_thread(); !init) {
    log("[loopback] COM init failed: {}", init.error());
    report.send(std::unexpected(std::string(start_failed)));
    return;
  }
  auto opened = open_loopback(*backend);
  if (!opened) {
    log("[loopback] open failed: {}", opened.error());
    report.send(std::unexpected(std::string(start_failed)));
    return;
  }
  std::optional<LoopbackStream> stream = std::move(*opened);
  report.send({});

  GapState gap;
  while (!stop_requested(stop_rx, timing.cycle)) {
    auto sent = drain_packets(*stream, tx);
    if (sent) {
      if (!fill_gap(gap, *sent, timing.now(), timing.gap_fill_after, tx)) break;
      continue;
    }
    if (sent.error().receiver_gone) break;
    log("[loopback] capture error, reopening: {}", sent.error().error);
    stream->client->stop();
    // The old client is already stopped, so when no new stream comes the thread can return
    // directly.
    stream = reopen_loopback(*backend, stop_rx, timing);
    if (!stream) return;
    // Time spent reopening is not filled with silence; counting begins again at the next cycle
    // without audio.
    gap = {};
  }
  stream->client->stop();
}

std::expected<LoopbackHandle, std::string> start_loopback_thread(AudioSender tx,
                                                                 std::shared_ptr<platform::LoopbackBackend> backend,
                                                                 LoopbackTiming timing) {
  auto started = start_reporting_thread(
      [tx = std::move(tx), backend = std::move(backend), timing = std::move(timing)](ReportSender report,
                                                                                   StopReceiver stop) mutable {
        // The lambda is mutable so that it can move its captures on; it can therefore run just
        // once.
        loopback_thread(std::move(tx), std::move(stop), std::move(report), std::move(backend), std::move(timing));
      },
      "loopback thread died during startup");
  if (!started) return std::unexpected(started.error());
  return LoopbackHandle(std::move(started->first), std::move(started->second));
}

}  // namespace kw::audio
