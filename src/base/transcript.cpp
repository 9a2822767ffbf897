/*
 * Builds the payload that shows the page the live transcript, writes it as JSON, and joins two
 * stretches of final text.
 */
#include "base/transcript.hpp"

#include "base/text.hpp"

namespace kw {

TranscriptPayload transcript_payload(std::string_view full, std::string_view partial, std::uint64_t fresh_from) {
  const auto n = text::char_count(full);
  return TranscriptPayload{
      .final_tail = std::string(text::last_chars(full, transcript_tail_chars)),
      .final_len = n,
      .partial_tail = std::string(partial),
      .fresh_from = fresh_from,
  };
}

std::string join_transcript(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  // Only the end of `a` is looked at, so "x" and " y" join with two spaces between them.
  if (!text::ends_with_white_space(a)) out += ' ';
  out += b;
  return out;
}

json::Json to_json(const TranscriptPayload& p) {
  json::Json j = json::Json::object();
  j["finalTail"] = p.final_tail;
  j["finalLen"] = p.final_len;
  j["partialTail"] = p.partial_tail;
  j["freshFrom"] = p.fresh_from;
  return j;
}

}  // namespace kw
