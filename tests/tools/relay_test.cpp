// The stand-in's end of the relay: what it prints about the input level, second by second of
// audio, so that its lines say what changes and never bury the rest.
#include <gtest/gtest.h>

#include <cstring>

#include "relay.hpp"

using namespace kw;

namespace {

struct Printed {
  int second;
  std::string level;
};

// Feeds `listener` one second of a square wave of `amplitude` in 10 ms messages.
void one_second(stand_in::RelayListener& listener, std::int16_t amplitude) {
  std::vector<std::int16_t> samples(160);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i % 2 ? amplitude : -amplitude);
  test::RelayMessage message{.binary = true, .payload = std::string(samples.size() * 2, '\0')};
  std::memcpy(message.payload.data(), samples.data(), message.payload.size());
  for (int i = 0; i < 100; ++i) listener.heard(message);
}

}  // namespace

TEST(StandInRelay, PrintsTheInputLevelOnAClearChangeAndAtMostEveryTenSeconds) {
  std::vector<Printed> printed;
  int second = 0;
  auto interview = std::make_shared<stand_in::LiveInterview>(std::vector<std::string>{"a line"});
  stand_in::RelayListener listener(interview, 1, [&](std::string_view line) {
    const auto at = line.find("input level ");
    if (at != std::string_view::npos) printed.push_back({second, std::string(line.substr(at + 12, line.find(' ', at + 12) - at - 12))});
  });
  // Silence, sound that comes and goes every second, then silence again.
  std::vector<std::int16_t> input(30, 0);
  for (int i = 0; i < 8; ++i) input.push_back(i % 2 ? 0 : 16384);
  input.insert(input.end(), 30, 0);
  for (const auto amplitude : input) {
    ++second;
    one_second(listener, amplitude);
  }
  const std::vector<std::pair<int, std::string>> want{{1, "-99"}, {31, "-6"}, {41, "-99"}};
  std::vector<std::pair<int, std::string>> got;
  for (const auto& p : printed) got.emplace_back(p.second, p.level);
  EXPECT_EQ(got, want);
}
