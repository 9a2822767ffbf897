// The desktop budgets of the real program, each beside its reference in the same run.
//
// - Start-up: from starting the program to its overlay window first showing painted pixels,
//   beside kw_webkit_reference (a minimal GTK + WebKitGTK program showing the same built page
//   in three windows) to its first window; p50 and p95 over 15 starts after a warm-up start.
// - The road: the program signs in against the in-process fake service, opens its three
//   windows and listens (a private PulseAudio, the fake relay). Then
//   - hotkey press -> answer request on the wire: the answer hotkey pressed through XTest to
//     the moment the fake service has the whole request, 200 times, each after the relay
//     has sent a new question; beside a bare Xlib program that grabs another combination and
//     then writes the same request bytes with a Beast client on an open connection;
//   - streamed token on the wire -> its text in the answer page's document: 200 tokens 20 ms
//     apart, each timed from its push to the fake service (which writes within its 1 ms poll)
//     to the moment the answer page's document holds it, by the page's clock (whole
//     milliseconds; half a millisecond is added for the part it drops), and to the moment
//     its event reached the page, which renders the streaming answer once per display frame;
//     beside a bare Beast read of the same stream from the same server.
// - Memory after the road, three windows open: proportional set size summed over the program
//   and all its processes (WebKit's web and network processes), and the same pages counted
//   once with no other program sharing them; beside the reference with WebKit's defaults and
//   with the program's settings.
//
// Runs under a private X display and D-Bus session with a keyring (scripts/run-bench).
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <X11/keysym.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench/bare_http.hpp"
#include "bench/compare.hpp"
#include "bench/desktop.hpp"
#include "bench/percentile.hpp"
#include "bench/x_keys.hpp"
#include "support/fake_relay.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"
#include "tests/audio/private_pulse.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using kw::bench::Clock;
using kw::bench::Program;
using kw::test::Reply;

namespace {

constexpr int starts = 15;
constexpr std::size_t presses = 200;
constexpr std::size_t tokens = 200;
constexpr auto token_gap = 20ms;
constexpr auto start_limit = 60s;
constexpr auto step_limit = 10s;
constexpr auto settle_time = 5s;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void report_percentiles(benchmark::State& state, const std::string& prefix, const std::vector<double>& values) {
  state.counters[prefix + "p50_ms"] = kw::bench::percentile(values, 0.50);
  state.counters[prefix + "p95_ms"] = kw::bench::percentile(values, 0.95);
}

// ---- the fake service and the answer requests it gets ----

const std::string auth_reply =
    R"({"accessToken":"access-bench","refreshToken":"refresh-bench","expiresAt":"2099-01-01T00:00:00Z"})";

// The answer endpoint: notes when each request came and answers it at once with a short
// answer, or with the live stream set for the next request.
class AnswerDesk {
 public:
  Reply answer(const kw::test::RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    arrived_.push_back(Clock::now());
    requests_.push_back(request);
    changed_.notify_all();
    if (auto stream = std::exchange(live_, nullptr)) return Reply::live(200, stream).header("content-type", "text/event-stream");
    return Reply::chunked(200, {kw::test::sse(R"({"delta":"ok"})"), kw::test::sse(R"({"done":true})")})
        .header("content-type", "text/event-stream");
  }
  void stream_next(std::shared_ptr<kw::test::LiveStream> stream) {
    std::lock_guard lock(mutex_);
    live_ = std::move(stream);
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return arrived_.size();
  }
  // When request `n` (from 0) came, waiting for it up to `limit`.
  std::optional<Clock::time_point> wait_arrival(std::size_t n, Clock::duration limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return arrived_.size() > n; })) return std::nullopt;
    return arrived_[n];
  }
  // The request as the bytes a client writes.
  std::string bytes_of(std::size_t n) const {
    std::lock_guard lock(mutex_);
    const auto& r = requests_.at(n);
    std::string out = r.method + " " + r.target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
    return out + "\r\n" + r.body;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> arrived_;
  std::vector<kw::test::RecordedRequest> requests_;
  std::shared_ptr<kw::test::LiveStream> live_;
};

// The fake service and relay for the whole run. The relay's first connection sends a new
// question ("q<n>? ") each time its gate n opens.
struct Service {
  static constexpr std::size_t questions = presses + 8;

  kw::test::FakeService http;
  kw::test::FakeRelay relay{http};
  AnswerDesk answers;
  std::vector<std::shared_ptr<kw::test::Gate>> asked;

  Service() {
    http.on("POST", "/auth/login", Reply::json(200, auth_reply));
    http.on("POST", "/auth/refresh", Reply::json(200, auth_reply));
    http.on("POST", "/auth/logout", Reply::empty(204));
    http.on("GET", "/me", Reply::json(200, R"({"email":"ann@example.com","balanceSeconds":7260})"));
    http.on("GET", "/me/profile", Reply::json(200, R"({"directions":["backend"],"stack":"Go","codeLanguage":"Go"})"));
    http.on("PUT", "/me/profile", Reply::empty(204));
    http.on("GET", "/me/directions", Reply::json(200, R"([{"key":"backend","name":"Backend"}])"));
    http.on("POST", "/session/start",
            Reply::json(200, R"({"sessionId":"bench","balanceSeconds":7200,"heartbeatIntervalSeconds":600})"));
    http.on("POST", "/session/heartbeat", Reply::json(200, R"({"active":true,"balanceSeconds":7200})"));
    http.on("POST", "/session/stop", Reply::empty(200));
    http.on("POST", "/interview/answer-text", [this](const auto& request) { return answers.answer(request); });
    kw::test::RelayScript script;
    for (std::size_t n = 0; n < questions; ++n) {
      asked.push_back(std::make_shared<kw::test::Gate>());
      script.await_gate(asked.back()).send(fmt::format(R"({{"type":"transcript","finalDelta":"q{}? ","partial":""}})", n));
    }
    relay.script(std::move(script));
  }
};

Service& service() {
  static Service s;
  return s;
}

Program::Env client_env(const kw::test::TempDir& data, const char* page_script = nullptr) {
  const std::string dir = data.path().string();
  Program::Env env{{"APPDATA", dir}, {"XDG_DATA_HOME", dir}, {"KW_BASE_URL", service().http.base_url()}};
  if (page_script) env.emplace_back("KW_TEST_HOOK_PAGE_SCRIPT", std::string(KW_BENCH_SOURCE_DIR) + "/" + page_script);
  return env;
}

Program::Env reference_env(const kw::test::TempDir& data) {
  return {{"XDG_DATA_HOME", (data.path() / "data").string()}, {"XDG_CACHE_HOME", (data.path() / "cache").string()}};
}

std::vector<std::string> reference_argv(bool client_settings) {
  std::vector<std::string> argv{KW_REFERENCE_EXE, KW_UI_DIST};
  if (client_settings) argv.emplace_back("--client-settings");
  return argv;
}

// ---- start-up ----

template <class Start>
void time_starts(benchmark::State& state, Start start, std::string_view title) {
  std::vector<double> ms;
  for (auto _ : state) {
    kw::test::TempDir data;
    auto program = start(data);
    const auto painted = kw::bench::wait_painted(title, start_limit);
    if (!painted) {
      state.SkipWithError("the first window never showed");
      return;
    }
    ms.push_back(millis(*painted - program.started()));
  }
  ms.erase(ms.begin());  // the warm-up start
  report_percentiles(state, "", ms);
}

void BM_StartupToViewableOverlay(benchmark::State& state) {
  time_starts(state, [](const auto& data) { return Program({KW_CLIENT_EXE}, client_env(data)); }, "Kestrowl");
  state.SetLabel("start to the overlay's first painted pixels");
}

void BM_ReferenceStartupToFirstView(benchmark::State& state) {
  const bool client_settings = state.range(0) != 0;
  time_starts(state, [&](const auto& data) { return Program(reference_argv(client_settings), reference_env(data)); },
              "Reference 1");
  state.SetLabel(client_settings ? "reference with the program's settings" : "reference, WebKit defaults");
}

// ---- the road ----

// The program signed in, its three windows open and listening, for the rest of the run.
class Road {
 public:
  Road() : client_({KW_CLIENT_EXE}, client_env(data_, "probe-road.js")) {
    if (!pulse_.started()) {
      error_ = "the private PulseAudio did not start";
      return;
    }
    if (!client_.wait_line("[ui] probe: overlay: three windows open, listening", start_limit)) {
      error_ = "the program did not sign in, open its windows and listen:\n" + client_.output();
      return;
    }
    xtest_ = XOpenDisplay(nullptr);
    if (!xtest_) error_ = "no display";
  }
  ~Road() {
    if (xtest_) XCloseDisplay(xtest_);
  }

  const std::string& error() const { return error_; }
  Program& client() { return client_; }
  Display* xtest() { return xtest_; }

  // The relay sends the next question; true once the page has it.
  bool ask() {
    const std::size_t n = next_question_++;
    if (n >= service().asked.size()) return false;
    const auto from = client_.lines();
    service().asked[n]->open();
    return client_.wait_line(fmt::format("[ui] probe: overlay: heard {}", n), step_limit, from).has_value();
  }

  // Presses the answer hotkey and waits until the answer request has come; when it came.
  std::optional<Clock::time_point> press_answer(Clock::time_point& pressed) {
    const std::size_t n = service().answers.count();
    pressed = Clock::now();
    kw::bench::press_keys(xtest_, {XK_Control_L, XK_Alt_L, XK_Return}, true);
    auto arrived = service().answers.wait_arrival(n, step_limit);
    kw::bench::press_keys(xtest_, {XK_Return, XK_Alt_L, XK_Control_L}, false);
    return arrived;
  }

  bool wait_answer_done(std::size_t from) {
    return client_.wait_line("[ui] probe: overlay: answer done", step_limit, from).has_value();
  }

 private:
  kw::test::PrivatePulse pulse_;  // PULSE_SERVER is set before the program starts
  kw::test::TempDir data_;
  Program client_;
  Display* xtest_ = nullptr;
  std::string error_;
  std::size_t next_question_ = 0;
};

std::unique_ptr<Road>& road_slot() {
  static std::unique_ptr<Road> road;
  return road;
}

Road* road(benchmark::State& state) {
  auto& slot = road_slot();
  if (!slot) slot = std::make_unique<Road>();
  if (!slot->error().empty()) {
    state.SkipWithError(slot->error().c_str());
    return nullptr;
  }
  return slot.get();
}

void BM_HotkeyToAnswerRequest(benchmark::State& state) {
  Road* r = road(state);
  if (!r) return;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto from = r->client().lines();
    Clock::time_point pressed;
    const auto arrived = r->ask() ? r->press_answer(pressed) : std::nullopt;
    if (!arrived || !r->wait_answer_done(from)) {
      state.SkipWithError(("an answer request did not come or did not end:\n" + r->client().output()).c_str());
      return;
    }
    ms.push_back(millis(*arrived - pressed));
  }
  report_percentiles(state, "", ms);
  state.SetLabel("answer hotkey -> the whole request at the service");
}

// The same request bytes as the program's first answer request, written on an open
// connection when a bare grab sees its combination.
void BM_BareHotkeyToRequest(benchmark::State& state) {
  Road* r = road(state);
  if (!r) return;
  auto& answers = service().answers;
  if (answers.count() == 0) return state.SkipWithError("no answer request of the program to copy");
  const std::string request = answers.bytes_of(0);
  Display* dpy = XOpenDisplay(nullptr);
  kw::bench::RootGrab grab(dpy, XK_k, ControlMask | Mod1Mask);
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), service().http.port()});
  socket.set_option(tcp::no_delay(true));
  boost::beast::flat_buffer buffer;
  std::vector<double> ms;
  for (auto _ : state) {
    const std::size_t n = answers.count();
    const auto pressed = Clock::now();
    kw::bench::press_keys(r->xtest(), {XK_Control_L, XK_Alt_L, XK_k}, true);
    grab.wait_press();
    asio::write(socket, asio::buffer(request));
    const auto arrived = answers.wait_arrival(n, step_limit);
    kw::bench::press_keys(r->xtest(), {XK_k, XK_Alt_L, XK_Control_L}, false);
    grab.drain();
    if (!arrived) {
      state.SkipWithError("the bare request did not come");
      break;
    }
    ms.push_back(millis(*arrived - pressed));
    http::response<http::string_body> reply;  // read whole, so that the connection serves the next
    http::read(socket, buffer, reply);
  }
  XCloseDisplay(dpy);
  report_percentiles(state, "ref_", ms);
  state.SetLabel("bare Xlib grab, then a Beast client writes the same bytes");
}

// Pushes `tokens` token events `token_gap` apart (and the closing word and the end), noting
// when each was pushed.
struct Pushed {
  std::vector<double> wall_ms;
  std::vector<Clock::time_point> at;
};
Pushed push_tokens(kw::test::LiveStream& stream) {
  Pushed pushed;
  const auto start = Clock::now();
  for (std::size_t k = 0; k < tokens; ++k) {
    std::this_thread::sleep_until(start + k * token_gap);
    pushed.at.push_back(Clock::now());
    pushed.wall_ms.push_back(wall_ms());
    stream.push(kw::test::sse(fmt::format(R"({{"delta":"tok{}z "}})", k)));
  }
  stream.push(kw::test::sse(R"({"delta":"tokendz"})"));
  stream.push(kw::test::sse(R"({"done":true})"));
  stream.end();
  return pushed;
}

std::vector<double> page_times(std::string_view line) {
  std::vector<double> out;
  for (std::size_t at = 0; at < line.size();) {
    double v = 0;
    const auto [end, ec] = std::from_chars(line.data() + at, line.data() + line.size(), v);
    if (ec != std::errc()) break;
    out.push_back(v);
    at = static_cast<std::size_t>(end - line.data()) + 1;
  }
  return out;
}

void BM_TokenToAnswerDocument(benchmark::State& state) {
  Road* r = road(state);
  if (!r) return;
  for (auto _ : state) {
    auto stream = std::make_shared<kw::test::LiveStream>();
    service().answers.stream_next(stream);
    const auto from = r->client().lines();
    Clock::time_point pressed;
    if (!r->ask() || !r->press_answer(pressed) || !stream->wait_started()) {
      state.SkipWithError("the streamed answer was not asked for");
      return;
    }
    const auto pushed = push_tokens(*stream);
    const auto reported = [&](const std::string& prefix) {
      const auto line = r->client().wait_line(prefix, step_limit, from);
      return line ? page_times(std::string_view(line->text).substr(prefix.size())) : std::vector<double>{};
    };
    const auto events = reported("[ui] probe: answer: token events "), seen = reported("[ui] probe: answer: token times ");
    if (seen.size() != tokens || events.size() != tokens) {
      state.SkipWithError(fmt::format("the answer page had {} and showed {} of {} tokens", events.size(), seen.size(), tokens).c_str());
      return;
    }
    const auto since_push = [&](const std::vector<double>& page) {
      std::vector<double> ms;
      for (std::size_t k = 0; k < tokens; ++k) ms.push_back(page[k] + 0.5 - pushed.wall_ms[k]);
      return ms;
    };
    report_percentiles(state, "", since_push(seen));
    report_percentiles(state, "event_", since_push(events));
    r->wait_answer_done(from);
  }
  state.SetLabel("token pushed -> its text in the answer page's document");
}

void BM_BareTokenRead(benchmark::State& state) {
  Road* r = road(state);
  if (!r) return;
  auto& answers = service().answers;
  if (answers.count() == 0) return state.SkipWithError("no answer request of the program to copy");
  for (auto _ : state) {
    auto stream = std::make_shared<kw::test::LiveStream>();
    answers.stream_next(stream);
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), service().http.port()});
    socket.set_option(tcp::no_delay(true));
    asio::write(socket, asio::buffer(answers.bytes_of(0)));
    std::vector<Clock::time_point> at(tokens);
    std::thread reader([&] {
      boost::beast::flat_buffer buffer;
      kw::bench::read_event_times(socket, buffer, at);
    });
    const auto pushed = stream->wait_started() ? push_tokens(*stream) : Pushed{};
    reader.join();
    std::vector<double> ms;
    for (std::size_t k = 0; k < pushed.at.size(); ++k)
      if (at[k] != Clock::time_point{}) ms.push_back(millis(at[k] - pushed.at[k]));
    report_percentiles(state, "ref_", ms);
  }
  state.SetLabel("the same stream read by a bare Beast client");
}

// ---- memory ----

void report_footprint(benchmark::State& state, pid_t pid) {
  std::this_thread::sleep_for(settle_time);
  const auto f = kw::bench::footprint(pid);
  state.counters["pss_mb"] = f.pss_mb;
  if (f.alone_mb) state.counters["alone_mb"] = *f.alone_mb;
  std::string label = "PSS";
  for (const auto& [command, usage] : f.by_command) {
    label += fmt::format("{} {} {:.0f}", label == "PSS" ? "" : ",", command, usage.pss_mb);
    if (usage.processes > 1) label += fmt::format(" ({} processes)", usage.processes);
    if (command.starts_with("WebKitWebProces")) state.counters["web_processes"] = usage.processes;
  }
  state.SetLabel(label);
}

// The program at the end of the road, then ended.
void BM_MemoryThreeWindows(benchmark::State& state) {
  Road* r = road(state);
  if (!r) return;
  for (auto _ : state) report_footprint(state, r->client().pid());
  road_slot().reset();
}

void BM_ReferenceMemoryThreeViews(benchmark::State& state) {
  for (auto _ : state) {
    kw::test::TempDir data;
    Program reference(reference_argv(state.range(0) != 0), reference_env(data));
    if (!reference.wait_line("loaded", start_limit)) {
      state.SkipWithError(("the reference did not load its pages:\n" + reference.output()).c_str());
      return;
    }
    report_footprint(state, reference.pid());
  }
}

std::vector<kw::bench::Comparison> comparisons() {
  std::vector<kw::bench::Comparison> out;
  for (const char* q : {"p50", "p95"})
    out.push_back({fmt::format("hotkey press -> answer request on the wire, {}", q),
                   {"BM_HotkeyToAnswerRequest", fmt::format("{}_ms", q)},
                   {"BM_BareHotkeyToRequest", fmt::format("ref_{}_ms", q)}, "bare grab + Beast write"});
  for (const char* q : {"p50", "p95"})
    out.push_back({fmt::format("streamed token -> text in the answer page, {}", q),
                   {"BM_TokenToAnswerDocument", fmt::format("{}_ms", q)},
                   {"BM_BareTokenRead", fmt::format("ref_{}_ms", q)}, "bare Beast read"});
  for (const char* q : {"p50", "p95"})
    out.push_back({fmt::format("  of which to its event in the page, {}", q),
                   {"BM_TokenToAnswerDocument", fmt::format("event_{}_ms", q)},
                   {"BM_BareTokenRead", fmt::format("ref_{}_ms", q)}, "bare Beast read"});
  for (const auto& [variant, is] : {std::pair{"0", "reference, WebKit defaults"}, std::pair{"1", "reference, our settings"}}) {
    const std::string startup = std::string("BM_ReferenceStartupToFirstView/") + variant;
    const std::string memory = std::string("BM_ReferenceMemoryThreeViews/") + variant;
    out.push_back({"start-up to a viewable overlay, p50", {"BM_StartupToViewableOverlay", "p50_ms"}, {startup, "p50_ms"}, is});
    out.push_back({"start-up to a viewable overlay, p95", {"BM_StartupToViewableOverlay", "p95_ms"}, {startup, "p95_ms"}, is});
    out.push_back({"memory, 3 windows, all processes, no other sharing", {"BM_MemoryThreeWindows", "alone_mb"},
                   {memory, "alone_mb"}, is});
    out.push_back({"memory, 3 windows, all processes, PSS as measured", {"BM_MemoryThreeWindows", "pss_mb"},
                   {memory, "pss_mb"}, is});
  }
  return out;
}

}  // namespace

BENCHMARK(BM_StartupToViewableOverlay)->Iterations(starts + 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReferenceStartupToFirstView)->Arg(0)->Arg(1)->Iterations(starts + 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HotkeyToAnswerRequest)->Iterations(presses)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareHotkeyToRequest)->Iterations(presses)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TokenToAnswerDocument)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareTokenRead)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemoryThreeWindows)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReferenceMemoryThreeViews)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) { return kw::bench::run_benchmarks(argc, argv, comparisons()); }
