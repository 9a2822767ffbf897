#include "base/transcript.hpp"

#include <gtest/gtest.h>

using namespace kw;

TEST(JoinTranscript, OneSpaceUnlessTheFirstEndsInWhiteSpace) {
  struct Case {
    std::string a, b, joined;
  } cases[] = {
      {"", "world", "world"},
      {"hello", "", "hello"},
      {"hello", "world", "hello world"},
      {"hello ", "world", "hello world"},
      {"hello", " world", "hello  world"},
      {"hello\n", "world", "hello\nworld"},
      {"hello\xC2\xA0", "world", "hello\xC2\xA0world"},
      {"hello\xEF\xBB\xBF", "world", "hello\xEF\xBB\xBF world"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_transcript(c.a, c.b), c.joined) << c.a << "|" << c.b;
}

TEST(TranscriptPayload, TailHoldsTheLast4096Characters) {
  std::string full;
  for (int i = 0; i < 5000; ++i) full += static_cast<char>('a' + i % 26);
  const auto p = transcript_payload(full, "", 7);
  EXPECT_EQ(p.final_len, 5000u);
  EXPECT_EQ(p.final_tail, full.substr(904));
  EXPECT_EQ(p.fresh_from, 7u);

  std::string two_byte;
  for (int i = 0; i < 4096; ++i) two_byte += "\xD0\x96";
  const auto q = transcript_payload(two_byte, "", 0);
  EXPECT_EQ(q.final_tail, two_byte);
  EXPECT_EQ(q.final_len, 4096u);
}

TEST(TranscriptPayload, PartialIsNeverShortenedAndKeysKeepTheirOrder) {
  const std::string partial(10000, 'p');
  const auto p = transcript_payload("done", partial, 2);
  EXPECT_EQ(p.partial_tail, partial);
  EXPECT_EQ(kw::json::write(to_json(transcript_payload("a", "b", 1))),
            R"({"finalTail":"a","finalLen":1,"partialTail":"b","freshFrom":1})");
}
