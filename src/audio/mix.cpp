#include "audio/mix.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <random>
#include <utility>

namespace kw::audio {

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
