/*
 * Turns a choice of source into running capture threads. A single source writes straight to the
 * caller's channel; with both, each thread gets a private channel and a task on the async runtime
 * carries the sound on to the caller's. Stopping ends the threads first and the task last. The set
 * of devices is shared by the whole process behind a lock and made on first use.
 */
#include "audio/capture.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/system/system_error.hpp>

#include "audio/mix.hpp"
#include "base/guarded.hpp"
#include "base/log.hpp"
#include "platform/backends.hpp"

namespace kw::audio {

// Case matters: the names audio_source_name gives are capitalised, so "Mic" read back here yields
// System.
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
  // Reached just for a value outside the enum.
  return "System";
}

// ---- tasks ----

void TaskHandle::abort() const {
  // A cancellation signal is not thread-safe, so it is emitted on the strand the task runs on. The
  // copied pointer keeps the signal alive until then, even if the handle is dropped at once.
  asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
}

TaskHandle spawn_abortable(Task<> task) {
  auto strand = asio::make_strand(runtime().executor());
  auto signal = std::make_shared<asio::cancellation_signal>();
  // The completion handler holds the signal too: its slot stays bound while the task runs, and the
  // handle may be gone long before that.
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr error) {
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (const boost::system::system_error& e) {
                     // An aborted task normally ends with this code, so it is not logged as a
                     // failure.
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
  // The lock covers both the check and the creation, so two first callers cannot each make a set.
  // Callers get a copy that shares the same backends.
  auto devices = installed_devices().lock();
  if (!*devices) {
    auto system = platform::make_audio_devices();
    *devices = CaptureDevices{std::move(system.loopback), std::move(system.mic), {}};
  }
  return **devices;
}

// If this runs before the first capture_devices call, the system's devices are not created at all.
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
  // Separate channels let the mixer tell the two sources apart.
  auto [system_tx, system_rx] = audio_channel();
  auto [mic_tx, mic_rx] = audio_channel();
  auto loopback = start_loopback_thread(std::move(system_tx), devices.loopback, devices.timing);
  // Loopback is required, so its failure fails the whole start; a missing microphone merely
  // reduces the capture to system sound.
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
  // The stop message must precede the join, or the join would wait on a thread that nobody has
  // told to end.
  if (capture.loopback) {
    (void)capture.loopback->stop_tx.send(Signal{});
    if (capture.loopback->thread.joinable()) capture.loopback->thread.join();
    capture.loopback.reset();
  }
  capture.mic.reset();  // stops and joins
  // The abort is just posted: this function does not wait for the task, and sound still queued for
  // it may be dropped.
  if (capture.task) {
    capture.task->abort();
    capture.task.reset();
  }
}

}  // namespace kw::audio
