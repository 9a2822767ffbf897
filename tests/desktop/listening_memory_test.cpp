// What listening leaves on this process's heap, counted as live allocations of the C heap
// (support/listening_rig.hpp): the events that go to the three pages several times a second,
// and a long interview on scripted devices through capture, mixing and the relay to a
// loopback peer that transcribes and drops the connection now and then.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/json.hpp"
#include "support/listening_rig.hpp"


using namespace kw;
using namespace std::chrono_literals;

namespace {

class ListeningMemory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};

}  // namespace

// A transcript event carries up to 4,096 characters to each of the three pages: nothing of
// it may stay behind once the pages have it.
TEST_F(ListeningMemory, DeliveredEventsLeaveNothingBehind) {
  test::EventPages pages;
  ASSERT_TRUE(pages.ready()) << "the pages did not start listening";
  const auto app = pages.handle();
  const std::string payload =
      json::write(json::Json{{"finalTail", std::string(4096, 'x')}, {"finalLen", 4096}, {"partialTail", "y"}, {"freshFrom", 0}});
  const auto deliver = [&](std::size_t events) {
    for (std::size_t i = 0; i < events; ++i) app->emit("transcript", payload);
    return pages.settle();
  };
  // The warm-up is as long as the count, so that whatever GLib and WebKit cache for that
  // many calls in flight has reached its size before the count starts.
  constexpr std::size_t events = 3000;  // about ten minutes of a busy transcript
  ASSERT_TRUE(deliver(events)) << "the pages did not count the warm-up's events";
  const auto before = test::live_heap_bytes();
  ASSERT_TRUE(deliver(events)) << "the pages did not count every event";
  const auto grown = test::live_heap_bytes() - before;
  // One payload kept per call would be about 40 MB here.
  EXPECT_LT(grown, 1 << 20) << grown << " bytes more live after " << events << " events to three pages";
}

// Half an hour of both sources holds what the first minute held, but for the transcript.
TEST_F(ListeningMemory, HalfAnHourHoldsWhatTheFirstMinuteHeld) {
  test::EventPages pages;
  ASSERT_TRUE(pages.ready()) << "the pages did not start listening";
  test::ScriptedListening listening(pages.handle());
  ASSERT_TRUE(test::listen_for(pages, listening, 1min)) << "the first minute did not reach the relay";
  const auto after_a_minute = test::live_heap_bytes();
  const auto text_then = listening.transcript_chars();
  ASSERT_TRUE(test::listen_for(pages, listening, 29min)) << "the half hour did not reach the relay";
  const auto grown = test::live_heap_bytes() - after_a_minute;
  const auto text_grown = static_cast<std::int64_t>(listening.transcript_chars() - text_then);
  ASSERT_GT(text_grown, 0) << "nothing was transcribed";
  // The transcript's final text is kept a few times over (the relay's, the live state's),
  // with room to grow; everything else stays as it was.
  EXPECT_LT(grown, 8 * text_grown + (1 << 20))
      << grown << " bytes more live after half an hour, of which the transcript grew " << text_grown << " characters";
}
