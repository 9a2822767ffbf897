#include "audio/capture.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>

#include "base/guarded.hpp"
#include "base/log.hpp"
#include "platform/backends.hpp"

namespace kw::audio {

AudioSource parse_audio_source(std::string_view text) {
  if (text == "mic") return AudioSource::Mic;
  if (text == "both") return AudioSource::Both;
  return AudioSource::System;
}

std::string_view audio_source_name(AudioSource source) {
  switch (source) {
    case AudioSource::System: return "System";
    case AudioSource::Mic: return "Mic";
    case AudioSource::Both: return "Both";
  }
  return "System";
}

// ---- tasks ----

void TaskHandle::abort() const {
  asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
}

TaskHandle spawn_abortable(Task<> task) {
  auto strand = asio::make_strand(runtime().executor());
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr error) {
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (const boost::system::system_error& e) {
                     if (e.code() != asio::error::operation_aborted) log("[audio] task failed: {}", e.what());
                   } catch (const std::exception& e) {
                     log("[audio] task failed: {}", e.what());
                   }
                 }));
  return TaskHandle(std::move(strand), std::move(signal));
}

// ---- devices ----

namespace {

Guarded<std::optional<CaptureDevices>>& installed_devices() {
  static Guarded<std::optional<CaptureDevices>> devices;
  return devices;
}

}  // namespace

CaptureDevices capture_devices() {
  auto devices = installed_devices().lock();
  if (!*devices) {
    auto system = platform::make_audio_devices();
    *devices = CaptureDevices{std::move(system.loopback), std::move(system.mic), {}};
  }
  return **devices;
}

void use_capture_devices(CaptureDevices devices) { installed_devices().set(std::move(devices)); }

// ---- start and stop ----

std::expected<AudioCapture, std::string> start_capture(AudioSource source, AudioSender tx) {
  return start_capture(source, std::move(tx), capture_devices());
}

std::expected<AudioCapture, std::string> start_capture(AudioSource source, AudioSender tx,
                                                       const CaptureDevices& devices) {
  AudioCapture capture;
  if (source == AudioSource::System) {
    auto loopback = start_loopback_thread(std::move(tx), devices.loopback, devices.timing);
    if (!loopback) return std::unexpected(loopback.error());
    capture.loopback.emplace(std::move(*loopback));
    return capture;
  }
  if (source == AudioSource::Mic) {
    auto mic = start_mic_thread(std::move(tx), devices.mic);
    if (!mic) return std::unexpected(mic.error());
    capture.mic.emplace(std::move(*mic));
    return capture;
  }
  auto [system_tx, system_rx] = audio_channel();
  auto [mic_tx, mic_rx] = audio_channel();
  auto loopback = start_loopback_thread(std::move(system_tx), devices.loopback, devices.timing);
  if (!loopback) return std::unexpected(loopback.error());
  capture.loopback.emplace(std::move(*loopback));
  auto mic = start_mic_thread(std::move(mic_tx), devices.mic);
  if (mic) {
    capture.mic.emplace(std::move(*mic));
    capture.task = spawn_abortable(mix_task(std::move(system_rx), std::move(mic_rx), std::move(tx)));
  } else {
    log("[audio] mic unavailable, falling back to system-only: {}", mic.error());
    capture.task = spawn_abortable(forward_task(std::move(system_rx), std::move(tx)));
  }
  return capture;
}

void stop_capture(AudioCapture capture) {
  if (capture.loopback) {
    (void)capture.loopback->stop_tx.send(Signal{});
    if (capture.loopback->thread.joinable()) capture.loopback->thread.join();
    capture.loopback.reset();
  }
  capture.mic.reset();  // stops and joins
  if (capture.task) {
    capture.task->abort();
    capture.task.reset();
  }
}

// ---- mixing ----

std::int16_t mix_samples(std::int16_t a, std::int16_t b) {
  const std::int32_t s = std::int32_t{a} + std::int32_t{b};
  const std::int32_t m = std::abs(s);
  constexpr std::int32_t knee = 27853;
  const std::int32_t magnitude = m <= knee ? m : knee + (m - knee) / 8;
  return static_cast<std::int16_t>(s < 0 ? -magnitude : magnitude);
}

namespace {

// Over one second at 16 kHz: a side waits no longer for its partner.
constexpr std::size_t hold_limit = 16000;

struct MixSide {
  AudioReceiver rx;
  std::deque<std::int16_t> queue;
  bool ended = false;
};

// Takes one message (or the end) from whichever side is ready, the first polled chosen at random.
Task<> receive_one(MixSide& system, MixSide& mic, std::minstd_rand& random) {
  for (;;) {
    std::array<MixSide*, 2> order{&system, &mic};
    if (random() & 1) std::swap(order[0], order[1]);
    for (MixSide* side : order) {
      if (side->ended) continue;
      AudioChunk chunk;
      const auto status = side->rx.try_recv(chunk);
      if (status == RecvStatus::Item) {
        side->queue.insert(side->queue.end(), chunk.begin(), chunk.end());
        co_return;
      }
      if (status == RecvStatus::Closed) {
        side->ended = true;
        co_return;
      }
    }
    co_await AudioReceiver::wait_any(system.ended ? nullptr : &system.rx, mic.ended ? nullptr : &mic.rx);
  }
}

bool send_all(std::deque<std::int16_t>& queue, const AudioSender& out) {
  AudioChunk chunk(queue.begin(), queue.end());
  queue.clear();
  return out.send(std::move(chunk));
}

// Sends what can go out now; false when the receiver is gone.
bool send_ready(MixSide& system, MixSide& mic, const AudioSender& out) {
  const std::size_t k = std::min(system.queue.size(), mic.queue.size());
  if (k > 0) {
    AudioChunk mixed(k);
    for (std::size_t i = 0; i < k; ++i) mixed[i] = mix_samples(system.queue[i], mic.queue[i]);
    system.queue.erase(system.queue.begin(), system.queue.begin() + static_cast<std::ptrdiff_t>(k));
    mic.queue.erase(mic.queue.begin(), mic.queue.begin() + static_cast<std::ptrdiff_t>(k));
    if (!out.send(std::move(mixed))) return false;
  }
  // Only a queue that holds samples is flushed: an empty chunk would read as the end of audio.
  for (auto [alone, partner] : {std::pair{&system, &mic}, std::pair{&mic, &system}}) {
    if (!alone->queue.empty() && partner->queue.empty() && (alone->queue.size() > hold_limit || partner->ended))
      if (!send_all(alone->queue, out)) return false;
  }
  return true;
}

}  // namespace

Task<> mix_task(AudioReceiver system_rx, AudioReceiver mic_rx, AudioSender out) {
  MixSide system{std::move(system_rx), {}, false};
  MixSide mic{std::move(mic_rx), {}, false};
  std::minstd_rand random(std::random_device{}());
  while (!(system.ended && mic.ended)) {
    co_await receive_one(system, mic, random);
    if (!send_ready(system, mic, out)) co_return;
  }
}

Task<> forward_task(AudioReceiver system, AudioSender out) {
  while (auto chunk = co_await system.recv()) {
    if (!out.send(std::move(*chunk))) co_return;
  }
}

}  // namespace kw::audio
