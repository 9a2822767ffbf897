/*
 * Runs microphone capture from start-up to stop. start_mic_thread hands mic_thread to
 * start_reporting_thread and waits for a single report, either success or an error text. After
 * reporting success the capture thread only waits on the stop channel, while each sample buffer
 * passes through the MicConverter held by the stream's data callback and leaves through the
 * AudioSender. Destroying the MicHandle ends this by sending the stop message and joining.
 */
#include "audio/mic.hpp"

#include "audio/startup.hpp"
#include "base/log.hpp"

namespace kw::audio {

using platform::MicSampleFormat;

// Blocks until mic_thread has dropped the stream and returned. Without the join, destroying the
// still joinable std::thread would terminate the program.
MicHandle::~MicHandle() {
  if (!thread_.joinable()) return;  // moved from
  (void)stop_tx_.send(Signal{});
  thread_.join();
}

MicConverter::MicConverter(double rate, unsigned channels, AudioSender tx)
    : resampler_(make_resampler(rate, service_rate)), channels_(channels), tx_(std::move(tx)) {}

void MicConverter::operator()(std::span<const std::int16_t> samples) {
  std::vector<float> floats(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) floats[i] = i16_to_float(samples[i]);
  send(std::move(floats));
}

void MicConverter::operator()(std::span<const float> samples) { send({samples.begin(), samples.end()}); }

void MicConverter::send(std::vector<float> samples) {
  // Both call operators end here with float samples. An empty result is not sent, because an empty
  // chunk would read as the end of audio.
  auto chunk = to_service_format(resampler_, std::move(samples), channels_);
  // Once the receiver is gone the chunks are dropped; the stream keeps running until stopped.
  if (!chunk.empty()) (void)tx_.send(std::move(chunk));
}

void mic_error_callback(const std::string& error) { log("[mic] stream error: {}", error); }

namespace {

// Every format except I16 gets the float callback, so mic_thread has to turn away Other before it
// calls this.
platform::MicDataCallback data_callback_for(const platform::MicConfig& config, AudioSender tx) {
  // Shared ownership lets copies of the lambda use one converter, and so one resampler and one
  // sender.
  auto converter = std::make_shared<MicConverter>(config.rate, config.channels, std::move(tx));
  if (config.format == MicSampleFormat::I16)
    return platform::MicI16Callback([converter](std::span<const std::int16_t> s) { (*converter)(s); });
  return platform::MicF32Callback([converter](std::span<const float> s) { (*converter)(s); });
}

}  // namespace

void mic_thread(ReportSender report, StopReceiver stop_rx, AudioSender tx, std::shared_ptr<platform::MicBackend> backend) {
  auto fail = [&](std::string error) { report.send(std::unexpected(std::move(error))); };
  auto device = backend->default_input_device();
  if (!device) return fail("#no-mic");
  auto config = device->default_input_config();
  if (!config) return fail("mic config: " + config.error());
  if (config->format == MicSampleFormat::Other) return fail("unsupported mic format " + config->format_name);
  auto stream = device->build_input_stream(*config, data_callback_for(*config, std::move(tx)), mic_error_callback);
  if (!stream) return fail("mic open failed: " + stream.error());
  if (auto played = (*stream)->play(); !played) {
    // Dropped before the report goes out, so the stream is already gone when the starter sees the
    // error.
    stream->reset();
    return fail("mic start failed: " + played.error());
  }
  report.send({});
  // The wait ends on a stop message and also when the stop sender is gone; the result is ignored
  // because both mean stop.
  Signal ignored;
  (void)stop_rx.recv_blocking(ignored);
  stream->reset();  // stops capture and drops the callbacks with their sender
}

std::expected<MicHandle, std::string> start_mic_thread(AudioSender tx, std::shared_ptr<platform::MicBackend> backend) {
  // The lambda is mutable because it moves its captures on into mic_thread. The text is the error
  // returned when the report sender goes away without having sent a report.
  auto started = start_reporting_thread(
      [tx = std::move(tx), backend = std::move(backend)](ReportSender report, StopReceiver stop) mutable {
        mic_thread(std::move(report), std::move(stop), std::move(tx), std::move(backend));
      },
      "mic thread died during startup");
  if (!started) return std::unexpected(started.error());
  return MicHandle(std::move(started->first), std::move(started->second));
}

}  // namespace kw::audio
