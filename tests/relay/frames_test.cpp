/*
 * Feeds fixed inputs to the relay's helpers for frames, URLs, audio level and close text, and
 * compares the results with written-out values; no connection is opened. Results with several
 * parts are first flattened into one line, so a table row states the whole outcome, errors
 * included. The URL cases cover two halves of one path: relay_url joins base and language as
 * given, and parse_ws_url is where a missing scheme or host is found.
 */
#include "relay/frames.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/deep_json.hpp"

using namespace kw::relay;

namespace {

// A present field is quoted and a missing or null one is "-", so empty text ('') stays distinct
// from no text.
std::string describe(const std::optional<WsFrame>& f) {
  if (!f) return "unparsed";
  auto opt = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : std::string("-"); };
  return f->type + " final=" + opt(f->final_text) + " delta=" + opt(f->final_delta) + " partial=" + opt(f->partial);
}

}  // namespace

// The type is required, and a known key may appear once, holding text, or null for the optional
// ones. Unknown keys are skipped whatever they hold, even when repeated: "seq" twice is read,
// "partial" twice is not. Nesting under an unknown key is bounded too: depth 3 is read, depth
// 100,000 gives "unparsed".
TEST(WsFrameReading, KnownKeysStrictOthersSkipped) {
  struct Case {
    std::string text, read;
  } cases[] = {
      {R"({"type":"transcript","final":"a","finalDelta":"b","partial":"c"})", "transcript final='a' delta='b' partial='c'"},
      {R"({"type":"done","final":null,"finalDelta":null,"partial":null})", "done final=- delta=- partial=-"},
      {R"( {"type":"error","message":"x"} )", "error final=- delta=- partial=-"},
      {R"({"type":"other","extra":{"deep":[1,{"k":true}]},"n":5})", "other final=- delta=- partial=-"},
      {R"({"type":"transcript","finalDelta":""})", "transcript final=- delta='' partial=-"},
      {R"({"final":"a"})", "unparsed"},                                  // no type
      {R"({"type":5})", "unparsed"},                                     // type not text
      {R"({"type":"transcript","final":5})", "unparsed"},                // wrong kind
      {R"({"type":"transcript","partial":"a","partial":"b"})", "unparsed"},  // a known key twice
      {R"({"type":"done","type":"done"})", "unparsed"},
      {R"({"type":"done","seq":1,"seq":2,"x":{"k":1,"k":2}})", "done final=- delta=- partial=-"},
      {R"({"type":"transcript"} trailing)", "unparsed"},
      {R"({"type":"transcript"}{})", "unparsed"},
      {R"(["type","transcript"])", "unparsed"},
      {"not json", "unparsed"},
      {"", "unparsed"},
      {kw::test::nested_under_unknown_key(3, R"("type":"transcript","partial":"p")"),
       "transcript final=- delta=- partial='p'"},
      {kw::test::nested_under_unknown_key(100'000, R"("type":"transcript","partial":"p")"), "unparsed"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(read_ws_frame(c.text)), c.read) << c.text;
}

TEST(RelayUrl, LanguageIsOnePercentEncodedQueryValue) {
  EXPECT_EQ(relay_url("ws://h", std::nullopt), "ws://h/live/transcribe?proto=delta");
  // The base is not normalised: its trailing slash stays and gives a double one.
  EXPECT_EQ(relay_url("wss://h/", std::string("en")), "wss://h//live/transcribe?proto=delta&lang=en");
  // A space becomes %20, not a plus sign, while - _ . ~ stay as they are. A bare & would end the
  // value and a bare # would start a fragment.
  EXPECT_EQ(relay_url("ws://h", std::string(" en-US_1.2~ & #x ")),
            "ws://h/live/transcribe?proto=delta&lang=%20en-US_1.2~%20%26%20%23x%20");
  // Escaping works on UTF-8 bytes, so two Cyrillic letters give four escapes.
  EXPECT_EQ(relay_url("ws://h", std::string("\xD1\x80\xD1\x83")), "ws://h/live/transcribe?proto=delta&lang=%D1%80%D1%83");
  // An empty language still writes its key; only nullopt leaves it out.
  EXPECT_EQ(relay_url("ws://h", std::string()), "ws://h/live/transcribe?proto=delta&lang=");
}

TEST(WsUrlParsing, HostRequiredAnySchemePasses) {
  // With no port given, ws means 80, wss 443 and another scheme 0. The scheme is lower-cased, the
  // host keeps its case, a fragment is dropped and an empty path becomes "/". The row with a zero
  // byte gives its length, 18, because a plain literal would be cut at that byte.
  struct Case {
    std::string url;
    std::string outcome;  // scheme host port authority target, or the error
  } cases[] = {
      {"ws://127.0.0.1:8080/live/transcribe?proto=delta", "ws 127.0.0.1 8080 127.0.0.1:8080 /live/transcribe?proto=delta"},
      {"wss://api.example.test/x", "wss api.example.test 443 api.example.test /x"},
      {"WS://Host", "ws Host 80 Host /"},
      {"ws://h?q=1#frag", "ws h 80 h /?q=1"},
      {"ws://[::1]:9/p", "ws ::1 9 [::1]:9 /p"},
      {"ftp://h/p", "ftp h 0 h /p"},
      {"/live/transcribe?proto=delta", "relative URL without a base"},
      {"ws:///live", "empty host"},
      {"ws://h:99999/", "invalid port number"},
      {"ws://h:x/", "invalid port number"},
      {"ws://[zz]/", "invalid IPv6 address"},
      {"1ws://h/", "invalid URL scheme"},
      // A byte 0 once ended the IPv6 address, and what followed went into the Host header.
      {std::string("ws://[::1\0{\"ty\xDA]:8", 18), "invalid IPv6 address"},
      {"wss://[fe80::1%eth0]/", "invalid IPv6 address"},
      {"ws://h/live transcribe", "invalid URL character"},
  };
  for (const auto& c : cases) {
    auto url = parse_ws_url(c.url);
    // The host of an IPv6 URL comes without brackets while the authority keeps them: "::1" against
    // "[::1]:9".
    const std::string got = url ? url->scheme + " " + url->host + " " + std::to_string(url->port) + " " +
                                      url->authority + " " + url->target
                                : url.error();
    EXPECT_EQ(got, c.outcome) << c.url;
  }
  EXPECT_TRUE(parse_ws_url("ws://127.0.0.1/")->host_is_ip);
  EXPECT_FALSE(parse_ws_url("ws://localhost/")->host_is_ip);
}

// The levels fit a decibel scale with -50 dB at 0 and 32768 at 1. Half scale, 16384, is -6.02 dB,
// so 1 - 6.02/50 = 0.8796; 103 falls just under -50 dB and is held at 0.
TEST(InputLevel, FromThePeakMagnitude) {
  struct Case {
    std::int16_t peak;
    float level;
  } cases[] = {{0, 0.0f}, {64, 0.0f}, {103, 0.0f}, {104, 0.0006f}, {1036, 0.4000f}, {16384, 0.8796f}, {32767, 1.0f}};
  for (const auto& c : cases) EXPECT_NEAR(level_from_peak(c.peak), c.level, 0.0001f) << c.peak;
  EXPECT_GT(level_from_peak(104), 0.0f);
  // The tolerance above would also accept exactly 1. The largest peak is one short of 32768, so
  // its level stays just below.
  EXPECT_LT(level_from_peak(32767), 1.0f);
  // 32768 does not fit in 16 bits, so the lowest sample is capped at 32767 instead of wrapping
  // back to a negative value.
  EXPECT_EQ(magnitude(-32768), 32767);
  EXPECT_EQ(magnitude(-5), 5);
  EXPECT_EQ(level_from_peak(magnitude(-32768)), level_from_peak(32767));
}

TEST(CloseFrameText, NoneOrCodeWithEscapedReason) {
  // Code 0 stands for a close without a frame, while 1000 with an empty reason still prints both
  // parts.
  EXPECT_EQ(close_frame_text(0, ""), "None");
  EXPECT_EQ(close_frame_text(1000, ""), R"(Some(1000, ""))");
  // The input ends in one newline character; the raw literal expects a backslash and an n, which
  // keeps the text on one log line.
  EXPECT_EQ(close_frame_text(4001, "bye \"now\"\n"), R"(Some(4001, "bye \"now\"\n"))");
}
