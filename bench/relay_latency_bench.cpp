// Capture-to-wire latency of the transcription relay, beside a bare Beast WebSocket client in
// the same run; p50, p95 and p99 over 200 chunks of 10 ms.
//
// Channel: chunks are put on a listening session's audio channel at their real pace and timed
// from the moment each is queued. Capture: 10 ms packets of 48 kHz stereo float go to a
// scripted loopback device at their real pace, the real capture thread converts them onto the
// channel, and each is timed from the moment the device has it (its frame's "captured" time)
// and from the moment the capture thread took it ("taken_"). Each is timed to the moment its
// frame has been written to the socket ("written_") and to the moment a loopback WebSocket
// server has received it ("wire_"), while the server sends a transcript frame every 100 ms.
// The reference ("ref_") takes the same chunks from the same kind of channel, fed the same
// way, and writes them with a plain Beast client that also keeps a read outstanding.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "audio/capture.hpp"
#include "bench/compare.hpp"
#include "bench/percentile.hpp"
#include "bench/timed_loopback.hpp"
#include "relay/relay.hpp"

using namespace kw;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using bench::percentile;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t chunks = 200;  // two seconds of audio per run
constexpr std::size_t chunk_samples = 160;

// Every chunk carries its number in its first two samples.
audio::AudioChunk numbered_chunk(std::size_t n) {
  audio::AudioChunk chunk(chunk_samples, 100);
  chunk[0] = static_cast<std::int16_t>(n & 0xFFFF);
  chunk[1] = static_cast<std::int16_t>(n >> 16);
  return chunk;
}

std::size_t number_of(const beast::flat_buffer& buffer) {
  if (buffer.size() < 4) return SIZE_MAX;
  std::uint16_t low, high;
  const auto* bytes = static_cast<const char*>(buffer.data().data());
  std::memcpy(&low, bytes, 2);
  std::memcpy(&high, bytes + 2, 2);
  return std::size_t{low} | std::size_t{high} << 16;
}

// The times of one run, indexed by chunk number.
struct Run {
  bool numbered = true;  // the chunks carry their numbers; else they are counted as they come
  std::vector<Clock::time_point> queued = std::vector<Clock::time_point>(chunks);
  std::vector<Clock::time_point> taken = std::vector<Clock::time_point>(chunks);
  std::vector<Clock::time_point> written = std::vector<Clock::time_point>(chunks);
  std::vector<Clock::time_point> received = std::vector<Clock::time_point>(chunks);
};

// A loopback WebSocket server that timestamps every binary message and sends a transcript
// frame every 100 ms.
class Server {
 public:
  Server() {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    io_.stop();
    thread_.join();
  }

  std::string ws_base() const { return fmt::format("ws://127.0.0.1:{}", acceptor_.local_endpoint().port()); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  void expect(Run* run) {
    std::lock_guard lock(mutex_);
    run_ = run;
    count_ = 0;
    connected_ = false;
  }
  // Waits until a client's upgrade has been accepted since `expect`.
  bool wait_connected() const {
    for (const auto limit = Clock::now() + 10s; Clock::now() < limit; std::this_thread::sleep_for(1ms)) {
      std::lock_guard lock(mutex_);
      if (connected_) return true;
    }
    return false;
  }
  std::size_t received() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    websocket::stream<tcp::socket> ws(std::move(socket));
    auto [accept_error] = co_await ws.async_accept(use_tuple);
    if (accept_error) co_return;
    {
      std::lock_guard lock(mutex_);
      connected_ = true;
    }
    auto open = std::make_shared<bool>(true);
    asio::co_spawn(io_, send_frames(ws, open), asio::detached);
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
      const auto now = Clock::now();
      if (ec) break;
      if (!ws.got_text() && buffer.size() > 0) {  // not the empty end of audio
        std::lock_guard lock(mutex_);
        const std::size_t number = !run_ ? SIZE_MAX : run_->numbered ? number_of(buffer) : count_;
        if (number < chunks) {
          run_->received[number] = now;
          ++count_;
        }
      }
      buffer.consume(buffer.size());
    }
    *open = false;
    asio::steady_timer linger(io_, 200ms);  // the frame sender sees the end before `ws` goes
    co_await linger.async_wait(use_tuple);
  }

  asio::awaitable<void> send_frames(websocket::stream<tcp::socket>& ws, std::shared_ptr<bool> open) {
    asio::steady_timer timer(io_);
    for (int k = 0; *open; ++k) {
      timer.expires_after(100ms);
      co_await timer.async_wait(use_tuple);
      if (!*open) break;
      const std::string frame = fmt::format(R"({{"type":"transcript","finalDelta":"word{} ","partial":"wor"}})", k);
      ws.text(true);
      auto [ec, n] = co_await ws.async_write(asio::buffer(frame), use_tuple);
      if (ec) break;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  mutable std::mutex mutex_;
  Run* run_ = nullptr;
  std::size_t count_ = 0;
  bool connected_ = false;
};

void wait_received(const Server& server) {
  const auto limit = Clock::now() + 10s;
  while (server.received() < chunks && Clock::now() < limit) std::this_thread::sleep_for(1ms);
}

// Queues the chunks at their real pace, then waits until the server has them all.
void feed_channel(const audio::AudioSender& tx, Run& run, const Server& server) {
  const auto start = Clock::now();
  for (std::size_t n = 0; n < chunks; ++n) {
    std::this_thread::sleep_until(start + n * 10ms);
    run.queued[n] = Clock::now();
    (void)tx.send(numbered_chunk(n));
  }
  wait_received(server);
}

// Hands the capture's device a packet every 10 ms, each at a random moment of its 10 ms so
// that the packets meet the capture thread's 10 ms cycle at every phase, while the real
// loopback thread turns each into one chunk (48 kHz gives exactly 160 samples per 480
// frames); then waits until the server has them all. The chunks are told apart by their order.
void feed_capture(const audio::AudioSender& tx, Run& run, const Server& server) {
  run.numbered = false;
  auto scripted = std::make_shared<platform::fake::ScriptedLoopback>();
  scripted->script_open(platform::fake::ScriptedStream{bench::stereo_float_48k, {}});
  auto handovers = std::make_shared<bench::HandoverLog>();
  scripted->on_hand_over([handovers] { handovers->mark(); });
  auto capture = audio::start_capture(audio::AudioSource::System, tx, {scripted, nullptr, {}});
  if (!capture) return;
  const auto packet = bench::tone_packet();
  std::minstd_rand random(7);
  const auto start = Clock::now();
  for (std::size_t n = 0; n < chunks; ++n) {
    std::this_thread::sleep_until(start + n * 10ms + std::chrono::microseconds(random() % 10000));
    run.queued[n] = Clock::now();
    scripted->push(packet);
  }
  wait_received(server);
  audio::stop_capture(std::move(*capture));
  const auto taken = handovers->all();
  std::copy_n(taken.begin(), std::min(taken.size(), chunks), run.taken.begin());
}

using Feed = void (*)(const audio::AudioSender&, Run&, const Server&);
Feed feed_of(const benchmark::State& state) { return state.range(0) == 0 ? feed_channel : feed_capture; }

void report(benchmark::State& state, const std::string& prefix, const std::vector<Clock::time_point>& from,
            const std::vector<Clock::time_point>& to) {
  std::vector<double> micros;
  for (std::size_t n = 0; n < chunks; ++n)
    if (to[n] != Clock::time_point{}) micros.push_back(std::chrono::duration<double, std::micro>(to[n] - from[n]).count());
  state.counters[prefix + "p50_us"] = percentile(micros, 0.50);
  state.counters[prefix + "p95_us"] = percentile(micros, 0.95);
  state.counters[prefix + "p99_us"] = percentile(micros, 0.99);
}

void report_run(benchmark::State& state, const std::string& prefix, const Run& run) {
  report(state, prefix + "written_", run.queued, run.written);
  report(state, prefix + "wire_", run.queued, run.received);
  if (!run.numbered) report(state, prefix + "taken_wire_", run.taken, run.received);
  state.SetLabel(run.numbered ? "from the audio channel" : "from the capture device");
}

void BM_RelayCaptureToWire(benchmark::State& state) {
  Server server;
  for (auto _ : state) {
    Run run;
    server.expect(&run);
    auto [tx, rx] = audio::audio_channel(relay::max_queued_samples);
    auto running = std::make_shared<std::atomic<bool>>(true);
    relay::RelayArgs args{
        .token = []() -> Task<std::expected<std::string, std::string>> { co_return std::string("bench"); },
        .ws_base = server.ws_base(),
        .device_id = "bench-device",
        .language = std::nullopt,
        .audio = std::move(rx),
        .app = nullptr,
        .live_transcript = make_shared_cell<TranscriptState>(),
        .running = running,
        .epoch = ListeningEpoch::now(std::make_shared<std::atomic<std::uint64_t>>(0)),
        .limits = {},
        .sent_probe = [&run](std::uint64_t sent) {
          if (sent <= chunks) run.written[sent - 1] = Clock::now();
        },
    };
    auto done = asio::co_spawn(asio::make_strand(runtime().executor()), relay::relay_task(std::move(args)),
                               asio::use_future);
    if (server.wait_connected()) feed_of(state)(tx, run, server);
    running->store(false);
    tx = {};
    done.wait();
    server.expect(nullptr);
    report_run(state, "", run);
  }
}

// The reference: a plain Beast client on the same runtime, one read kept outstanding.
Task<> bare_client(std::uint16_t port, audio::AudioReceiver rx, Run& run) {
  websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
  co_await beast::get_lowest_layer(ws).async_connect(server, use_tuple);
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  co_await ws.async_handshake(fmt::format("127.0.0.1:{}", port), "/live/transcribe", use_tuple);
  ws.binary(true);
  auto reading = std::make_shared<bool>(true);
  asio::co_spawn(ws.get_executor(), [](websocket::stream<beast::tcp_stream>& w, std::shared_ptr<bool> r) -> Task<> {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await w.async_read(buffer, use_tuple);
      if (ec) break;
      buffer.consume(buffer.size());
    }
    *r = false;
  }(ws, reading), asio::detached);
  for (std::size_t n = 0; auto chunk = co_await rx.recv(); ++n) {
    co_await ws.async_write(asio::buffer(chunk->data(), chunk->size() * 2), use_tuple);
    if (n < chunks) run.written[n] = Clock::now();
  }
  co_await ws.async_close(websocket::close_code::normal, use_tuple);
  asio::steady_timer wait(ws.get_executor());
  while (*reading) {
    wait.expires_after(1ms);
    co_await wait.async_wait(use_tuple);
  }
}

void BM_BareBeastCaptureToWire(benchmark::State& state) {
  Server server;
  for (auto _ : state) {
    Run run;
    server.expect(&run);
    auto [tx, rx] = audio::audio_channel(relay::max_queued_samples);
    auto done =
        asio::co_spawn(asio::make_strand(runtime().executor()), bare_client(server.port(), std::move(rx), run),
                       asio::use_future);
    if (server.wait_connected()) feed_of(state)(tx, run, server);
    tx = {};
    done.wait();
    server.expect(nullptr);
    report_run(state, "ref_", run);
  }
}

std::vector<bench::Comparison> comparisons() {
  struct Row {
    const char* source;
    const char* what;
    const char* counter;
  };
  std::vector<bench::Comparison> out;
  for (const auto& row : {Row{"0", "relay: chunk queued -> frame on the wire", "wire"},
                          Row{"1", "audio captured -> relay frame on the wire", "wire"},
                          Row{"1", "capture thread took it -> frame on the wire", "taken_wire"}})
    for (const char* q : {"p50", "p95"})
      out.push_back({fmt::format("{}, {}", row.what, q),
                     {fmt::format("BM_RelayCaptureToWire/{}", row.source), fmt::format("{}_{}_us", row.counter, q)},
                     {fmt::format("BM_BareBeastCaptureToWire/{}", row.source), fmt::format("ref_{}_{}_us", row.counter, q)},
                     "bare Beast client"});
  return out;
}

}  // namespace

BENCHMARK(BM_RelayCaptureToWire)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply([](auto* b) { kw::bench::repeated(b, 5); });
BENCHMARK(BM_BareBeastCaptureToWire)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply([](auto* b) { kw::bench::repeated(b, 5); });

int main(int argc, char** argv) { return kw::bench::run_benchmarks(argc, argv, comparisons(), kw::bench::Order::interleaved); }
