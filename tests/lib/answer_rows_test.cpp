// The rows of answers and screens: arguments read before anything runs, the answers the
// page receives.
#include <gtest/gtest.h>

#include "core/answers.hpp"
#include "core/displays.hpp"
#include "fixtures.hpp"
#include "lib/dispatch.hpp"
#include "platform/fake/scripted_screen.hpp"

using namespace kw;

namespace {

// Each test gets its own desk and scripted screen. The display source is set outside the desk, so
// TearDown has to clear it or the next test would start with this one's screen.
class AnswerRows : public ::testing::Test {
 protected:
  void SetUp() override {
    screen->set_monitors({{0, 0, 64, 48, true}});
    core::use_display_source(screen);
  }
  void TearDown() override { core::use_display_source(nullptr); }

  // Sends one call through the real command table and returns its answer as text. It suits only
  // rows that answer before dispatch returns; any other gives "unanswered", which then fails the
  // caller's comparison.
  std::string call(std::string name, std::string_view args) {
    auto resolver = std::make_shared<test::RecordingResolver>();
    EXPECT_TRUE(lib::dispatch_command(*desk.app, test::call_with(std::move(name), args, resolver)));
    const auto answer = resolver->answer();  // main-thread rows answer before returning
    return answer ? answer->text() : "unanswered";
  }

  std::shared_ptr<platform::fake::ScriptedScreen> screen = std::make_shared<platform::fake::ScriptedScreen>();
  test::Desk desk;
};

bool rejected(const std::string& answer) { return answer.starts_with("reject: "); }

}  // namespace

TEST_F(AnswerRows, ScreenIdsAndIndexesMustBeWholeNumbersInRange) {
  // The queued shot has id 5, the number that the refused arguments below come close to.
  desk.core->shot_queue->lock()->shots.push_back({{1, 2, 3}, {}, 5});
  // 5.0 is refused although it equals 5: the number must be written as a whole one. The queue
  // still holding its shot afterwards shows that a refused call changes nothing.
  for (const char* args : {R"({"id":-5})", R"({"id":5.0})", R"({"id":5.5})", R"({"id":"5"})", R"({})", R"({"id":null})"})
    EXPECT_TRUE(rejected(call("drop_screenshot", args))) << args;
  EXPECT_EQ(desk.core->shot_queue->lock()->shots.size(), 1u);
  EXPECT_EQ(call("drop_screenshot", R"({"id":5})"), "null");
  EXPECT_TRUE(desk.core->shot_queue->lock()->shots.empty());

  // 4294967296 is 2^32, one more than a 32-bit index can hold; it must be refused, not wrapped
  // round to 0.
  EXPECT_TRUE(call("add_screenshot", R"({"displayIndex":4294967296})")
                  .starts_with("reject: invalid args `displayIndex` for command `add_screenshot`"));
  EXPECT_TRUE(rejected(call("solve_screenshot", R"({"displayIndex":-1})")));
  EXPECT_TRUE(rejected(call("solve_screenshot", R"({"displayIndex":1,"mode":5})")));
  // Had a refused call reached its capture, the screen would have recorded a grab here.
  EXPECT_TRUE(screen->grabbed().empty());
  EXPECT_EQ(call("add_screenshot", R"({"displayIndex":0})"), "null");
  EXPECT_EQ(call("solve_screenshot", R"({"displayIndex":1})"), "null");
  EXPECT_EQ(call("solve_screenshot", R"({"displayIndex":1,"mode":null})"), "null");
  // The capture and the solves they started end here (signed out), not in a later test.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The three accepted calls each grab once, so three grabs are awaited. That alone is not enough,
  // as a solve may still be streaming after its grab. The time limit keeps a lost capture from
  // hanging the test; the count below then reports it.
  while ((screen->grabbed().size() < 3 || core::answer_streaming(*desk.core)) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(screen->grabbed().size(), 3u);
}

TEST_F(AnswerRows, TextArguments) {
  // The value is read from the key context, so the language key alone counts as a missing
  // argument.
  EXPECT_EQ(call("set_interview_language", R"({"language":"en"})"),
            "reject: command set_interview_language missing required key context");
  EXPECT_FALSE(desk.core->answer_language.get());
  EXPECT_EQ(call("set_interview_language", R"({"context":"en"})"), "null");
  EXPECT_EQ(desk.core->answer_language.get(), "en");
  // An empty text clears the stored language instead of storing an empty one.
  EXPECT_EQ(call("set_interview_language", R"({"context":""})"), "null");
  EXPECT_FALSE(desk.core->answer_language.get());

  // Here context is required and may not be null, though it may be empty, as the accepted call
  // below shows.
  EXPECT_TRUE(rejected(call("explain_selection", R"({"fragment":"x"})")));
  EXPECT_TRUE(rejected(call("explain_selection", R"({"fragment":"x","context":null})")));
  EXPECT_EQ(call("explain_selection", R"({"fragment":"  ","context":""})"), "null");
}

TEST_F(AnswerRows, CommandsWithoutArguments) {
  // A `core` key from the page is not the shared state: it is ignored.
  EXPECT_EQ(call("request_answer", R"({"core":{"answer_busy":true}})"), "null");
  EXPECT_EQ(call("cancel_answer", "{}"), "null");
  EXPECT_EQ(call("clear_screenshots", R"({"core":1})"), "null");
  // The delimiter j is needed because the label's closing bracket and quote would otherwise end
  // the raw string early.
  EXPECT_EQ(call("list_displays", "{}"), R"j([{"index":1,"label":"Main display (64×48)","isMain":true}])j");
  // With no monitors the list still offers one main display at index 1, its label without a size.
  screen->set_monitors({});
  EXPECT_EQ(call("list_displays", "{}"), R"([{"index":1,"label":"Main display","isMain":true}])");
}
