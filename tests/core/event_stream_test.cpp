// The line reader of streamed replies: the same steps however the body is cut into pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/event_stream.hpp"
#include "support/deep_json.hpp"

using namespace kw::core;
using Kind = StreamStep::Kind;

namespace {

// One line of each kind the reader meets, ending with a done line and a line after it.
const std::string fixture =
    "data: {\"transcript\":\"what is RAII?\"}\r\n"
    "   data: {\"delta\":\"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\"}\n"  // leading spaces, Cyrillic
    "Data: {\"delta\":\"capitalised prefix\"}\n"
    ": a comment\n"
    "id: 7\n"
    "event: message\n"
    "retry: 1000\n"
    "\n"
    "data: [DONE]\n"
    "data: {}\n"
    "data: {\"delta\":\"\xe2\x80\x94\",\"done\":true}\n"  // the piece only; the stream goes on
    "data: {\"transcript\":\"t2\",\"delta\":\"not sent\"}\n"
    "data: {\"delta\":\"a\",\"delta\":\"b\"}\n"
    "data: {\"delta\":\"\xff\xfe ok\"}\n"
    "\xef\xbb\xbf" "data: {\"delta\":\"after a byte order mark\"}\n"
    "data: {\"delta\":\"cr\"}\rdata: {\"delta\":\"one line\"}\n"
    "data: {\"delta\":null,\"transcript\":null,\"done\":null}\r\n"
    "data:{\"delta\":\"!\",\"extra\":[1,{\"x\":2}]}\r\n"
    "data: {\"done\":true}\n"
    "data: {\"delta\":\"never read\"}\n";

// What the fixture must yield. No step comes from the capitalised prefix, the lines without data,
// [DONE], the empty object, the repeated delta key, the mark in mid-stream, the bare carriage
// return, which does not end a line, or the line whose values are all null. A transcript wins over
// a delta in the same object, and each of the two invalid bytes becomes one U+FFFD.
const std::vector<StreamStep> fixture_steps{
    {Kind::heard, "what is RAII?"},
    {Kind::token, "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
    {Kind::token, "\xe2\x80\x94"},
    {Kind::heard, "t2"},
    {Kind::token, "\xef\xbf\xbd\xef\xbf\xbd ok"},
    {Kind::token, "!"},
    {Kind::done, ""},
};

// Cuts are ascending offsets into the body, not lengths: cuts {3, 5} feed bytes 0-2, then 3-4,
// then the rest. One reader takes all the pieces, so a line begun in one must be finished from the
// next.
std::vector<StreamStep> feed_in_pieces(const std::string& body, const std::vector<std::size_t>& cuts) {
  EventLineReader reader;
  std::vector<StreamStep> steps;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    for (auto& s : reader.feed(std::string_view(body).substr(from, cut - from))) steps.push_back(std::move(s));
    from = cut;
  }
  for (auto& s : reader.feed(std::string_view(body).substr(from))) steps.push_back(std::move(s));
  return steps;
}

}  // namespace

TEST(EventLineReader, TheFixtureWholeSplitAnywhereAndByteByByte) {
  EXPECT_EQ(feed_in_pieces(fixture, {}), fixture_steps);
  // Both pieces are non-empty at each cut, and the cuts also fall between \r and \n, inside
  // multi-byte characters and inside the prefix.
  for (std::size_t cut = 1; cut < fixture.size(); ++cut)
    ASSERT_EQ(feed_in_pieces(fixture, {cut}), fixture_steps) << "cut at " << cut;
  std::vector<std::size_t> every;
  // A cut at each offset makes each piece one byte long.
  for (std::size_t i = 1; i < fixture.size(); ++i) every.push_back(i);
  EXPECT_EQ(feed_in_pieces(fixture, every), fixture_steps);
}

// One byte order mark at the very start of the body is skipped, as event-stream readers do;
// wherever the pieces split it, the first event comes through.
TEST(EventLineReader, AByteOrderMarkOpeningTheBodyIsSkipped) {
  const std::string bom = "\xef\xbb\xbf";
  const std::string line = "data: {\"delta\":\"first\"}\n";
  struct Case {
    const char* name;
    std::string body;
    std::vector<StreamStep> steps;
  };
  // Only a mark at offset 0 is dropped. A mark anywhere else stays part of its line, which then
  // does not begin with the data prefix and gives no step; the same goes for two of the mark's
  // three bytes.
  const std::vector<Case> cases{
      {"one mark", bom + line, {{Kind::token, "first"}}},
      {"a second mark is the line's own", bom + bom + line, {}},
      {"a mark after a blank first line", "\n" + bom + line, {}},
      {"half a mark", "\xef\xbb" + line, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed_in_pieces(c.body, {}), c.steps);
    // Cuts 1 and 2 fall inside the mark, so the reader cannot decide from the first piece alone
    // whether to skip it.
    for (std::size_t cut = 1; cut < c.body.size(); ++cut)
      ASSERT_EQ(feed_in_pieces(c.body, {cut}), c.steps) << "cut at " << cut;
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < c.body.size(); ++i) every.push_back(i);
    EXPECT_EQ(feed_in_pieces(c.body, every), c.steps);
  }
}

TEST(EventLineReader, EndsAtDoneOrErrorAndTakesNothingMore) {
  EventLineReader reader;
  // When one line carries both done and an error, done wins. The line after it is dropped although
  // it came in the same feed.
  EXPECT_EQ(reader.feed("data: {\"delta\":\"x\"}\ndata: {\"done\":true,\"error\":\"e\"}\ndata: {\"delta\":\"y\"}\n"),
            (std::vector<StreamStep>{{Kind::token, "x"}, {Kind::done, ""}}));
  EXPECT_TRUE(reader.ended());
  EXPECT_TRUE(reader.feed("data: {\"delta\":\"z\"}\n").empty());

  EventLineReader errors;
  // A done of false ends nothing, so here the error is what gets reported.
  EXPECT_EQ(errors.feed("data: {\"done\":false,\"error\":\"#answer-failed\"}\n"),
            (std::vector<StreamStep>{{Kind::error, "#answer-failed"}}));
  // An unfinished last line is never read.
  EventLineReader unfinished;
  // There is no newline, so the text stays pending: it gives no step and does not end the stream.
  EXPECT_TRUE(unfinished.feed("data: {\"error\":\"cut off\"}").empty());
  EXPECT_FALSE(unfinished.ended());
}

TEST(EventLineReader, WrongKindsMakeALineUnreadable) {
  // Known keys with a value of the wrong type, a second value after the object, JSON that is no
  // object, no JSON at all, a missing brace and a missing colon each make the whole line
  // unreadable.
  for (const char* line : {R"(data: {"delta":5})", R"(data: {"done":"true"})", R"(data: {"transcript":[]})",
                           R"(data: {"error":{}})", R"(data: {"delta":"x"} {"delta":"y"})", R"(data: "text")",
                           R"(data: ["delta"])", "data:", "data: {\"delta\":\"x\"", "data {\"delta\":\"x\"}"}) {
    EXPECT_EQ(read_event_line(line), std::nullopt) << line;
  }
  // Repeating an unknown key does no harm, whereas the repeated delta in the fixture loses its
  // line. Blanks after the object are allowed too.
  EXPECT_EQ(read_event_line(R"(data: {"delta":"x","unknown":1,"unknown":2})"), (StreamStep{Kind::token, "x"}));
  EXPECT_EQ(read_event_line("data: {\"done\":true}  \t"), (StreamStep{Kind::done, ""}));
}

// Well inside the line limit, yet nested far past what any event needs: ignored like any
// other unreadable line.
TEST(EventLineReader, ADeeplyNestedLineIsIgnoredAndTheStreamGoesOn) {
  const std::string deep = "data: " + kw::test::nested_under_unknown_key(100'000) + "\n";
  // Keeps the test to its point: were the line over the limit, it would be skipped for its length
  // and the nesting never tried.
  ASSERT_LT(deep.size(), max_stream_line);
  EventLineReader reader;
  EXPECT_EQ(reader.feed(deep + "data: {\"delta\":\"after\"}\n"), (std::vector<StreamStep>{{Kind::token, "after"}}));
}

TEST(EventLineReader, ALineOverTheLimitIsSkippedToItsEnd) {
  // No newline anywhere, so the limit is passed while the line is still open. The next feed begins
  // with text that looks like an event but is still the tail of this line, and must go with it.
  const std::string huge(max_stream_line + 10, 'x');
  EventLineReader reader;
  std::vector<StreamStep> steps;
  for (std::size_t at = 0; at < huge.size(); at += 64 * 1024)
    for (auto& s : reader.feed(std::string_view(huge).substr(at, 64 * 1024))) steps.push_back(s);
  for (auto& s : reader.feed("data: {\"delta\":\"tail of the long line\"}\ndata: {\"delta\":\"next\"}\n"))
    steps.push_back(s);
  EXPECT_EQ(steps, (std::vector<StreamStep>{{Kind::token, "next"}}));
  // Counted once per line, not once per piece that arrived after the limit was passed.
  EXPECT_EQ(reader.overlong_lines(), 1u);

  // Just under the limit still counts.
  EventLineReader fits;
  const std::string line = "data: {\"delta\":\"" + std::string(max_stream_line - 40, 'y') + "\"}";
  ASSERT_LT(line.size(), max_stream_line);
  EXPECT_EQ(fits.feed(line + "\n").size(), 1u);
  EXPECT_EQ(fits.overlong_lines(), 0u);
}
