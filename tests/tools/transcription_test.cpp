// The stand-in's scripted transcription: sound above the threshold brings the lines one per two
// seconds, partial words on the way, and the frames of several connections add up, as the
// client joins them, to every line once, in order.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/transcript.hpp"
#include "transcription.hpp"

using namespace kw;
using stand_in::Feed;
using stand_in::Interview;

namespace {

const std::vector<std::string> script{"one two three four", "five six", "seven"};

// `ms` of 10 ms messages of a square wave of `amplitude`, heard one by one.
void sound(Interview& interview, int ms, std::int16_t amplitude = 3000) {
  std::vector<std::int16_t> message(160);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::int16_t>(i % 2 ? amplitude : -amplitude);
  for (int t = 0; t < ms; t += 10) interview.hear(message);
}

// The client's side of one connection: the final text it received and the last partial.
struct Client {
  std::string carried, final_text, partial;
  void take(const std::vector<std::string>& frames) {
    for (const auto& f : frames) {
      const auto frame = *json::parse(f);
      EXPECT_EQ(frame["type"], "transcript");
      if (frame.contains("finalDelta")) final_text += frame["finalDelta"].get<std::string>();
      if (frame.contains("partial")) partial = frame["partial"].get<std::string>();
    }
  }
  void reconnect() {
    carried = join_transcript(carried, final_text);
    final_text.clear();
  }
  std::string full() const { return join_transcript(carried, final_text); }
};

}  // namespace

TEST(ScriptedTranscription, TwoSecondsOfSoundPerLineWithPartialWordsOnTheWay) {
  Interview interview(script);
  Feed feed;
  Client client;
  sound(interview, 1000);
  client.take(due_frames(interview, feed));
  EXPECT_EQ(client.partial, "one two");
  EXPECT_EQ(client.final_text, "");
  sound(interview, 1000);
  client.take(due_frames(interview, feed));
  EXPECT_EQ(client.final_text, "one two three four");
  EXPECT_EQ(client.partial, "");
  EXPECT_EQ(due_frames(interview, feed), std::vector<std::string>{});  // nothing new, nothing sent

  sound(interview, 5000, 300);  // below -40 dBFS: silence
  sound(interview, 5000, 0);
  EXPECT_EQ(interview.completed(), 1u);
  sound(interview, 10000);  // far more than the script holds
  client.take(due_frames(interview, feed));
  EXPECT_EQ(client.full(), "one two three four five six seven");
  EXPECT_EQ(client.partial, "");
}

TEST(ScriptedTranscription, LinesCompletedBetweenConnectionsGoOutOnTheNextOne) {
  Interview interview(script);
  Client client;
  Feed first;
  sound(interview, 2500);
  client.take(due_frames(interview, first));
  client.reconnect();
  sound(interview, 1600);  // the second line completes while no connection is up
  Feed second;
  const auto frames = due_frames(interview, second);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], R"({"type":"transcript","finalDelta":"five six","partial":""})");
  client.take(frames);
  sound(interview, 2000);
  client.take(due_frames(interview, second));
  client.reconnect();
  EXPECT_EQ(client.full(), "one two three four five six seven");
}

TEST(ScriptedTranscription, TheTextUnderWayFollowsTheFinalTextAfterABlank) {
  Interview interview(script);
  Feed feed;
  Client client;
  sound(interview, 3000);  // the first line, and half of the second
  client.take(due_frames(interview, feed));
  EXPECT_EQ(client.full() + client.partial, "one two three four five");
  // A new connection carries on the same way.
  client.reconnect();
  Feed next;
  client.take(due_frames(interview, next));
  EXPECT_EQ(client.full() + client.partial, "one two three four five");
}
