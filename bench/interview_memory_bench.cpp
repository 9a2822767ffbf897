// The client's memory over a long interview: the resident memory of the real program, and of
// it the anonymous mappings without a name, per hour of interview after a warm-up, beside the
// live bytes of its C heap over the same work. The program is kw_interview_program, the
// program with a report of its live heap bytes on SIGUSR2 (bench/interview_program.cpp),
// signed in against the in-process fake service and listening to a private PulseAudio, its
// relay connection the fake relay's, on a screen that shows a pattern of every colour level.
//
// The interview is scripted at a person's pace where a person's pace matters, the solves: a
// screen is solved every 20 s, and between two solves come the answers and explanations of
// an hour's interview in the same proportion (an hour holds 29 solves, 179 answers and 11
// explanations), the relay connection dropping as often as in that hour (19 times). An
// hour's work so takes 29 × 20 s, and the figures are per hour of that work. The relay makes
// the page hear "s<n>?", "q<n>?" or "e<n>?", on which the page (bench/probe-interview.js)
// solves, asks or has a passage explained, as a person does on the interviewer's words.
//
// A sample is taken before each solve, once the previous steps have ended: the resident
// memory from /proc, and the live bytes from the program. Each figure is the least-squares
// slope of its samples after the warm-up. Rounds run one after another, each with a program
// of its own; the table gives min / median / max.
//
// Runs under a private X display and D-Bus session with a keyring (scripts/run-bench).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <X11/keysym.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/compare.hpp"
#include "bench/desktop.hpp"
#include "bench/x_keys.hpp"
#include "support/fake_relay.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"
#include "support/x_pattern.hpp"
#include "tests/audio/private_pulse.hpp"

using namespace std::chrono_literals;
using kw::bench::Clock;
using kw::bench::Program;
using kw::test::Reply;

namespace {

constexpr int rounds = 2;
constexpr int solves_an_hour = 29;
constexpr int answers_an_hour = 179;
constexpr int explanations_an_hour = 11;
constexpr int drops_an_hour = 19;
constexpr auto solve_every = 20s;
constexpr int warm_up_solves = 5;
constexpr auto start_limit = 60s;
constexpr auto step_limit = 30s;
constexpr auto hour_of_work = solve_every * solves_an_hour;
constexpr auto drop_every = std::chrono::duration_cast<std::chrono::milliseconds>(hour_of_work) / drops_an_hour;

struct Samples {
  std::vector<double> rss, anonymous, live;
};
Samples& samples() {
  static Samples s;
  return s;
}

// ---- the service ----

const std::string auth_reply =
    R"({"accessToken":"access-bench","refreshToken":"refresh-bench","expiresAt":"2099-01-01T00:00:00Z"})";

// A streamed reply of `words` words, as the service streams an answer.
Reply streamed(int words) {
  std::vector<std::string> chunks;
  for (int n = 0; n < words; ++n) chunks.push_back(kw::test::sse(fmt::format(R"({{"delta":"word{} "}})", n)));
  chunks.push_back(kw::test::sse(R"({"done":true})"));
  return Reply::chunked(200, std::move(chunks)).header("content-type", "text/event-stream");
}

// What the page hears: the words the benchmark has the relay say, sent with the next reply
// to the program's audio, on whichever connection is open then.
class Interviewer : public kw::test::RelayPeer {
 public:
  void say(std::string word) {
    std::lock_guard lock(mutex_);
    words_.push_back(std::move(word));
  }
  std::vector<std::string> heard(const kw::test::RelayMessage&) override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> frames;
    for (; !words_.empty(); words_.pop_front())
      frames.push_back(fmt::format(R"({{"type":"transcript","finalDelta":"{} ","partial":""}})", words_.front()));
    return frames;
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> words_;
};

struct Service {
  kw::test::FakeService http{kw::test::ServiceOptions{.record = false}};
  kw::test::FakeRelay relay{http};
  std::shared_ptr<Interviewer> interviewer = std::make_shared<Interviewer>();

  Service() {
    http.on("POST", "/auth/login", Reply::json(200, auth_reply));
    http.on("POST", "/auth/refresh", Reply::json(200, auth_reply));
    http.on("GET", "/me", Reply::json(200, R"({"email":"ann@example.com","balanceSeconds":7260})"));
    http.on("GET", "/me/profile", Reply::json(200, R"({"directions":["backend"],"stack":"Go","codeLanguage":"Go"})"));
    http.on("GET", "/me/directions", Reply::json(200, R"([{"key":"backend","name":"Backend"}])"));
    http.on("POST", "/session/start",
            Reply::json(200, R"({"sessionId":"bench","balanceSeconds":7200,"heartbeatIntervalSeconds":30})"));
    http.on("POST", "/session/heartbeat", Reply::json(200, R"({"active":true,"balanceSeconds":7200})"));
    http.on("POST", "/session/stop", Reply::empty(200));
    http.on("POST", "/interview/answer-text", streamed(60));
    http.on("POST", "/llm/chat-image", streamed(120));
    http.on("POST", "/llm/explain", streamed(40));
    relay.record_messages(false);
    // Each connection is served until the next drop, then closed without a close frame.
    relay.script_each([this](const kw::test::RelayConnection&) {
      return kw::test::RelayScript().serve(interviewer, drop_every).hang_up();
    });
  }
};

Service& service() {
  static Service s;
  return s;
}

// ---- one interview ----

// The steps between solve `n` (counted over the whole interview) and the next: the answers
// and explanations of that part of an hour.
int share(int n, int per_hour) { return (n % solves_an_hour + 1) * per_hour / solves_an_hour - (n % solves_an_hour) * per_hour / solves_an_hour; }

struct Sample {
  double hours;  // of interview work after the warm-up
  kw::bench::Resident resident;
  double live_mb;
};

class Interview {
 public:
  Interview()
      : client_({KW_INTERVIEW_PROGRAM_EXE},
                {{"APPDATA", data_.path().string()},
                 {"XDG_DATA_HOME", data_.path().string()},
                 {"KW_BASE_URL", service().http.base_url()},
                 {"KW_TEST_HOOK_PAGE_SCRIPT",
                  kw::bench::page_script(data_.path() / "probe.js",
                                         {std::string(KW_SOURCE_DIR) + "/tests/desktop/probe-prelude.js",
                                          std::string(KW_BENCH_SOURCE_DIR) + "/probe-interview.js"})}}) {
    if (!pulse_.started()) {
      error_ = "the private PulseAudio did not start";
      return;
    }
    if (!client_.wait_line("[ui] probe: overlay: toolbar", start_limit)) {
      error_ = "the program did not sign in:\n" + client_.output();
      return;
    }
    Display* xtest = XOpenDisplay(nullptr);
    if (!xtest) {
      error_ = "no display";
      return;
    }
    kw::bench::press_keys(xtest, {XK_Control_L, XK_Alt_L, XK_l}, true);
    kw::bench::press_keys(xtest, {XK_l, XK_Alt_L, XK_Control_L}, false);
    XCloseDisplay(xtest);
    if (!client_.wait_line("[ui] probe: overlay: listening", start_limit))
      error_ = "the listening hotkey did not start listening:\n" + client_.output();
  }

  const std::string& error() const { return error_; }

  // The warm-up, then an hour's work, sampled before each of its solves and after the last
  // step; empty when a step did not end.
  std::optional<std::vector<Sample>> walk() {
    std::vector<Sample> taken;
    for (int n = 0; n < warm_up_solves + solves_an_hour; ++n) {
      const auto slot_end = Clock::now() + solve_every;
      if (n >= warm_up_solves) taken.push_back(sample(n - warm_up_solves));
      if (!step(fmt::format("s{}?", n))) return std::nullopt;
      for (int k = 0; k < share(n, answers_an_hour); ++k)
        if (!step(fmt::format("q{}?", next_question_++))) return std::nullopt;
      if (share(n, explanations_an_hour) > 0 && !step(fmt::format("e{}?", n))) return std::nullopt;
      std::this_thread::sleep_until(slot_end);
    }
    taken.push_back(sample(solves_an_hour));
    return taken;
  }

  std::string output() const { return client_.output(); }

 private:
  // The relay says `word`; true once the stream it started has ended.
  bool step(const std::string& word) {
    const auto from = client_.lines();
    service().interviewer->say(word);
    return client_.wait_line("[ui] probe: overlay: ended " + word, step_limit, from).has_value();
  }

  Sample sample(int solves_done) {
    const auto from = client_.lines();
    Sample s{static_cast<double>(solves_done) / solves_an_hour, kw::bench::resident(client_.pid()), NAN};
    ::kill(client_.pid(), SIGUSR2);
    const std::string prefix = "[bench] live heap ";
    if (const auto line = client_.wait_line(prefix, step_limit, from))
      s.live_mb = std::strtod(line->text.c_str() + prefix.size(), nullptr) / (1024 * 1024);
    return s;
  }

  kw::test::PrivatePulse pulse_;  // PULSE_SERVER is set before the program starts
  kw::test::TempDir data_;
  Program client_;
  std::string error_;
  int next_question_ = 0;
};

// The least-squares slope of `value` over the samples' hours.
template <class Value>
double slope(const std::vector<Sample>& taken, Value value) {
  double mean_x = 0, mean_y = 0;
  for (const auto& s : taken) {
    mean_x += s.hours;
    mean_y += value(s);
  }
  mean_x /= static_cast<double>(taken.size());
  mean_y /= static_cast<double>(taken.size());
  double covariance = 0, variance = 0;
  for (const auto& s : taken) {
    covariance += (s.hours - mean_x) * (value(s) - mean_y);
    variance += (s.hours - mean_x) * (s.hours - mean_x);
  }
  return covariance / variance;
}

void BM_InterviewMemory(benchmark::State& state) {
  // A pattern of every colour level over the whole screen, so that its captures are the size of
  // a real screen's, and the program's windows above it.
  std::optional<kw::test::PatternWindow> screen;
  try {
    screen.emplace(0, 0, 1920, 1080);
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  for (auto _ : state) {
    Interview interview;
    if (!interview.error().empty()) return state.SkipWithError(interview.error().c_str());
    const auto taken = interview.walk();
    if (!taken) return state.SkipWithError(("a step of the interview did not end:\n" + interview.output()).c_str());
    for (const auto& s : *taken)
      if (std::isnan(s.live_mb)) return state.SkipWithError("the program did not report its live heap");
    samples().rss.push_back(slope(*taken, [](const Sample& s) { return s.resident.rss_mb; }));
    samples().anonymous.push_back(slope(*taken, [](const Sample& s) { return s.resident.unnamed_anonymous_mb; }));
    samples().live.push_back(slope(*taken, [](const Sample& s) { return s.live_mb; }));
    const auto& first = taken->front();
    const auto& last = taken->back();
    fmt::print("round: RSS {:.1f} -> {:.1f} MB, unnamed anonymous {:.1f} -> {:.1f} MB, live heap {:.1f} -> {:.1f} MB\n",
               first.resident.rss_mb, last.resident.rss_mb, first.resident.unnamed_anonymous_mb,
               last.resident.unnamed_anonymous_mb, first.live_mb, last.live_mb);
  }
  state.SetLabel(fmt::format("{} rounds of an hour's work ({} solves {} s apart) after {} solves", rounds,
                             solves_an_hour, std::chrono::seconds(solve_every).count(), warm_up_solves));
}

}  // namespace

BENCHMARK(BM_InterviewMemory)->Iterations(rounds)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  const std::string work = "live bytes of the same work";
  kw::bench::print_sampled_comparisons(
      {{"client RSS per hour of interview, solves every 20 s", samples().rss, samples().live, "MB/h", work},
       {"  of which unnamed anonymous mappings", samples().anonymous, samples().live, "MB/h", work}});
  benchmark::Shutdown();
  return 0;
}
