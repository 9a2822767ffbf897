// The client's heap growth per hour of listening: scripted system sound and microphone
// through capture, mixing and the relay to a loopback peer that transcribes and drops the
// connection now and then, with every event going into three web views
// (support/listening_rig.hpp), faster than real time. Beside it the bare reference: the same
// chunks (200 ms of both tones, mixed) through the program's audio channel to a loopback
// socket. Each side counts the live bytes of the C heap after two minutes of audio and after
// an hour more; the rounds run interleaved, and the table gives min / median / max.
// Live bytes, not RSS: memory the allocator keeps after a free does not count.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "audio/chunk.hpp"
#include "audio/mix.hpp"
#include "bench/compare.hpp"
#include "relay/relay.hpp"
#include "support/eventually.hpp"
#include "support/listening_rig.hpp"

using namespace kw;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

namespace {

constexpr int rounds = 3;
constexpr auto warm_up = 2min;
constexpr auto listened = 60min;
constexpr std::size_t chunk_samples = 3200;  // 200 ms at 16 kHz

struct Samples {
  std::vector<double> ours, reference;
};
Samples& samples() {
  static Samples s;
  return s;
}

// In steps of 10 kB an hour, the table's resolution: below it a reference's growth is none.
double megabytes_per_hour(std::int64_t grown) {
  const double hours = std::chrono::duration<double, std::ratio<3600>>(listened).count();
  return std::round(static_cast<double>(grown) / 1e6 / hours * 100) / 100 + 0.0;  // no "-0.00"
}

// The program's road: capture, mixing, relay, events into the pages.
double ours(test::EventPages& pages) {
  test::ScriptedListening listening(pages.handle());
  if (!test::listen_for(pages, listening, warm_up)) return NAN;
  const auto before = test::live_heap_bytes();
  if (!test::listen_for(pages, listening, listened)) return NAN;
  return megabytes_per_hour(test::live_heap_bytes() - before);
}

// 200 ms of the rig's two tones at the service's rate, mixed as the program mixes them.
audio::AudioChunk mixed_chunk() {
  audio::AudioChunk chunk(chunk_samples);
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const double t = static_cast<double>(i) / 16000;
    const auto tone = [t](double hz) {
      return static_cast<std::int16_t>(0.25 * 32767 * std::sin(2 * std::numbers::pi * hz * t));
    };
    chunk[i] = audio::mix_samples(tone(440), tone(300));
  }
  return chunk;
}

// The reference: the chunks through an audio channel, each written whole to a loopback
// socket by a task on the runtime; a thread at the other end reads and discards.
class BareRoute {
 public:
  BareRoute() {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    reader_ = std::thread([this] {
      tcp::socket peer(io_);
      acceptor_.accept(peer);
      std::array<char, 65536> buffer;
      boost::system::error_code ec;
      while (std::size_t n = peer.read_some(asio::buffer(buffer), ec)) read_ += n;
    });
    auto [tx, rx] = audio::audio_channel(relay::max_queued_samples);
    tx_ = std::move(tx);
    asio::co_spawn(runtime().executor(), write_all(acceptor_.local_endpoint(), std::move(rx)), asio::detached);
  }
  ~BareRoute() {
    tx_ = {};  // the writer ends, and with its socket the reader
    reader_.join();
  }

  bool play(std::chrono::seconds audio) {
    const std::size_t chunks = static_cast<std::size_t>(audio / 200ms);
    for (std::size_t n = 0; n < chunks; ++n) {
      (void)tx_.send(chunk_);
      sent_ += chunk_.size() * 2;
      // Half a second in flight at most, as the program's road is fed.
      if (!test::eventually([this] { return read_ + 16000 >= sent_; })) return false;
    }
    return test::eventually([this] { return read_ >= sent_; });
  }

 private:
  static Task<> write_all(tcp::endpoint to, audio::AudioReceiver rx) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [connect_error] = co_await socket.async_connect(to, asio::as_tuple(asio::use_awaitable));
    if (connect_error) co_return;
    socket.set_option(tcp::no_delay(true));
    while (auto chunk = co_await rx.recv()) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(chunk->data(), chunk->size() * 2),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread reader_;
  audio::AudioSender tx_;
  const audio::AudioChunk chunk_ = mixed_chunk();
  std::atomic<std::size_t> read_ = 0;
  std::size_t sent_ = 0;
};

double reference() {
  BareRoute route;
  if (!route.play(warm_up)) return NAN;
  const auto before = test::live_heap_bytes();
  if (!route.play(listened)) return NAN;
  return megabytes_per_hour(test::live_heap_bytes() - before);
}

void BM_ListeningHeapGrowth(benchmark::State& state) {
  if (!gtk_init_check(nullptr, nullptr)) return state.SkipWithError("no display");
  test::EventPages pages;
  if (!pages.ready()) return state.SkipWithError("the pages did not start listening");
  std::minstd_rand random(std::random_device{}());
  for (auto _ : state) {
    const bool ours_first = random() & 1;
    for (const bool is_ours : {ours_first, !ours_first}) {
      const double growth = is_ours ? ours(pages) : reference();
      if (std::isnan(growth)) return state.SkipWithError(is_ours ? "the scripted interview stalled" : "the socket stalled");
      (is_ours ? samples().ours : samples().reference).push_back(growth);
    }
  }
  state.SetLabel(fmt::format("{} interleaved rounds of {} min after {} min", rounds, listened.count(), warm_up.count()));
}

}  // namespace

BENCHMARK(BM_ListeningHeapGrowth)->Iterations(rounds)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  kw::bench::print_sampled_comparisons({{"heap growth per hour of listening (live bytes)", samples().ours,
                                         samples().reference, "MB/h", "chunks through a channel to a socket"}});
  benchmark::Shutdown();
  return 0;
}
