// Per token of a streamed answer: from the bytes a loopback server writes to the emit call
// that hands the token to the page (p50, p95 when paced, and throughput in a burst), beside
// a bare Beast read of the same stream that only splits it at its blank lines.
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "bench/bare_http.hpp"
#include "bench/compare.hpp"
#include "core/event_stream.hpp"
#include "core/http/client.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Paced tokens go out at least 200 µs apart, so one paced run lasts 0.4 s or more. The burst sends
// ten times as many, with no gap.
constexpr int paced_tokens = 2000;
constexpr int burst_tokens = 20000;

// One event per HTTP chunk. The hexadecimal size counts the line and its two newlines but not the
// CRLFs around it: for i = 7 the line is 28 bytes, so the chunk starts with "1c".
std::string token_chunk(int i) {
  const std::string line = fmt::format("data: {{\"delta\":\"token {} \"}}\n\n", i);
  return fmt::format("{:x}\r\n{}\r\n", line.size(), line);
}

// Serves one request: a chunked body of `count` token lines, `gap` apart, noting when each
// write began.
class TokenServer {
 public:
  // Port 0 lets the system pick a free port. Listening starts before the thread does, so port() is
  // valid at once and a client can connect before serve() reaches accept. sent_ has its full size
  // from the start, so serve() stores by index.
  TokenServer(int count, std::chrono::microseconds gap) : count_(count), gap_(gap), sent_(count) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  // Blocks until serve() returns, which takes a client that connects, reads the stream and then
  // closes or sends another byte.
  ~TokenServer() { thread_.join(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  const std::vector<Clock::time_point>& sent() const { return sent_; }

 private:
  void serve() {
    tcp::socket socket = acceptor_.accept();
    // Otherwise Nagle's algorithm could hold a small chunk back until earlier bytes are
    // acknowledged, and that wait would count as reader latency.
    socket.set_option(tcp::no_delay(true));
    asio::streambuf request;
    asio::read_until(socket, request, "\r\n\r\n");
    asio::write(socket, asio::buffer(std::string_view(
                            "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n")));
    for (int i = 0; i < count_; ++i) {
      const std::string chunk = token_chunk(i);
      if (gap_.count() > 0) {
        // Yields in a loop because a sleep can overshoot by a good part of a 200 µs gap. The wait
        // starts after the previous write, so a slow write shifts later tokens instead of bunching
        // them.
        const auto until = Clock::now() + gap_;
        while (Clock::now() < until) std::this_thread::yield();
      }
      // Taken before the write, so the measured latency includes the server's own send call.
      sent_[static_cast<std::size_t>(i)] = Clock::now();
      asio::write(socket, asio::buffer(chunk));
    }
    asio::write(socket, asio::buffer(std::string_view("0\r\n\r\n")));
    // The client may already be gone here. The throwing overloads would let an exception leave the
    // thread and end the process.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    char byte;
    socket.read_some(asio::buffer(&byte, 1), ignored);  // until the client is done
  }

  // Never run: the socket calls are all synchronous and only need a context to belong to.
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  int count_;
  std::chrono::microseconds gap_;
  std::vector<Clock::time_point> sent_;
  std::thread thread_;
};

// Notes when each token reached the page.
class TimingHandle : public kw::shell::AppHandle {
 public:
  explicit TimingHandle(int count) : at_(static_cast<std::size_t>(count)) {}
  bool emit(std::string_view event, std::string) override {
    // Other events are not counted, so index i here matches sent_[i] in the server. at_ is sized
    // beforehand, which keeps allocation out of the timing, and the stream must not carry more
    // than `count` tokens.
    if (event == "answer-token") at_[n_++] = Clock::now();
    return true;
  }
  std::vector<Clock::time_point> at_;
  std::size_t n_ = 0;
};

// The server is declared first and so destroyed last: the client is released before the join waits
// for the connection to end.
std::vector<Clock::time_point> through_the_reader(int count, std::chrono::microseconds gap,
                                                  std::vector<Clock::time_point>& sent) {
  TokenServer server(count, gap);
  auto handle = std::make_shared<TimingHandle>(count);
  auto client = kw::core::http::Client::create({.user_agent = "kestrowl"});
  // The lambda captures nothing: its arguments are parameters, which the coroutine frame keeps
  // across suspensions.
  kw::runtime().block_on([](std::shared_ptr<kw::core::http::Client> c, std::uint16_t port,
                            kw::shell::AppHandlePtr h) -> kw::Task<> {
    auto send = c->send({"POST", fmt::format("http://127.0.0.1:{}/interview/answer-text", port), {}, "{}", true});
    auto response = co_await std::move(send);
    if (!response) co_return;
    auto read = kw::core::read_event_stream(std::move(*response), kw::core::new_active_flag(), h,
                                            kw::core::answer_events);
    co_await std::move(read);
  }(client, server.port(), handle));
  sent = server.sent();
  return handle->at_;
}

std::vector<Clock::time_point> through_bare_beast(int count, std::chrono::microseconds gap,
                                                  std::vector<Clock::time_point>& sent) {
  std::vector<Clock::time_point> at(static_cast<std::size_t>(count));
  {
    TokenServer server(count, gap);
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    socket.set_option(tcp::no_delay(true));
    asio::write(socket, asio::buffer(std::string_view("POST / HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\n\r\n")));
    boost::beast::flat_buffer buffer;
    kw::bench::read_event_times(socket, buffer, at);
    // Gives the server's final read its end of stream, so the join at the end of this scope can
    // finish.
    socket.close();
    sent = server.sent();
  }
  return at;
}

using Reader = std::vector<Clock::time_point> (*)(int, std::chrono::microseconds, std::vector<Clock::time_point>&);

// Pairs arrival i with write i, both from the same steady clock, and pools the samples of all
// iterations before sorting.
void paced(benchmark::State& state, Reader reader) {
  std::vector<double> micros;
  for (auto _ : state) {
    std::vector<Clock::time_point> sent;
    const auto at = reader(paced_tokens, std::chrono::microseconds(200), sent);
    for (std::size_t i = 0; i < at.size(); ++i)
      micros.push_back(std::chrono::duration<double, std::micro>(at[i] - sent[i]).count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  // Multiplies before dividing to keep the integer index exact: 2000 samples give index 1900, and
  // the median is index 1000.
  state.counters["p95_us"] = micros[micros.size() * 95 / 100];
}

void burst(benchmark::State& state, Reader reader) {
  double rate = 0;
  for (auto _ : state) {
    std::vector<Clock::time_point> sent;
    const auto at = reader(burst_tokens, std::chrono::microseconds(0), sent);
    // Runs from the first write to the last arrival: 20000 tokens in 0.05 s would be 400000 per
    // second. Each iteration overwrites the rate, so the counter holds the last one.
    rate = burst_tokens / std::chrono::duration<double>(at.back() - sent.front()).count();
  }
  state.counters["tokens_per_s"] = rate;
}

void BM_PacedReader(benchmark::State& s) { paced(s, through_the_reader); }
void BM_PacedBareBeast(benchmark::State& s) { paced(s, through_bare_beast); }
void BM_BurstReader(benchmark::State& s) { burst(s, through_the_reader); }
void BM_BurstBareBeast(benchmark::State& s) { burst(s, through_bare_beast); }
// Real time matters because the server works on another thread, which the calling thread's CPU
// time would miss.
BENCHMARK(BM_PacedReader)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply([](auto* b) { kw::bench::repeated(b, 5); });
BENCHMARK(BM_PacedBareBeast)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply([](auto* b) { kw::bench::repeated(b, 5); });
BENCHMARK(BM_BurstReader)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply([](auto* b) { kw::bench::repeated(b, 5); });
BENCHMARK(BM_BurstBareBeast)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply([](auto* b) { kw::bench::repeated(b, 5); });

// These strings must match the registered benchmark names and the counter keys set in paced() and
// burst(), so rename them together.
std::vector<kw::bench::Comparison> comparisons() {
  return {
      {"streamed token bytes -> event for the page, p50", {"BM_PacedReader", "p50_us"},
       {"BM_PacedBareBeast", "p50_us"}, "bare Beast read"},
      {"streamed token bytes -> event for the page, p95", {"BM_PacedReader", "p95_us"},
       {"BM_PacedBareBeast", "p95_us"}, "bare Beast read"},
      {"tokens per second in a burst (higher is better)", {"BM_BurstReader", "tokens_per_s"},
       {"BM_BurstBareBeast", "tokens_per_s"}, "bare Beast read"},
  };
}

}  // namespace

int main(int argc, char** argv) { return kw::bench::run_benchmarks(argc, argv, comparisons(), kw::bench::Order::interleaved); }
