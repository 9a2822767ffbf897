#include "support/listening_rig.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/fake/scripted_audio.hpp"
#include "relay.hpp"  // the stand-in's end of the relay
#include "relay/relay.hpp"
#include "shell/gtk/page_bridge.hpp"
#include "shell/gtk/page_origin.hpp"
#include "support/eventually.hpp"
#include "support/fake_relay.hpp"
#include "support/fake_service.hpp"

namespace kw::test {

using namespace std::chrono_literals;

std::int64_t live_heap_bytes() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
}

namespace {

bool run_main_loop_within(const std::function<bool()>& done, std::chrono::seconds limit) {
  // Woken now and then, so that a condition another thread makes true is seen.
  const guint tick = g_timeout_add(20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// Counts the "transcript" events it is given and reports the count when asked.
constexpr const char* counting_page = R"(<!doctype html><script>
  let seen = 0;
  Promise.all([
    __KW__.event.listen('transcript', () => { seen += 1; }),
    __KW__.event.listen('report', () => __KW__.invoke('seen', { seen })),
  ]).then(() => __KW__.invoke('ready'));
</script>)";

// Runs the main loop until `done` holds, for a minute at most.
bool run_main_loop_until(const std::function<bool()>& done) { return run_main_loop_within(done, 60s); }

void serve_counting_page(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* page = g_memory_input_stream_new_from_data(counting_page, -1, nullptr);
  webkit_uri_scheme_request_finish(request, page, -1, "text/html");
  g_object_unref(page);
}

}  // namespace

// ---- pages ----

struct EventPages::State : std::enable_shared_from_this<State> {
  const std::vector<std::string> labels{"overlay", "answer", "settings"};
  std::shared_ptr<shell::MainQueue> queue;
  std::unique_ptr<shell::gtk::PageBridge> bridge;
  WebKitWebContext* context = nullptr;
  std::vector<GtkWidget*> windows;
  std::size_t listens = 0;
  std::size_t ready = 0;
  std::map<std::string, std::size_t> seen;
  // Held while an event is counted and queued, so that a count matches the queue.
  std::mutex emitting;
  std::size_t transcripts = 0;

  void serve(shell::CommandCall call) {
    if (call.name == "event|listen") {
      call.resolver->resolve(json::Json(++listens));
      return;
    }
    if (call.name == "ready") ++ready;
    if (call.name == "seen") seen[call.window_label] = std::get<json::Json>(call.args).at("seen").get<std::size_t>();
    call.resolver->resolve(nullptr);
  }

  void queue_event(std::string name, std::string payload) {
    queue->push([weak = weak_from_this(), name = std::move(name), payload = std::move(payload)] {
      if (auto self = weak.lock()) self->bridge->deliver(name, payload);
    });
  }
};

namespace {

// What the program's shell does with an event: checked, then delivered on the main loop.
class PagesHandle final : public shell::AppHandle {
 public:
  explicit PagesHandle(std::weak_ptr<EventPages::State> state) : state_(std::move(state)) {}

  bool emit(std::string_view event, std::string payload_json) override {
    auto state = state_.lock();
    if (!state || !shell::is_valid_event_name(event)) return false;
    std::lock_guard lock(state->emitting);
    if (event == "transcript") ++state->transcripts;
    state->queue_event(std::string(event), std::move(payload_json));
    return true;
  }

 private:
  std::weak_ptr<EventPages::State> state_;
};

}  // namespace

EventPages::EventPages() : state_(std::make_shared<State>()) {
  state_->queue = std::make_shared<shell::MainQueue>([weak = std::weak_ptr<State>(state_)] {
    g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer data) -> gboolean {
          if (auto state = static_cast<std::weak_ptr<State>*>(data)->lock()) state->queue->drain();
          return G_SOURCE_REMOVE;
        }, new std::weak_ptr<State>(weak), +[](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
  });
  state_->bridge = std::make_unique<shell::gtk::PageBridge>(
      state_->queue, [state = state_.get()](shell::CommandCall call, bool) { state->serve(std::move(call)); },
      state_->labels, std::nullopt);
  state_->context = webkit_web_context_new_ephemeral();
  // The page comes from the program's own scheme, as the program's page does.
  webkit_web_context_register_uri_scheme(state_->context, std::string(shell::gtk::page_scheme).c_str(),
                                         serve_counting_page, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(state_->context),
                                                        std::string(shell::gtk::page_scheme).c_str());
  WebKitWebView* first = nullptr;
  for (const auto& label : state_->labels) {
    // In windows of their own, shown, as the program's overlay is.
    WebKitWebView* view = state_->bridge->create_view(state_->context, label, first);
    if (!first) first = view;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 320, 240);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, shell::gtk::page_url("index.html").c_str());
    state_->windows.push_back(window);
  }
}

EventPages::~EventPages() {
  // The pages stay, hidden, for the rest of the process, as the program's do: WebKit leaves
  // some structures of a destroyed web view unreachable, which the leak check would report.
  for (auto* window : state_->windows) gtk_widget_hide(window);
  static auto* kept = new std::vector<std::shared_ptr<State>>;
  kept->push_back(state_);
}

bool EventPages::ready() {
  return run_main_loop_until([this] { return state_->ready == state_->labels.size(); });
}

shell::AppHandlePtr EventPages::handle() const { return std::make_shared<PagesHandle>(state_); }

bool EventPages::settle() {
  std::size_t emitted = 0;
  {
    std::lock_guard lock(state_->emitting);
    emitted = state_->transcripts;
    state_->seen.clear();
    state_->queue_event("report", "null");
  }
  return run_main_loop_until([this, emitted] {
    if (state_->seen.size() < state_->labels.size()) return false;
    for (const auto& [label, seen] : state_->seen)
      if (seen != emitted) return false;
    return true;
  });
}

// ---- listening ----

namespace {

constexpr std::size_t service_rate = 16000;
// Sound goes in packets of 100 ms from both sources, a second between two looks at the relay.
constexpr int packets_a_second = 10;
constexpr std::size_t interview_lines = 4 * 3600 / 2;  // four hours at the stand-in's two seconds a line

// What the relay's peers have heard and answered over every connection, and the transcript
// events the relay has emitted.
struct PeerCounts {
  std::atomic<std::size_t> samples = 0;
  std::atomic<std::size_t> frames = 0;
  std::atomic<std::size_t> events = 0;
};

// Counts the relay's transcript events on their way to the pages.
class CountingHandle final : public shell::AppHandle {
 public:
  CountingHandle(shell::AppHandlePtr next, std::shared_ptr<PeerCounts> counts)
      : next_(std::move(next)), counts_(std::move(counts)) {}

  bool emit(std::string_view event, std::string payload_json) override {
    const bool emitted = next_->emit(event, std::move(payload_json));
    if (event == "transcript") ++counts_->events;
    return emitted;
  }

 private:
  shell::AppHandlePtr next_;
  std::shared_ptr<PeerCounts> counts_;
};

// The stand-in's transcription, counting what it hears and answers.
class HearingPeer : public RelayPeer {
 public:
  HearingPeer(std::shared_ptr<stand_in::LiveInterview> interview, std::shared_ptr<PeerCounts> counts)
      : listener_(std::move(interview), 0, [](std::string_view) {}), counts_(std::move(counts)) {}

  std::vector<std::string> heard(const RelayMessage& message) override {
    auto frames = listener_.heard(message);
    counts_->frames += frames.size();
    counts_->samples += message.payload.size() / 2;
    return frames;
  }
  void ended() override { listener_.ended(); }

 private:
  stand_in::RelayListener listener_;
  std::shared_ptr<PeerCounts> counts_;
};

std::vector<std::string> interview() {
  std::vector<std::string> lines;
  for (std::size_t n = 1; n <= interview_lines; ++n)
    lines.push_back(fmt::format("Question {}: how would you shard the orders table of a shop that grows tenfold?", n));
  return lines;
}

// `frames` of a tone at -12 dBFS, in the device's own form.
template <class Sample>
std::vector<Sample> tone(double hz, unsigned rate, unsigned channels, std::size_t frames, double full_scale) {
  std::vector<Sample> samples(frames * channels);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<Sample>(0.25 * full_scale *
                                     std::sin(2 * std::numbers::pi * hz * static_cast<double>(i / channels) / rate));
  return samples;
}

}  // namespace

struct ScriptedListening::State {
  FakeService service{ServiceOptions{.port = 0, .standard_reasons = true, .record = false}};
  FakeRelay relay{service};
  std::shared_ptr<PeerCounts> peers = std::make_shared<PeerCounts>();
  std::size_t fed = 0;
  std::shared_ptr<platform::fake::ScriptedLoopback> loopback = std::make_shared<platform::fake::ScriptedLoopback>();
  std::shared_ptr<platform::fake::ScriptedMic> mic = std::make_shared<platform::fake::ScriptedMic>();
  // 48 kHz stereo float from the speakers, 44.1 kHz mono 16-bit from the microphone.
  platform::fake::ScriptedPacket system_packet =
      platform::fake::f32_packet(tone<float>(440, 48000, 2, 48000 / packets_a_second, 1.0), 2);
  std::vector<std::int16_t> mic_packet = tone<std::int16_t>(300, 44100, 1, 44100 / packets_a_second, 32767);
  // Packets the loopback thread has taken, each with the microphone's.
  std::mutex taking;
  std::condition_variable taken_more;
  std::size_t taken = 0;
  std::optional<audio::AudioCapture> capture;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  Shared<TranscriptState> transcript = make_shared_cell<TranscriptState>();
  std::future<void> relay_done;
};

ScriptedListening::ScriptedListening(shell::AppHandlePtr app, std::chrono::milliseconds drop_every)
    : state_(std::make_unique<State>()) {
  auto& s = *state_;
  s.relay.record_messages(false);
  s.relay.script_each([lines = std::make_shared<stand_in::LiveInterview>(interview()), peers = s.peers,
                       drop_every](const RelayConnection&) {
    return RelayScript().serve(std::make_shared<HearingPeer>(lines, peers), drop_every).drop();
  });
  s.loopback->script_open(platform::fake::ScriptedStream{{platform::SampleType::Float, "float", 32, 2, 48000}, {}});
  s.mic->set_config(platform::MicConfig{platform::MicSampleFormat::I16, "I16", 1, 44100});
  auto [tx, rx] = audio::audio_channel(relay::max_queued_samples);
  // The microphone's packet goes with each of the speakers', as in real time.
  s.loopback->on_hand_over([&s] {
    (void)s.mic->deliver(s.mic_packet);
    std::lock_guard lock(s.taking);
    ++s.taken;
    s.taken_more.notify_all();
  });
  auto capture = audio::start_capture(audio::AudioSource::Both, std::move(tx),
                                      {s.loopback, s.mic, audio::LoopbackTiming{.cycle = 1ms}});
  if (capture) s.capture.emplace(std::move(*capture));
  relay::RelayArgs args{
      .token = []() -> Task<std::expected<std::string, std::string>> { co_return std::string("rig-token"); },
      .ws_base = fmt::format("ws://127.0.0.1:{}", s.service.port()),
      .device_id = "rig-device",
      .language = std::nullopt,
      .audio = std::move(rx),
      .app = std::make_shared<CountingHandle>(std::move(app), s.peers),
      .live_transcript = s.transcript,
      .running = s.running,
      .epoch = ListeningEpoch::now(std::make_shared<std::atomic<std::uint64_t>>(0)),
      .limits = {},
      .sent_probe = {},
  };
  s.relay_done = asio::co_spawn(asio::make_strand(runtime().executor()), relay::relay_task(std::move(args)),
                                asio::use_future);
}

ScriptedListening::~ScriptedListening() {
  state_->running->store(false);
  if (state_->capture) audio::stop_capture(std::move(*state_->capture));
  state_->relay_done.wait();
}

bool ScriptedListening::play(std::chrono::seconds audio) {
  auto& s = *state_;
  if (!s.capture || !s.mic->playing()) return false;
  // All but `behind` samples fed have reached the relay's peer.
  const auto heard_up_to = [&s](std::size_t behind) {
    if (eventually([&s, behind] { return s.peers->samples + behind >= s.fed; })) return true;
    log("[rig] the relay's peer has heard {} s of the {} s played", s.peers->samples / service_rate, s.fed / service_rate);
    return false;
  };
  for (std::chrono::seconds played{0}; played < audio; ++played) {
    for (int i = 0; i < packets_a_second; ++i) {
      // One packet at a time, as the device has them in real time: with several queued on
      // both sides, the mixer's random pick between them could run one source a second
      // ahead of the other and send it alone.
      std::unique_lock lock(s.taking);
      const std::size_t next = s.taken + 1;
      s.loopback->push(s.system_packet);
      if (!s.taken_more.wait_for(lock, 30s, [&s, next] { return s.taken >= next; })) {
        log_line("[rig] the loopback thread took no packet for 30 s");
        return false;
      }
    }
    s.fed += service_rate;
    if (!heard_up_to(service_rate / 2)) return false;  // half a second in flight at most
  }
  if (!heard_up_to(service_rate / 100)) return false;  // what the resamplers and the mixer hold back
  // Every transcript frame the peers sent has become an event.
  if (eventually([&s] { return s.peers->events == s.peers->frames; })) return true;
  log("[rig] {} transcript frames sent, {} events emitted", s.peers->frames.load(), s.peers->events.load());
  return false;
}

std::size_t ScriptedListening::transcript_chars() const {
  return text::char_count(state_->transcript->lock()->final_text);
}

bool listen_for(EventPages& pages, ScriptedListening& listening, std::chrono::seconds audio) {
  auto played = std::async(std::launch::async, [&listening, audio] { return listening.play(audio); });
  run_main_loop_within([&played] { return played.wait_for(0s) == std::future_status::ready; }, 1h);
  if (!played.get()) return false;
  if (pages.settle()) return true;
  log_line("[rig] the pages were not given every event");
  return false;
}

}  // namespace kw::test
