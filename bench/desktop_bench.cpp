// The desktop budgets of the real program, each beside its reference in the same run, printed
// as one table: min / median / max of each side and the ratio of the medians, ours / reference.
// The reference of start-up and memory is kw_webkit_reference, a minimal GTK + WebKitGTK
// program showing the same built page in three windows of the same labels and sizes, loading
// the hidden windows' pages once the first window's has loaded as the program does, once
// with WebKit's defaults and once with the program's settings (the fair comparison: the same
// web work, so that the rest is what the program adds). A page script of its own
// (reference-page.js) stands in for the program's native side, so that each of its pages runs
// in the role of the program's window of that label and shows what it shows.
//
// - Start-up, in interleaved rounds (each round the three programs in a fresh order, after a
//   warm-up round): from starting a program to its first window being mapped (viewable: the
//   window manager shows it, empty), and to that window first showing the page's view, the
//   sign-in form (pixels of several colours, where a fill or a bare background has one or
//   two). Both start as a first run does: nobody signed in.
// - Memory, idle after start: signed in, the toolbar in the first window, and the answer and
//   settings windows opened by the page (in the program by the benchmark's page script, which
//   signs in through the form unless the keyring kept a session from an earlier start; in the
//   reference by its own, from a restored session). Rounds as above, each program alone, read
//   5 s after it reported its windows open.
// - The road: the program signs in against the in-process fake service, opens its three
//   windows, and listens once its hotkey is pressed (a private PulseAudio, the fake relay).
//   Then
//   - hotkey press -> answer request on the wire: the answer hotkey pressed through XTest to
//     the moment the fake service has the whole request, 200 times, each after the relay
//     has sent a new question; beside a bare Xlib program that grabs another combination and
//     then writes the same request bytes with a Beast client on an open connection;
//   - streamed token on the wire -> its text in the answer page's document: 200 tokens 20 ms
//     apart, each timed from its push to the fake service (which writes within its 1 ms poll)
//     to the moment the answer page's document holds it, by the page's clock (whole
//     milliseconds; half a millisecond is added for the part it drops), and to the moment
//     its event reached the page, which renders the streaming answer once per display frame;
//     beside a bare Beast read of the same stream from the same server;
//   - answer hotkey with the answer window hidden -> the first text of the answer that opens
//     it in the answer page's document (by the page's clock, as above), and -> that text on
//     screen (the window's pixels hold the text colour of the answer's first token, a row of
//     full blocks; the window is found before the press, and each look reads its pixels at
//     once), 60 rounds after a warm-up one: the window is hidden before each press and the
//     service answers at once and holds the stream open; beside the reference with our
//     settings walking the same rounds in its pages, its answer hotkey a root grab of its own,
//     after the same road as the program's: the answers the program has given, and every
//     question it has heard, so that both pages hold the same transcript; it asks the same
//     service for each answer, on a connection it keeps, read on its main loop. Before each
//     press a small window of the benchmark's own takes the keyboard focus, as the window the
//     user types in holds it, so that the hotkey's modifier keys reach neither program's page.
// - Memory after the road, in interleaved rounds as above, each program alone, read 5 s after
//   its road: the program on a road of its own (200 short answers after the answer hotkey,
//   then the streamed answer), each reference walking the same road in its pages (listening,
//   the same questions answered "ok", the same streamed answer shown).
// Memory is shown twice, for the program and all its processes (WebKit's web and network
// processes): first every page they have counted once, as if no other program shared them;
// then their proportional set size as measured, which moves with what else maps the same
// libraries.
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

#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "bench/bare_http.hpp"
#include "bench/compare.hpp"
#include "bench/desktop.hpp"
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

constexpr int start_rounds = 30;
constexpr int idle_memory_rounds = 5;
constexpr int road_memory_rounds = 3;
constexpr std::size_t presses = 200;
constexpr std::size_t tokens = 200;
constexpr auto token_gap = 20ms;
constexpr auto start_limit = 60s;
constexpr auto road_limit = 120s;
constexpr auto step_limit = 10s;
constexpr auto settle_time = 5s;
constexpr int hidden_rounds = 60;
constexpr auto focus_settle = 50ms;  // for a window losing the focus before a hidden round's press
// The hidden answer's one token, a run of full blocks: in the dark theme's text colour it
// fills enough pixels to be told from the window's other text.
const std::string hidden_token = [] {
  std::string blocks;
  for (int i = 0; i < 24; ++i) blocks += "\u2588";
  return blocks;
}();
constexpr std::uint32_t text_colour = 0xe5e5e5;
constexpr std::size_t token_pixels = 1500;
constexpr unsigned token_rows = 200;  // the navigation bar and the body's first lines

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Every figure's samples by name ("startup mapped/ours"), for the table at the end.
std::map<std::string, std::vector<double>>& samples() {
  static std::map<std::string, std::vector<double>> all;
  return all;
}
void add_samples(const std::string& name, const std::vector<double>& values) {
  auto& kept = samples()[name];
  kept.insert(kept.end(), values.begin(), values.end());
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

// The fake service and relay for the whole run; each road scripts the relay connection of its
// program.
struct Service {
  kw::test::FakeService http;
  kw::test::FakeRelay relay{http};
  AnswerDesk answers;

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
  }
};

Service& service() {
  static Service s;
  return s;
}

// With the benchmark's page script when `probe`, after the tests' probe prelude.
Program::Env client_env(const kw::test::TempDir& data, bool probe) {
  const std::string dir = data.path().string();
  Program::Env env{{"APPDATA", dir}, {"XDG_DATA_HOME", dir}, {"KW_BASE_URL", service().http.base_url()}};
  if (probe)
    env.emplace_back("KW_TEST_HOOK_PAGE_SCRIPT",
                     kw::bench::page_script(data.path() / "probe.js",
                                            {std::string(KW_SOURCE_DIR) + "/tests/desktop/probe-prelude.js",
                                             std::string(KW_BENCH_SOURCE_DIR) + "/probe-road.js"}));
  return env;
}

Program::Env reference_env(const kw::test::TempDir& data) {
  return {{"XDG_DATA_HOME", (data.path() / "data").string()}, {"XDG_CACHE_HOME", (data.path() / "cache").string()}};
}

// ---- the programs ----

enum class Who { ours, reference_defaults, reference_settings };
constexpr std::array<Who, 3> everyone{Who::ours, Who::reference_defaults, Who::reference_settings};

std::string name_of(Who who) {
  switch (who) {
    case Who::ours: return "ours";
    case Who::reference_defaults: return "reference, WebKit defaults";
    case Who::reference_settings: return "reference, our settings";
  }
  return {};
}

// Where the programs stand once started, for the reference's page script.
const std::string first_start = R"({"signedIn":false})";
const std::string signed_in_three_windows = R"({"signedIn":true,"openWindows":true})";
const std::string after_the_road =
    fmt::format(R"({{"signedIn":true,"openWindows":true,"road":{{"answers":{},"tokens":{},"tokenGapMs":{}}}}})", presses,
                tokens, token_gap.count());

// The program, with the benchmark's page script when `probe`, or the reference in its pages
// set up as `reference_setup` says.
Program start(Who who, const kw::test::TempDir& data, bool probe, const std::string& reference_setup) {
  if (who == Who::ours) return Program({KW_CLIENT_EXE}, client_env(data, probe));
  std::vector<std::string> argv{KW_REFERENCE_EXE, KW_UI_DIST, std::string(KW_BENCH_SOURCE_DIR) + "/reference-page.js",
                                reference_setup};
  if (who == Who::reference_settings) argv.emplace_back("--client-settings");
  return Program(argv, reference_env(data));
}

std::string first_window_title(Who who) { return who == Who::ours ? "Kestrowl" : "Reference 1"; }

// The line the overlay's page script writes when it reports `what`.
std::string overlay_report(Who who, std::string_view what) {
  return fmt::format("{}overlay: {}", who == Who::ours ? "[ui] probe: " : "", what);
}

// Each round runs every program once, in a fresh order.
std::array<Who, 3> shuffled(std::array<Who, 3> order) {
  static std::mt19937 random(7);
  std::shuffle(order.begin(), order.end(), random);
  return order;
}

// ---- start-up ----

void BM_Startup(benchmark::State& state) {
  int round = 0;
  for (auto _ : state) {
    for (const Who who : shuffled(everyone)) {
      kw::test::TempDir data;
      auto program = start(who, data, false, first_start);
      const auto shown = kw::bench::wait_shown(first_window_title(who), start_limit);
      if (!shown.painted) {
        state.SkipWithError((name_of(who) + ": the first window never showed the page:\n" + program.output()).c_str());
        return;
      }
      if (round == 0) continue;  // the warm-up round
      add_samples("startup mapped/" + name_of(who), {millis(*shown.mapped - program.started())});
      add_samples("startup view/" + name_of(who), {millis(*shown.painted - program.started())});
    }
    ++round;
  }
  state.SetLabel(fmt::format("{} interleaved rounds after a warm-up round", start_rounds));
}

// ---- memory ----

// The footprint of the program once it has settled, noted as samples of `figure`, and the
// PSS of each kind of its processes printed.
bool note_settled_footprint(const std::string& figure, Who who, pid_t pid) {
  std::this_thread::sleep_for(settle_time);
  const auto f = kw::bench::footprint(pid);
  if (!f.alone_mb) return false;
  add_samples(figure + " alone/" + name_of(who), {*f.alone_mb});
  add_samples(figure + " pss/" + name_of(who), {f.pss_mb});
  std::string parts;
  for (const auto& [command, usage] : f.by_command)
    parts += fmt::format("{}{} {:.0f}{}", parts.empty() ? "" : ", ", command, usage.pss_mb,
                         usage.processes > 1 ? fmt::format(" ({} processes)", usage.processes) : "");
  fmt::print("{}, {}: PSS MB {}\n", figure, name_of(who), parts);
  return true;
}

const std::string no_frames = "page frames cannot be read (the benchmark needs CAP_SYS_ADMIN)";

void BM_MemoryIdle(benchmark::State& state) {
  for (auto _ : state) {
    for (const Who who : shuffled(everyone)) {
      kw::test::TempDir data;
      auto program = start(who, data, true, signed_in_three_windows);
      if (!program.wait_line(overlay_report(who, "three windows open"), start_limit)) {
        state.SkipWithError((name_of(who) + ": did not sign in and open its windows:\n" + program.output()).c_str());
        return;
      }
      if (!note_settled_footprint("memory idle", who, program.pid())) return state.SkipWithError(no_frames.c_str());
    }
  }
  state.SetLabel(fmt::format("{} interleaved rounds", idle_memory_rounds));
}

// ---- the road ----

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

// The answer that opens the hidden answer window, from the press of the answer hotkey: to its
// token's event in the answer page and to its text in that page's document (the page's
// clock), and to the text on screen.
struct HiddenOpen {
  double event_ms = 0, document_ms = 0, screen_ms = 0;
};

// Presses `keys` once the window titled `title` is hidden, and times what `program`'s answer
// page reports after `from` (with `prefix`) and the token's pixels in that window. The focus
// is first given to `focus`, as to the window the user types in.
std::expected<HiddenOpen, std::string> time_hidden_answer(Program& program, const std::string& prefix,
                                                          const std::string& title, Display* xtest,
                                                          kw::bench::FocusHolder& focus,
                                                          const std::vector<KeySym>& keys, std::size_t from) {
  if (!focus.take()) return std::unexpected("the benchmark's window did not take the focus");
  // The window that had it hears of the loss before the press.
  std::this_thread::sleep_for(focus_settle);
  // Found before the press: the walk through the window tree would be timed with it.
  const auto window = kw::bench::find_window(title);
  if (!window) return std::unexpected("no window titled " + title + ":\n" + program.output());
  if (!kw::bench::wait_unviewable(*window, step_limit))
    return std::unexpected(title + " was not hidden:\n" + program.output());
  const auto pressed = Clock::now();
  const double pressed_wall = wall_ms();
  // Released at once: keys held down would repeat.
  kw::bench::press_keys(xtest, keys, true);
  kw::bench::press_keys(xtest, {keys.rbegin(), keys.rend()}, false);
  const auto on_screen = kw::bench::wait_colour(*window, text_colour, token_pixels, token_rows, step_limit);
  if (!on_screen)
    return std::unexpected("the hidden answer's token never showed in " + title + ":\n" + program.output());
  const std::string reported = prefix + "answer: hidden token event ";
  const auto line = program.wait_line(reported, step_limit, from);
  if (!line) return std::unexpected("the answer page did not report the hidden token:\n" + program.output());
  const auto times = page_times(std::string_view(line->text).substr(reported.size()));
  // "<event> seen <document>": the number after " seen ".
  const auto seen = line->text.rfind(" seen ");
  if (times.empty() || seen == std::string::npos) return std::unexpected("unreadable: " + line->text);
  const double document = std::strtod(line->text.c_str() + seen + 6, nullptr);
  return HiddenOpen{times[0] + 0.5 - pressed_wall, document + 0.5 - pressed_wall, millis(*on_screen - pressed)};
}

// As `time_hidden_answer`, with the service answering the request at once with the hidden
// token (pushed before the request comes, so that it goes out with the reply's head), and
// ending the answer once the token is on screen.
std::expected<HiddenOpen, std::string> open_hidden_answer(Program& program, const std::string& prefix,
                                                          const std::string& title, Display* xtest,
                                                          kw::bench::FocusHolder& focus,
                                                          const std::vector<KeySym>& keys, std::size_t from) {
  auto stream = std::make_shared<kw::test::LiveStream>();
  stream->push(kw::test::sse(fmt::format(R"({{"delta":"{}"}})", hidden_token)));
  service().answers.stream_next(stream);
  auto opened = time_hidden_answer(program, prefix, title, xtest, focus, keys, from);
  stream->push(kw::test::sse(R"({"done":true})"));
  stream->end();
  return opened;
}

// The program signed in, its three windows open and listening. Its relay connection sends a
// new question ("q<n>? ") each time the road asks.
class Road {
 public:
  static constexpr std::size_t questions = presses + 8;

  Road() : client_(start(Who::ours, data_, true, {})) {
    if (!pulse_.started()) {
      error_ = "the private PulseAudio did not start";
      return;
    }
    if (!client_.wait_line(overlay_report(Who::ours, "three windows open"), start_limit)) {
      error_ = "the program did not sign in and open its windows:\n" + client_.output();
      return;
    }
    xtest_ = XOpenDisplay(nullptr);
    if (!xtest_) {
      error_ = "no display";
      return;
    }
    focus_.emplace(xtest_);
    kw::test::RelayScript script;
    for (std::size_t n = 0; n < questions; ++n) {
      asked_.push_back(std::make_shared<kw::test::Gate>());
      script.await_gate(asked_.back()).send(fmt::format(R"({{"type":"transcript","finalDelta":"q{}? ","partial":""}})", n));
    }
    for (int n = 0; n <= hidden_rounds; ++n) {
      hidden_asked_.push_back(std::make_shared<kw::test::Gate>());
      script.await_gate(hidden_asked_.back())
          .send(fmt::format(R"({{"type":"transcript","finalDelta":"h{}? ","partial":""}})", n));
    }
    service().relay.script(std::move(script));  // for the connection it makes once it listens
    kw::bench::press_keys(xtest_, {XK_Control_L, XK_Alt_L, XK_l}, true);
    kw::bench::press_keys(xtest_, {XK_l, XK_Alt_L, XK_Control_L}, false);
    if (!client_.wait_line(overlay_report(Who::ours, "listening"), start_limit))
      error_ = "the listening hotkey did not start listening:\n" + client_.output();
  }
  ~Road() {
    focus_.reset();
    if (xtest_) XCloseDisplay(xtest_);
  }

  const std::string& error() const { return error_; }
  Program& client() { return client_; }
  Display* xtest() { return xtest_; }
  kw::bench::FocusHolder& focus() { return *focus_; }

  // One short answer: the relay sends a question, the answer hotkey is pressed, the answer
  // ends. The time from the press to the whole request at the service; nothing when a step
  // did not come.
  std::optional<double> answer_once() {
    const auto from = client_.lines();
    Clock::time_point pressed;
    const auto arrived = ask() ? press_answer(pressed) : std::nullopt;
    if (!arrived || !wait_answer_done(from)) return std::nullopt;
    ++walked_.answers;
    return millis(*arrived - pressed);
  }

  // The streamed answer: `tokens` words `token_gap` apart. When each was pushed, and when the
  // answer page had its event and had it in its document (the page's clock); nothing when a
  // step did not come.
  struct Streamed {
    Pushed pushed;
    std::vector<double> events, seen;
  };
  std::expected<Streamed, std::string> stream_answer() {
    auto stream = std::make_shared<kw::test::LiveStream>();
    service().answers.stream_next(stream);
    const auto from = client_.lines();
    Clock::time_point pressed;
    if (!ask() || !press_answer(pressed) || !stream->wait_started())
      return std::unexpected("the streamed answer was not asked for");
    Streamed s{push_tokens(*stream), {}, {}};
    const auto reported = [&](const std::string& prefix) {
      const auto line = client_.wait_line(prefix, step_limit, from);
      return line ? page_times(std::string_view(line->text).substr(prefix.size())) : std::vector<double>{};
    };
    s.events = reported("[ui] probe: answer: token events ");
    s.seen = reported("[ui] probe: answer: token times ");
    if (s.seen.size() != tokens || s.events.size() != tokens)
      return std::unexpected(fmt::format("the answer page had {} and showed {} of {} tokens", s.events.size(),
                                         s.seen.size(), tokens));
    if (!wait_answer_done(from)) return std::unexpected("the streamed answer did not end");
    walked_.tokens = tokens;
    return s;
  }

  // What the program has answered so far: short answers, and the words of the streamed one
  // (none until it came).
  struct Walked {
    std::size_t answers = 0, tokens = 0;
  };
  const Walked& walked() const { return walked_; }

  // One round of the hidden answer window: the relay sends a question ("h<n>?"), on which the
  // page hides the answer window, then the answer hotkey is pressed and the service answers
  // at once with the hidden token, holding the stream open until the token is on screen.
  std::expected<HiddenOpen, std::string> hidden_answer_once();

  // The road's answers: `presses` short ones and the streamed one. An error's text, or empty.
  std::string walk() {
    for (std::size_t n = 0; n < presses; ++n)
      if (!answer_once()) return "an answer request did not come or did not end:\n" + client_.output();
    const auto streamed = stream_answer();
    return streamed ? std::string() : streamed.error();
  }

 private:
  // The relay sends the next question; true once the page has it.
  bool ask() {
    const std::size_t n = next_question_++;
    if (n >= asked_.size()) return false;
    const auto from = client_.lines();
    asked_[n]->open();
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

  kw::test::PrivatePulse pulse_;  // PULSE_SERVER is set before the program starts
  kw::test::TempDir data_;
  Program client_;
  Display* xtest_ = nullptr;
  std::vector<std::shared_ptr<kw::test::Gate>> asked_;
  std::vector<std::shared_ptr<kw::test::Gate>> hidden_asked_;  // the relay sends them after `asked_`
  std::string error_;
  std::size_t next_question_ = 0;
  std::size_t next_hidden_ = 0;
  Walked walked_;
  std::optional<kw::bench::FocusHolder> focus_;
};

std::expected<HiddenOpen, std::string> Road::hidden_answer_once() {
  if (next_hidden_ >= hidden_asked_.size()) return std::unexpected("no hidden question left");
  // The relay sends the hidden questions after the others.
  while (next_question_ < asked_.size()) asked_[next_question_++]->open();
  const auto n = next_hidden_++;
  const auto from = client_.lines();
  hidden_asked_[n]->open();
  if (!client_.wait_line(fmt::format("[ui] probe: overlay: heard h{}", n), step_limit, from))
    return std::unexpected("the page did not hear h" + std::to_string(n));
  auto opened = open_hidden_answer(client_, "[ui] probe: ", "Kestrowl — Answer", xtest_, *focus_,
                                   {XK_Control_L, XK_Alt_L, XK_Return}, from);
  if (opened && !wait_answer_done(from)) return std::unexpected("the hidden answer did not end");
  return opened;
}

// The road of the latency benchmarks, for all of them.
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
    const auto latency = r->answer_once();
    if (!latency) {
      state.SkipWithError(("an answer request did not come or did not end:\n" + r->client().output()).c_str());
      return;
    }
    ms.push_back(*latency);
  }
  add_samples("hotkey/ours", ms);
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
  add_samples("hotkey/bare", ms);
  state.SetLabel("bare Xlib grab, then a Beast client writes the same bytes");
}

void BM_TokenToAnswerDocument(benchmark::State& state) {
  Road* r = road(state);
  if (!r) return;
  for (auto _ : state) {
    const auto streamed = r->stream_answer();
    if (!streamed) return state.SkipWithError(streamed.error().c_str());
    const auto since_push = [&](const std::vector<double>& page) {
      std::vector<double> ms;
      for (std::size_t k = 0; k < tokens; ++k) ms.push_back(page[k] + 0.5 - streamed->pushed.wall_ms[k]);
      return ms;
    };
    add_samples("token/ours", since_push(streamed->seen));
    add_samples("token event/ours", since_push(streamed->events));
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
    add_samples("token/bare", ms);
  }
  state.SetLabel("the same stream read by a bare Beast client");
}

// The reference's setup for the hidden rounds: first the road the program has walked (its
// answers, and the streamed one once it came), then every question the program has heard
// before its hidden rounds, so that both pages hold the same transcript and answers.
std::string hidden_reference_setup(const Road::Walked& walked) {
  const std::string road =
      walked.answers + walked.tokens == 0
          ? std::string()
          : fmt::format(R"("road":{{"answers":{},"tokens":{},"tokenGapMs":{}}},)", walked.answers, walked.tokens,
                        token_gap.count());
  return fmt::format(
      R"({{"signedIn":true,"openWindows":true,{}"hiddenAnswer":{{"rounds":{},"token":"{}","holdMs":1000,"heard":{},"service":true}}}})",
      road, hidden_rounds + 1, hidden_token, Road::questions);
}

// The hidden answer window opened by the answer hotkey, in the program and in the reference
// with our settings, both running, their rounds interleaved. The first round of each warms up.
void BM_HiddenAnswerWindow(benchmark::State& state) {
  Road* r = road(state);
  if (!r) return;
  kw::test::TempDir data;
  const bool walks_road = r->walked().answers + r->walked().tokens > 0;
  Program reference({KW_REFERENCE_EXE, KW_UI_DIST, std::string(KW_BENCH_SOURCE_DIR) + "/reference-page.js",
                     hidden_reference_setup(r->walked()), "--client-settings", "--answer-key", "--service",
                     std::to_string(service().http.port())},
                    reference_env(data));
  if (!reference.wait_line("overlay: three windows open", start_limit))
    return state.SkipWithError(("the reference did not open its windows:\n" + reference.output()).c_str());
  if (walks_road && !reference.wait_line("overlay: road done", road_limit))
    return state.SkipWithError(("the reference did not walk the road:\n" + reference.output()).c_str());
  int round = 0;
  // The reference's page walks its rounds by itself: each waits for the hotkey once heard.
  const auto reference_once = [&] {
    if (!reference.wait_line(fmt::format("overlay: heard h{}", round), step_limit))
      return std::expected<HiddenOpen, std::string>(
          std::unexpected("the reference did not hear h" + std::to_string(round)));
    auto opened = open_hidden_answer(reference, "", "Reference 2", r->xtest(), r->focus(),
                                     {XK_Control_L, XK_Alt_L, XK_j}, reference.lines());
    // Its page readies the next round as soon as the answer ends (the program's readies it
    // when the benchmark lets it), and does so before the round after this one starts.
    if (opened && round < hidden_rounds &&
        !reference.wait_line(fmt::format("overlay: heard h{}", round + 1), step_limit))
      return std::expected<HiddenOpen, std::string>(
          std::unexpected("the reference did not hear h" + std::to_string(round + 1)));
    return opened;
  };
  for (auto _ : state) {
    for (const bool ours : {round % 2 == 0, round % 2 != 0}) {
      const auto opened = ours ? r->hidden_answer_once() : reference_once();
      if (!opened) return state.SkipWithError(((ours ? "ours: " : "reference: ") + opened.error()).c_str());
      if (round == 0) continue;  // the warm-up round
      const std::string who = ours ? "ours" : "reference";
      add_samples("hidden document/" + who, {opened->document_ms});
      add_samples("hidden screen/" + who, {opened->screen_ms});
      add_samples("hidden event/" + who, {opened->event_ms});
      add_samples("hidden event to document/" + who, {opened->document_ms - opened->event_ms});
    }
    ++round;
  }
  state.SetLabel(fmt::format("{} interleaved rounds after a warm-up round", hidden_rounds));
}

// ---- memory after the road ----

// `who` after walking the road, alone: the program on a road of its own, a reference in its
// pages. An error's text, or empty once its footprint is noted.
std::string note_after_the_road(Who who) {
  const std::string figure = "memory after the road";
  if (who == Who::ours) {
    Road road;
    if (const auto error = road.error().empty() ? road.walk() : road.error(); !error.empty()) return error;
    return note_settled_footprint(figure, who, road.client().pid()) ? "" : no_frames;
  }
  kw::test::TempDir data;
  auto reference = start(who, data, true, after_the_road);
  if (!reference.wait_line(overlay_report(who, "road done"), road_limit))
    return "did not walk the road:\n" + reference.output();
  return note_settled_footprint(figure, who, reference.pid()) ? "" : no_frames;
}

void BM_MemoryAfterRoad(benchmark::State& state) {
  road_slot().reset();  // the latency benchmarks' program
  for (auto _ : state)
    for (const Who who : shuffled(everyone))
      if (const auto error = note_after_the_road(who); !error.empty())
        return state.SkipWithError((name_of(who) + ": " + error).c_str());
  state.SetLabel(fmt::format("{} interleaved rounds", road_memory_rounds));
}

std::vector<kw::bench::SampledComparison> table() {
  auto& s = samples();
  std::vector<kw::bench::SampledComparison> rows;
  const auto beside_references = [&](const std::string& what, const std::string& figure, const std::string& unit) {
    for (const Who reference : {Who::reference_settings, Who::reference_defaults})
      rows.push_back({what, s[figure + "/ours"], s[figure + "/" + name_of(reference)], unit, name_of(reference)});
  };
  // Both sides load the hidden pages after the first window's, as the program does.
  beside_references("start -> first window mapped (viewable), hidden pages after it", "startup mapped", "ms");
  beside_references("start -> first window shows the page's view, hidden pages after it", "startup view", "ms");
  beside_references("memory idle, 3 windows, pages counted once", "memory idle alone", "mb");
  beside_references("memory idle, 3 windows, PSS as measured", "memory idle pss", "mb");
  beside_references("memory after the road, pages counted once", "memory after the road alone", "mb");
  beside_references("memory after the road, PSS as measured", "memory after the road pss", "mb");
  rows.push_back({"hotkey press -> answer request on the wire", s["hotkey/ours"], s["hotkey/bare"], "ms",
                  "bare grab + Beast write"});
  rows.push_back({"streamed token -> text in the answer page", s["token/ours"], s["token/bare"], "ms", "bare Beast read"});
  rows.push_back({"  of which to its event in the page", s["token event/ours"], s["token/bare"], "ms", "bare Beast read"});
  const auto beside_hidden = [&](const std::string& what, const std::string& figure) {
    rows.push_back({what, s[figure + "/ours"], s[figure + "/reference"], "ms", name_of(Who::reference_settings)});
  };
  beside_hidden("answer hotkey, answer window hidden -> its first text in the page", "hidden document");
  beside_hidden("answer hotkey, answer window hidden -> that text on screen", "hidden screen");
  beside_hidden("  of which to its token's event in the page", "hidden event");
  beside_hidden("  token's event -> its text in the page", "hidden event to document");
  return rows;
}

}  // namespace

BENCHMARK(BM_Startup)->Iterations(start_rounds + 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemoryIdle)->Iterations(idle_memory_rounds)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HotkeyToAnswerRequest)->Iterations(presses)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareHotkeyToRequest)->Iterations(presses)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TokenToAnswerDocument)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareTokenRead)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HiddenAnswerWindow)->Iterations(hidden_rounds + 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemoryAfterRoad)->Iterations(road_memory_rounds)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  kw::bench::print_sampled_comparisons(table());
  benchmark::Shutdown();
  return 0;
}
