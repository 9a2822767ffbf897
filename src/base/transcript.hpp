#pragma once
// The one live transcript: written by the relay, read by answers and solving, emptied
// when a session stops. Character counts are Unicode scalar values.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace kw {

struct TranscriptState {
  std::string final_text;
  std::string partial_text;
  std::string asked_partial;    // the partial text used by the last question
  std::uint64_t fresh_from = 0;  // final characters already used by answers
};

// Payload of the "transcript" event.
struct TranscriptPayload {
  std::string final_tail;  // the last 4,096 characters of the final text
  std::uint64_t final_len = 0;
  std::string partial_tail;  // the whole partial text
  std::uint64_t fresh_from = 0;
};

inline constexpr std::size_t transcript_tail_chars = 4096;

TranscriptPayload transcript_payload(std::string_view full, std::string_view partial, std::uint64_t fresh_from);

// Joins the final texts of two relay connections: one space between them unless `a`
// already ends in white space.
std::string join_transcript(std::string_view a, std::string_view b);

json::Json to_json(const TranscriptPayload& payload);

}  // namespace kw
