// The queue of screens and solving, on a scripted screen and the fake service.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>

#include "answer_fixture.hpp"
#include "base/base64.hpp"
#include "core/displays.hpp"
#include "core/images.hpp"
#include "core/screens.hpp"
#include "core/session.hpp"
#include "core/solve.hpp"
#include "platform/fake/scripted_screen.hpp"
#include "support/chat_images.hpp"

using namespace kw;
using core::images::Image;
using platform::MonitorRect;
using test::Reply;
using test::sse;

namespace {

// The solve tests script their replies on this path and count the requests that reach it.
constexpr std::string_view solve_path = "/llm/chat-image";
// The event that ends a stream. A reply made of this line alone is a complete answer with empty
// text, so the page gets answer-done "".
const std::string done_line = sse(R"({"done":true})");

// Grabs wait here until the test lets them go.
class GrabGate {
 public:
  // The callback keeps a pointer to this gate, so the gate has to outlive the grabs that wait in
  // it.
  void hold(platform::fake::ScriptedScreen& screen) {
    screen.on_grab([this] {
      std::unique_lock lock(mutex_);
      // Counted and announced before the wait begins, so a test that sees the number knows those
      // grabs have already reached the gate.
      ++waiting_;
      changed_.notify_all();
      // The wait tests open_ first, so a grab that comes after open() passes straight through.
      changed_.wait(lock, [this] { return open_; });
    });
  }
  // Gives up after 20 seconds and returns false, so a capture that never starts fails the test
  // instead of hanging it. The count is not lowered when grabs leave, so n is the total since the
  // gate was made.
  bool wait_waiting(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ >= n; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    // Set under the mutex: otherwise a grab that had just found open_ false, but was not yet
    // asleep, could miss the wake-up and wait for good.
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Grabs that have reached the gate so far, not those waiting at the moment.
  int waiting_ = 0;
  bool open_ = false;
};

// The seed comes from the grab's number, so successive grabs differ while a rerun of the test sees
// the same pixels. Random bytes hardly compress, so the PNG is about as large as the raw pixels:
// 1200 × 900 × 3 is 3,240,000 bytes.
platform::RgbPixels noise_pixels(const MonitorRect& area, std::size_t grab) {
  std::mt19937 random(static_cast<unsigned>(grab + 1));
  platform::RgbPixels out{static_cast<std::uint32_t>(area.width()), static_cast<std::uint32_t>(area.height()), {}};
  // Three bytes a pixel. Widening the first factor makes the whole product a std::size_t instead
  // of a 32-bit one.
  out.rgb.resize(std::size_t{out.width} * out.height * 3);
  for (auto& b : out.rgb) b = static_cast<std::uint8_t>(random());
  return out;
}

// An unreadable PNG is recorded as a failure and replaced by a default image, so the caller's own
// comparison still runs instead of reading an empty optional.
core::images::Image decoded(const std::vector<std::uint8_t>& png) {
  auto image = core::images::decode_png(png);
  EXPECT_TRUE(image.has_value());
  return image.value_or(Image{});
}

// What a running CaptureStderr has taken so far: standard error is its file until the capture ends.
std::string stderr_so_far() {
  // Opening the descriptor's path under /proc gives a reader with a position of its own, starting
  // at 0, so the capture's writing goes on undisturbed. It works on Linux, and only makes sense
  // between CaptureStderr and GetCapturedStderr.
  std::ifstream captured("/proc/self/fd/2");
  return {std::istreambuf_iterator<char>(captured), {}};
}

// The search moves on by one character after a hit, so overlapping hits count: "aa" is found twice
// in "aaa".
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string_view::npos; ++at) ++n;
  return n;
}

std::pair<std::uint32_t, std::uint32_t> size_of(const std::vector<std::uint8_t>& png) {
  const auto image = decoded(png);
  return {image.width, image.height};
}

// Puts a scripted screen and a clock set by hand under the core. Tests start adds and solves
// through the core's own functions, then read the queue, the page's events and the fake service's
// requests. Captures finish on other threads, so results are waited for rather than read straight
// after the call.
class Screens : public test::AnswerTest {
 protected:
  void SetUp() override {
    AnswerTest::SetUp();
    // The four numbers are edges, not sizes: the second display reaches from x = 1920 to 3200 and
    // is 1280 pixels wide.
    screen->set_monitors({{0, 0, 1920, 1080, true}, {1920, 0, 3200, 1024, false}});
    // The source is set outside the core, so it would outlast this test if TearDown did not take
    // it back.
    core::use_display_source(screen);
    // Shots age by this clock, which stands still until a test moves now. Age limits can therefore
    // be checked to the nanosecond.
    core->shot_queue->lock()->clock = [this] { return now; };
  }
  void TearDown() override {
    core::use_display_source(nullptr);
    AnswerTest::TearDown();
  }

  // Adds and waits for the outcome (one more shot-added, shot-unchanged or answer-error).
  void add(std::uint32_t display = 1) {
    // Counted before the call, since the outcome may arrive before the next statement runs; a
    // later count could include it and then wait for one more that never comes.
    const auto before = outcomes();
    core::add_screenshot(*core, display);
    // A failed ASSERT leaves add() only. The test goes on, with the failure recorded.
    ASSERT_TRUE(eventually([&] { return outcomes() > before; }));
  }
  std::size_t outcomes() const {
    std::size_t n = 0;
    for (const auto& e : events())
      if (e.starts_with("shot-added") || e.starts_with("shot-unchanged") || e.starts_with("answer-error")) ++n;
    return n;
  }
  std::vector<std::uint64_t> queued_ids() const {
    std::vector<std::uint64_t> ids;
    for (const auto& s : core->shot_queue->lock()->shots) ids.push_back(s.id);
    return ids;
  }
  // The events with the thumbnail's base64 left out.
  std::vector<std::string> brief_events() const {
    auto all = events();
    // Keeps everything up to and including "base64," (7 characters) and closes the JSON string and
    // object again, so the id and the index can still be compared.
    for (auto& e : all)
      if (auto at = e.find("base64,"); at != std::string::npos) e = e.substr(0, at + 7) + "…\"}";
    // This payload is the whole screenshot in base64, so the name alone is kept.
    for (auto& e : all)
      if (e.starts_with("answer-screenshot ")) e = "answer-screenshot";
    return all;
  }
  bool wait_solved() { return wait_idle(); }
  // Compares the name and leaves the payload out, which suits shot-added, whose payload holds a
  // thumbnail.
  std::size_t count_named(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& e : page->events()) n += e.name == name;
    return n;
  }

  // Shared with the core's display source. The fixture keeps its own pointer so that tests can
  // change monitors, pixels and failures while captures run.
  std::shared_ptr<platform::fake::ScriptedScreen> screen = std::make_shared<platform::fake::ScriptedScreen>();
  // An hour past the clock's epoch, so a moment ten minutes back is still after the epoch.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
};

}  // namespace

// The id and the index part ways after a drop: the next shot gets the new id 2 but index 1,
// because an id is not used again while the index is the place in the queue.
TEST_F(Screens, IdsIndexesThumbnailsAndDrops) {
  ::testing::internal::CaptureStderr();
  add();
  const auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(lines.starts_with("[screenshot] queued in ")) << lines;
  EXPECT_NE(lines.find(" (capture "), std::string::npos);
  EXPECT_NE(lines.find(", resize "), std::string::npos);
  const auto added = page->events().back();
  EXPECT_EQ(added.name, "shot-added");
  const auto payload = json::parse(added.payload).value();
  EXPECT_EQ(payload["id"], 1);
  EXPECT_EQ(payload["index"], 1);
  const std::string thumb = payload["thumb"];
  ASSERT_TRUE(thumb.starts_with("data:image/png;base64,"));
  // 22 is the length of "data:image/png;base64,". The 1920 × 1080 screen is scaled until its
  // longer side is 240, and 1080 × 240 / 1920 = 135.
  EXPECT_EQ(size_of(*base64::decode(thumb.substr(22))), std::pair(240u, 135u));
  // The queued picture is fitted to 1600 in the same way: 1080 × 1600 / 1920 = 900.
  EXPECT_EQ(size_of(core->shot_queue->lock()->shots.at(0).png), std::pair(1600u, 900u));

  core::drop_screenshot(*core, 1);
  core::drop_screenshot(*core, 1);  // no longer queued: nothing
  screen->set_pixels(platform::fake::changing_pattern);
  add(2);
  EXPECT_EQ(brief_events(), (std::vector<std::string>{R"(shot-added {"id":1,"index":1,"thumb":"data:image/png;base64,…"})",
                                                      "shot-dropped 1",
                                                      R"(shot-added {"id":2,"index":1,"thumb":"data:image/png;base64,…"})"}));
  // The second display, 1280 × 1024, fits within 1600: queued as captured.
  EXPECT_EQ(size_of(core->shot_queue->lock()->shots.at(0).png), std::pair(1280u, 1024u));
  page->clear();
  core::clear_screenshots(*core);
  // The second clear finds an empty queue and sends no event.
  core::clear_screenshots(*core);
  EXPECT_EQ(events(), (std::vector<std::string>{"shots-cleared null"}));
}

// A new shot is compared with the last one queued, not with the whole queue. The screens here run
// A, A, noise, A: the second A is dropped as unchanged, while the last one is queued because noise
// lies between.
TEST_F(Screens, AnUnchangedScreenIsNotQueuedTwiceInARow) {
  add();
  add();
  EXPECT_EQ(page->events().back().name, "shot-unchanged");
  EXPECT_EQ(queued_ids(), (std::vector<std::uint64_t>{1}));
  screen->set_pixels(noise_pixels);  // a new screen on each grab
  add();
  screen->set_pixels([](const MonitorRect& area, std::size_t) { return platform::fake::still_pattern(area, 0); });
  add();  // equal to an earlier shot, not to the last: queued again
  EXPECT_EQ(queued_ids(), (std::vector<std::uint64_t>{1, 2, 3}));
}

// The six adds start while the queue is empty, so a check made at the start lets them all through.
// The limit has to hold again when a finished capture is queued: four get in, two are turned away.
// The logged 5 is these four plus the capture a solve makes itself.
TEST_F(Screens, FourAtMost_AlsoWithAddsInFlight) {
  GrabGate gate;
  gate.hold(*screen);
  screen->set_monitors({{0, 0, 64, 48, true}});  // small: every capture ends soon after its grab
  screen->set_pixels(platform::fake::changing_pattern);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 6; ++i) core::add_screenshot(*core, 1);
  // All six must be past the first check before one of them can finish; otherwise a late add could
  // be refused at the start and this would test something else.
  ASSERT_TRUE(gate.wait_waiting(6));
  gate.open();
  ASSERT_TRUE(eventually([&] { return count_named("shot-added") == 4; }));
  constexpr std::string_view full_line = "[screenshot] queue is full (5 incl. the solve's own shot)\n";
  // Read while the capture still runs, since ending it early would lose a line that comes later.
  // The exact count follows once both lines are there.
  EXPECT_TRUE(eventually([&] { return occurrences(stderr_so_far(), full_line) >= 2; }));  // the other two
  EXPECT_EQ(occurrences(::testing::internal::GetCapturedStderr(), full_line), 2u);
  EXPECT_EQ(queued_ids(), (std::vector<std::uint64_t>{1, 2, 3, 4}));

  // With four queued an add captures nothing.
  const auto grabs = screen->grabbed().size();
  ::testing::internal::CaptureStderr();
  core::add_screenshot(*core, 1);
  // Read straight after the call without waiting: this refusal is made before add_screenshot
  // returns.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[screenshot] queue is full (5 incl. the solve's own shot)\n");
  EXPECT_EQ(screen->grabbed().size(), grabs);
}

// A shot is dropped when it is older than the limit, not when it reaches it. Old shots are looked
// for when a new one is added.
TEST_F(Screens, ShotsAgeOutAfterTenMinutes) {
  screen->set_pixels(platform::fake::changing_pattern);
  add();
  now += core::shot_max_age;
  add();  // 600 s exactly: the first one stays
  EXPECT_EQ(queued_ids(), (std::vector<std::uint64_t>{1, 2}));
  // Shot 1 is now 600 s and 1 ns old and goes; shot 2 is 1 ns old and stays.
  now += std::chrono::nanoseconds(1);
  page->clear();
  ::testing::internal::CaptureStderr();
  add();
  const auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(lines.starts_with("[screenshot] queued shot 1 aged out\n")) << lines;
  // The drop is told before the new shot, so the index 2 already counts without shot 1: shot 2 is
  // first and shot 3 second.
  EXPECT_EQ(brief_events(), (std::vector<std::string>{"shot-dropped 1",
                                                      R"(shot-added {"id":3,"index":2,"thumb":"data:image/png;base64,…"})"}));
}

// A capture that began before a clear must not turn up in the queue after it, or a screen from the
// ended session would go out with a later solve.
TEST_F(Screens, ACaptureInFlightAtAClearIsNotQueued) {
  GrabGate gate;
  gate.hold(*screen);
  screen->set_monitors({{0, 0, 64, 48, true}});
  core::add_screenshot(*core, 1);
  ASSERT_TRUE(gate.wait_waiting(1));
  // The queue is empty here, yet the clear has to leave a trace that the capture notices when it
  // comes to queue its picture.
  test::run(core::settle_session(*core));  // a session end or a sign-out clears the empty queue
  ::testing::internal::CaptureStderr();
  gate.open();
  ASSERT_TRUE(eventually([&] { return screen->releases() >= 3; }));
  constexpr std::string_view cleared_line = "queue cleared during the capture";
  EXPECT_TRUE(eventually([&] { return stderr_so_far().find(cleared_line) != std::string::npos; }));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(cleared_line), std::string::npos);
  EXPECT_TRUE(queued_ids().empty());
  // Neither the clear of an empty queue nor the discarded capture tells the page anything.
  EXPECT_EQ(events(), std::vector<std::string>{});
}

// The two audiences get different texts: standard error has the reason from the display, the page
// a fixed code.
TEST_F(Screens, AFailedCaptureIsReported) {
  screen->fail_grab("GetImage failed: BadMatch");
  ::testing::internal::CaptureStderr();
  add();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[screenshot] queue capture failed: GetImage failed: BadMatch\n");
  EXPECT_EQ(events(), (std::vector<std::string>{R"(answer-error "#screenshot-failed")"}));
}

TEST(ShotImages, SizesAndFallbacks) {
  platform::fake::ScriptedScreen screen;
  const auto capture = [&](std::int32_t w, std::int32_t h) {
    screen.set_monitors({{0, 0, w, h, true}});
    return *core::capture_display(screen, 1);
  };
  // Fits: queued byte for byte; the thumbnail is enlarged if need be.
  for (const auto& [w, h, tw, th] : {std::tuple{1600, 900, 240u, 135u}, std::tuple{200, 100, 240u, 120u}}) {
    const auto png = capture(w, h);
    const auto shot = core::make_shot_images(png, 1600, 240);
    // A picture within the limit is not encoded again, so the captured bytes themselves are
    // queued.
    EXPECT_EQ(shot.full, png);
    EXPECT_EQ(size_of(shot.thumb), std::pair(tw, th));
  }
  const auto big = capture(3840, 2160);
  const auto shot = core::make_shot_images(big, 1600, 240);
  // The scale is 1600 / 3840, so 2160 becomes 900.
  EXPECT_EQ(size_of(shot.full), std::pair(1600u, 900u));
  // From the captured pixels directly: the same bytes as through their PNG.
  const auto pixels = core::capture_pixels(screen, 1);
  const auto direct = core::shot_images_of_capture(*pixels, 1600, 240);
  // The route through the pixels skips a decoding but must give the same bytes, so callers may use
  // either one.
  EXPECT_EQ(direct->full, shot.full);
  EXPECT_EQ(direct->thumb, shot.thumb);
  EXPECT_EQ(core::downscale_png(big, 1600), shot.full);
  // A longer side equal to the limit already fits, and the input comes back unchanged.
  EXPECT_EQ(core::downscale_png(big, 3840), big);
  EXPECT_EQ(core::downscale_capture(*pixels, big, 1600), shot.full);

  ::testing::internal::CaptureStderr();
  // Bytes that cannot be decoded are passed on as they are instead of failing the shot. The
  // thumbnail is then empty and its URL ends after the prefix.
  const std::vector<std::uint8_t> junk{'n', 'o', 't', ' ', 'p', 'n', 'g'};
  const auto queued = core::make_shot_images(junk, 1600, 240);
  EXPECT_EQ(core::downscale_png(junk, 800), junk);
  const auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(queued.full, junk);
  EXPECT_TRUE(queued.thumb.empty());
  EXPECT_EQ(core::thumb_data_url(queued.thumb), "data:image/png;base64,");
  // Two lines are expected, one from each call above: first make_shot_images, then downscale_png.
  EXPECT_TRUE(lines.starts_with("[screenshot] decode failed (")) << lines;
  EXPECT_NE(lines.find("); queueing the original\n[screenshot] downscale decode failed ("), std::string::npos);
}

// The unit is the largest one that leaves at least 1 before the point, and zeros at the end are
// cut: 12750 µs is written 12.75ms. Digits are not rounded away, so one nanosecond over two
// seconds still shows.
TEST(ShotImages, DurationsInTheirDebugForm) {
  using namespace std::chrono;
  EXPECT_EQ(core::duration_text(milliseconds(1500)), "1.5s");
  EXPECT_EQ(core::duration_text(microseconds(12750)), "12.75ms");
  EXPECT_EQ(core::duration_text(nanoseconds(350000)), "350\u00b5s");
  EXPECT_EQ(core::duration_text(nanoseconds(80)), "80ns");
  EXPECT_EQ(core::duration_text(nanoseconds(2'000'000'001)), "2.000000001s");
  EXPECT_EQ(core::duration_text(seconds(3)), "3s");
}

// ---- solving ----

TEST_F(Screens, SolveWithAnEmptyQueue) {
  service.on("POST", std::string(solve_path), Reply::chunked(200, {sse(R"({"delta":"x"})"), done_line}));
  core::solve_screenshot(*core, 1, "auto");
  ASSERT_TRUE(wait_for(R"(answer-done "")"));
  ASSERT_TRUE(wait_solved());
  // answer-open comes before the screenshot, so the page has an answer to show it in.
  EXPECT_EQ(brief_events(), (std::vector<std::string>{"answer-open null", "answer-screenshot", R"(answer-token "x")",
                                                      R"(answer-done "")"}));
  // The page gets the capture at full resolution, the service the fitted one.
  const auto full = base64::decode(json::parse(page->events()[1].payload)->get<std::string>());
  EXPECT_EQ(size_of(*full), std::pair(1920u, 1080u));
  const auto body = body_of(solve_path);
  EXPECT_EQ(body["prompt"], "Solve the task shown in this screenshot.");
  EXPECT_EQ(body["media_type"], "image/png");
  // "auto" is expressed by leaving the mode out; "fix" in the next test is sent by name.
  EXPECT_FALSE(body.contains("mode"));
  // With nothing queued the capture travels in the single-image field, without a list.
  EXPECT_FALSE(body.contains("images"));
  EXPECT_FALSE(body.contains("transcript"));
  const auto images = test::decode_chat_images(service.requests().back().body);
  EXPECT_EQ(size_of(images.first), std::pair(1600u, 900u));
}

TEST_F(Screens, SolveSendsTheQueueOldestFirstWithTheCaptureLast) {
  service.on("POST", std::string(solve_path), Reply::chunked(200, {done_line}));
  screen->set_pixels(platform::fake::changing_pattern);
  add();
  add(2);
  // The heard text is 3100 + 5 characters and the partial, trimmed and joined by a space, adds 8:
  // 3113 in all. The last 3000 are sent, which leaves 2987 of the w's and " tail partial".
  hear(std::string(3100, 'w') + " tail", " partial ");
  core::set_interview_language(*core, "de");
  page->clear();
  core::solve_screenshot(*core, 1, "fix");
  // The whole queue was sent, so the page gets one clear instead of a drop for each shot.
  ASSERT_TRUE(wait_for("shots-cleared null"));
  ASSERT_TRUE(wait_solved());
  const auto request = service.requests().back();
  const auto body = json::parse(request.body).value();
  EXPECT_EQ(body["mode"], "fix");
  EXPECT_EQ(body["answer_language"], "de");
  const std::string joined = std::string(3100, 'w') + " tail partial";
  EXPECT_EQ(body["transcript"], joined.substr(joined.size() - 3000));
  const auto images = test::decode_chat_images(request.body);
  ASSERT_TRUE(images.images.has_value());
  ASSERT_EQ(images.images->size(), 3u);
  // The single-image field is filled as well, with the oldest picture of the list.
  EXPECT_EQ(images.first, images.images->at(0));
  // The size shows the order: the shot of the second display lies between the older shot and the
  // fresh capture, both of the first display.
  EXPECT_EQ(size_of(images.images->at(1)), std::pair(1280u, 1024u));
  EXPECT_EQ(size_of(images.images->at(2)), std::pair(1600u, 900u));
  EXPECT_TRUE(queued_ids().empty());
  // The transcript's mark is not moved by a solve.
  EXPECT_EQ(core->live_transcript->get().fresh_from, 0u);
}

// The capture equals the last queued shot, so sending both would show the service one screen
// twice. The queued shot still counts as sent, and the queue is emptied.
TEST_F(Screens, AnUnchangedLastScreenGoesOnce) {
  service.on("POST", std::string(solve_path), Reply::chunked(200, {done_line}));
  add();
  core::solve_screenshot(*core, 1, std::nullopt);
  ASSERT_TRUE(wait_for(R"(answer-done "")"));
  ASSERT_TRUE(wait_solved());
  const auto images = test::decode_chat_images(service.requests().back().body);
  EXPECT_FALSE(images.images.has_value());  // only the capture is left: a single image
  EXPECT_EQ(size_of(images.first), std::pair(1600u, 900u));
  EXPECT_TRUE(queued_ids().empty());
}

// Sent shots are removed by id and not by clearing the queue, since shots may be added while the
// request is under way.
TEST_F(Screens, AnAcceptedSolveRemovesOnlyWhatItSent) {
  auto gate = std::make_shared<test::Gate>();
  service.on("POST", std::string(solve_path), Reply::chunked(200, {done_line}).after(gate));
  screen->set_pixels(platform::fake::changing_pattern);
  add();
  add();
  core::solve_screenshot(*core, 1, std::nullopt);
  // Once the request has arrived its pictures are settled, so the shot added next cannot be among
  // them.
  ASSERT_TRUE(service.wait_for("POST", solve_path, 1));
  add();  // queued while the solve is in flight
  page->clear();
  gate->open();
  ASSERT_TRUE(wait_for(R"(answer-done "")"));
  // Shot 3 remains, so there is a drop for each sent shot and no shots-cleared.
  EXPECT_EQ(events(), (std::vector<std::string>{"shot-dropped 1", "shot-dropped 2", R"(answer-done "")"}));
  EXPECT_EQ(queued_ids(), (std::vector<std::uint64_t>{3}));
}

TEST_F(Screens, ARefusedSolveKeepsTheQueueForTheNextTry) {
  screen->set_pixels(platform::fake::changing_pattern);
  add();
  for (const int status : {401, 500}) {
    service.on("POST", std::string(solve_path), Reply::json(static_cast<std::uint16_t>(status), R"({"error":"nope"})"));
    page->clear();
    core::solve_screenshot(*core, 1, std::nullopt);
    ASSERT_TRUE(wait_for(R"(answer-error "nope")"));
    ASSERT_TRUE(wait_solved());
    EXPECT_EQ(queued_ids(), (std::vector<std::uint64_t>{1}));
  }
  // The last two requests, one for each status in the loop.
  const auto first = test::decode_chat_images(service.requests().at(service.requests().size() - 2).body);
  const auto second = test::decode_chat_images(service.requests().back().body);
  // The screen changes with each grab, so equal first pictures can only come from the kept shot,
  // not from the new captures.
  EXPECT_EQ(first.first, second.first);  // the same queued screen both times
}

// The answer was already opened before the capture, so the page still needs answer-done to close
// it. No screenshot event and no request may follow.
TEST_F(Screens, CancelDuringTheCapture_NothingFollows) {
  GrabGate gate;
  gate.hold(*screen);
  core::solve_screenshot(*core, 1, std::nullopt);
  ASSERT_TRUE(gate.wait_waiting(1));
  cancel();
  gate.open();
  ASSERT_TRUE(wait_solved());
  EXPECT_EQ(events(), (std::vector<std::string>{"answer-open null", R"(answer-done "")"}));
  EXPECT_EQ(service.count("POST", solve_path), 0u);
}

// The start of a successful reply is what counts as acceptance. Here the request has arrived but
// no reply has, so the shot stays for another try.
TEST_F(Screens, CancelWhileTheServiceSaysNothing_TheSendIsAbandoned) {
  service.on("POST", std::string(solve_path), Reply::never());
  add();
  core::solve_screenshot(*core, 1, std::nullopt);
  ASSERT_TRUE(service.wait_for("POST", solve_path, 1));
  cancel();
  ASSERT_TRUE(wait_solved());
  EXPECT_EQ(queued_ids().size(), 1u);  // no reply came: nothing was accepted
  EXPECT_EQ(brief_events().back(), R"(answer-done "")");
}

TEST_F(Screens, CancelAfterTheReplyBegan_TheQueueIsClearedAndTheStreamCloses) {
  service.on_live("POST", std::string(solve_path));
  add();
  core::solve_screenshot(*core, 1, std::nullopt);
  auto stream = service.live("POST", solve_path, 0);
  // Shows that the start of the reply has been read before the cancel; a cancel any sooner would
  // be the case of the test above.
  ASSERT_TRUE(wait_for("shots-cleared null"));
  cancel();
  // The connection itself has to close: leaving it open unread would keep the service busy with an
  // answer nobody wants.
  EXPECT_TRUE(stream->wait_closed());
  ASSERT_TRUE(wait_solved());
  EXPECT_EQ(brief_events().back(), R"(answer-done "")");
}

// Two answers are in the way, one running and one parked behind it. The solve must end the first
// and drop the second, or the parked one would start after the solve.
TEST_F(Screens, ASolveReplacesARunningAnswer) {
  service.on_live("POST", "/interview/answer-text");
  service.on("POST", std::string(solve_path), Reply::chunked(200, {sse(R"({"delta":"S"})"), done_line}));
  hear("question");
  core::request_answer(*core);
  auto answer = service.live("POST", "/interview/answer-text", 0);
  ASSERT_TRUE(answer->wait_started());
  hear("question parked");
  core::request_answer(*core);  // parked behind the answer
  core::solve_screenshot(*core, 1, std::nullopt);
  EXPECT_TRUE(answer->wait_closed());
  ASSERT_TRUE(wait_for(R"(answer-done "")"));
  ASSERT_TRUE(wait_solved());
  EXPECT_FALSE(core->answer_busy->load());
  EXPECT_EQ(service.count("POST", "/interview/answer-text"), 1u);  // the parked one is dropped
  auto all = brief_events();
  for (auto& e : all)
    if (e.starts_with("transcript ")) e = "transcript";
  // The replaced answer gets no answer-done of its own: the solve's answer-open follows directly
  // and takes its place.
  EXPECT_EQ(all, (std::vector<std::string>{"transcript", "answer-open null", "transcript", "answer-queued null",
                                           "answer-open null", "answer-screenshot", R"(answer-token "S")",
                                           R"(answer-done "")"}));
}

// An error event sent here would end the solve's answer on the page, so the request is passed over
// while the solve runs. Once it is over, the same call does report the error.
TEST_F(Screens, NothingHeardDuringASolveDoesNotEndIt) {
  service.on_live("POST", std::string(solve_path));
  core::solve_screenshot(*core, 1, std::nullopt);
  auto stream = service.live("POST", solve_path, 0);
  ASSERT_TRUE(stream->wait_started());
  core::request_answer(*core);  // nothing heard
  stream->push(done_line);
  ASSERT_TRUE(wait_for(R"(answer-done "")"));
  ASSERT_TRUE(wait_solved());
  EXPECT_EQ(count(R"(answer-error "#nothing-heard")"), 0u);
  core::request_answer(*core);
  EXPECT_EQ(count(R"(answer-error "#nothing-heard")"), 1u);
}

TEST_F(Screens, SolveFailuresBeforeTheStream) {
  screen->fail_grab("cannot open display");
  ::testing::internal::CaptureStderr();
  core::solve_screenshot(*core, 1, std::nullopt);
  ASSERT_TRUE(wait_for(R"(answer-error "#screenshot-failed")"));
  ASSERT_TRUE(wait_solved());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[screenshot] capture failed: cannot open display\n");
  // The scripted failure spoils one grab, so the second solve does capture. The sign-in is looked
  // at after that, which is why answer-screenshot comes before the error.
  core->tokens->set(std::nullopt);
  page->clear();
  core::solve_screenshot(*core, 1, std::nullopt);
  ASSERT_TRUE(wait_for(R"(answer-error "#not-signed-in")"));
  EXPECT_EQ(brief_events(), (std::vector<std::string>{"answer-open null", "answer-screenshot",
                                                      R"(answer-error "#not-signed-in")"}));
  EXPECT_EQ(service.count("POST", solve_path), 0u);
}

TEST_F(Screens, WithoutAHandleNothingIsEmittedButTheSolveGoesOut) {
  service.on("POST", std::string(solve_path), Reply::chunked(200, {done_line}));
  add();
  core->app_handle.set(nullptr);
  page->clear();
  core::solve_screenshot(*core, 1, std::nullopt);
  ASSERT_TRUE(service.wait_for("POST", solve_path, 1));
  ASSERT_TRUE(wait_solved());
  // The queue is emptied on the reply even though there is no page to tell.
  ASSERT_TRUE(eventually([&] { return queued_ids().empty(); }));
  EXPECT_TRUE(page->events().empty());
}

TEST_F(Screens, ALargeBatchIsRefittedToTheBudget) {
  service.on("POST", std::string(solve_path), Reply::chunked(200, {done_line}));
  screen->set_monitors({{0, 0, 1200, 900, true}});  // noise: about 3.2 MB of PNG each
  screen->set_pixels(noise_pixels);
  add();
  add();
  ::testing::internal::CaptureStderr();
  core::solve_screenshot(*core, 1, std::nullopt);
  ASSERT_TRUE(wait_for(R"(answer-done "")"));
  const auto lines = ::testing::internal::GetCapturedStderr();
  // The three are two queued shots and the capture, together near 9.7 MB. A limit of 1400 pixels
  // would not shrink pictures 1200 wide, so a smaller size has to be reached.
  EXPECT_NE(lines.find("[screenshot] batch of 3 refit at 800px ("), std::string::npos) << lines;
  const auto request = service.requests().back();
  const auto images = test::decode_chat_images(request.body);
  ASSERT_EQ(images.images->size(), 3u);
  std::uint64_t total = 0;
  for (const auto& png : *images.images) {
    total += png.size();
    EXPECT_EQ(decoded(png).longer_side(), 800u);
  }
  EXPECT_LE(total, core::batch_budget);
}

// Uses a stand-alone shrinking function, so the choice of size can be checked with exact byte
// counts and without real pictures.
TEST(BatchBudget, RefitSizesInTurn) {
  const auto fake = [](core::Bytes png, std::uint32_t limit) {
    // An image of 4 MiB shrinks to 2.5 MiB at 1400 pixels, and so on.
    if (png.size() <= 1000) return png;
    // Size grows in line with the limit: 2,621,440 bytes at 1400 pixels, 1,497,965 at 800.
    return core::Bytes(std::size_t{5} * 1024 * 1024 / 2 * limit / 1400, 0);
  };
  const core::Batch two(2, core::Bytes(4 << 20, 1));
  ::testing::internal::CaptureStderr();
  const auto fitted = core::fit_batch_to_budget(two, core::batch_budget, fake);
  // Twice 2,621,440 bytes is 5120 KB, which is within the budget, so the first size tried is
  // taken.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[screenshot] batch of 2 refit at 1400px (5120 KB)\n");
  EXPECT_EQ(fitted[0].size(), 5u * 1024 * 1024 / 2);
  // A single image is never refitted, however large; a small batch is left as it is.
  const core::Batch one(1, core::Bytes(7 << 20, 1));
  EXPECT_EQ(core::fit_batch_to_budget(one, core::batch_budget, fake), one);
  const core::Batch small(3, core::Bytes(1 << 20, 1));
  EXPECT_EQ(core::fit_batch_to_budget(small, core::batch_budget, fake), small);
  // Images that already fit a size keep their bytes in its candidate.
  const core::Batch mixed{core::Bytes(500, 7), core::Bytes(7 << 20, 1)};
  const auto refit = core::fit_batch_to_budget(mixed, core::batch_budget, fake);
  EXPECT_EQ(refit[0], mixed[0]);
  // Nothing fits: the 800-pixel candidate goes all the same.
  const core::Batch many(5, core::Bytes(4 << 20, 1));
  ::testing::internal::CaptureStderr();
  const auto over = core::fit_batch_to_budget(many, 1 << 20, fake);
  // 5 × 1,497,965 = 7,489,825 bytes, or 7314 KB rounded down, far over the budget of 1024 KB given
  // here.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[screenshot] batch of 5 still 7314 KB at 800px; sent over the budget\n");
  EXPECT_EQ(over[0].size(), std::size_t{5} * 1024 * 1024 / 2 * 800 / 1400);
}

TEST_F(Screens, ASessionEndEmptiesTheQueueAndTheParkedQuestion) {
  add();
  // Parked by hand, so no answer has to be running in front of it.
  core->pending_answer->set(core::AnswerRequest{"parked", std::nullopt, std::nullopt});
  page->clear();
  test::run(core::settle_session(*core));
  // A second end finds nothing left to clear, and the page is told once.
  test::run(core::settle_session(*core));
  EXPECT_EQ(events(), (std::vector<std::string>{"shots-cleared null"}));
  EXPECT_TRUE(queued_ids().empty());
  EXPECT_FALSE(core->pending_answer->get());
}
