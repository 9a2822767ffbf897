// The line reader of streamed replies: a body gives the same steps whole, cut at places
// chosen from its own bytes, and (when short) byte by byte.
#include <string>
#include <vector>

#include "core/event_stream.hpp"
#include "fuzz.hpp"

using namespace kw;
using namespace kw::core;

namespace {

std::vector<StreamStep> feed_in_pieces(std::string_view body, const std::vector<std::size_t>& cuts) {
  EventLineReader reader;
  std::vector<StreamStep> steps;
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    for (auto& step : reader.feed(body.substr(from, cut - from))) steps.push_back(std::move(step));
    from = cut;
  }
  for (auto& step : reader.feed(body.substr(from))) steps.push_back(std::move(step));
  return steps;
}

// Ascending cut offsets drawn from a generator seeded with the body's hash: each body gets
// its own cuts, the same ones every time it is replayed.
std::vector<std::size_t> cuts_for(std::string_view body) {
  std::uint64_t state = 1469598103934665603u;
  for (const char c : body) state = (state ^ static_cast<unsigned char>(c)) * 1099511628211u;
  std::vector<std::size_t> cuts;
  if (body.size() < 2) return cuts;
  const auto next = [&state] {
    state += 0x9E3779B97F4A7C15u;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  };
  for (std::size_t at = 0;;) {
    at += 1 + next() % 64;
    if (at >= body.size()) return cuts;
    cuts.push_back(at);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = fuzz::text_of(data, size);
  const auto whole = feed_in_pieces(body, {});
  fuzz::check(feed_in_pieces(body, cuts_for(body)) == whole, "cut anywhere, the same steps");
  if (body.size() <= 4096) {
    std::vector<std::size_t> every;
    for (std::size_t at = 1; at < body.size(); ++at) every.push_back(at);
    fuzz::check(feed_in_pieces(body, every) == whole, "byte by byte, the same steps");
  }
  return 0;
}
