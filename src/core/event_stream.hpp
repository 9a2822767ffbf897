#pragma once
// Streamed replies of the service: lines of text, each data line carrying one JSON object
// after "data:". `EventLineReader` is the pure splitter; `read_event_stream` feeds it a
// reply as it arrives and turns its steps into the stream's events.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "core/active_flag.hpp"
#include "core/http/client.hpp"
#include "shell/app_handle.hpp"

namespace kw::core {

// The names of the events one stream emits.
struct StreamEvents {
  std::string_view token;
  std::string_view done;
  std::string_view error;
  std::optional<std::string_view> heard;
};

inline constexpr StreamEvents answer_events{"answer-token", "answer-done", "answer-error", "answer-heard"};
inline constexpr StreamEvents explain_events{"explain-token", "explain-done", "explain-error", std::nullopt};

// What one data line asks for.
struct StreamStep {
  enum class Kind { heard, token, done, error };
  Kind kind;
  std::string text;  // empty for done
  bool operator==(const StreamStep&) const = default;
};

// An unfinished line may hold at most this many bytes; a longer one is skipped to its end.
// A failure reply's body is read up to the same size.
inline constexpr std::size_t max_stream_line = 1024 * 1024;

// The error a stream ends with when its body breaks off before the end: the connection
// cut or closed mid-way, or the body shorter than its framing said.
inline constexpr std::string_view stream_cut_off = "#answer-cut";

// The step of one line (its newline removed), or none for a line to ignore.
std::optional<StreamStep> read_event_line(std::string_view line);

// Splits a body at line feeds, whatever the pieces it arrives in. A byte order mark at the
// start of the body is not part of its first line.
class EventLineReader {
 public:
  // The steps of every line that `bytes` completes, in order, up to and including a done
  // or error step; after one of those the reader has ended and takes nothing more.
  std::vector<StreamStep> feed(std::string_view bytes);
  bool ended() const { return ended_; }
  // How many lines were skipped for outgrowing the limit so far.
  std::size_t overlong_lines() const { return overlong_; }

 private:
  std::string line_;
  bool at_start_ = true;   // the body's first bytes, where a byte order mark may stand
  bool skipping_ = false;  // inside a line that outgrew the limit
  bool ended_ = false;
  std::size_t overlong_ = 0;
};

// Reads `response` to its end, emitting the stream's events through `handle` while `flag`
// stays set. A body silent past the client's bound ends with the error event "network: {}",
// one that breaks off before its end with `stream_cut_off`.
// Clearing the flag abandons a read in flight and drops the reply, which closes its
// connection; nothing more is emitted then.
Task<> read_event_stream(http::Response response, ActiveFlag flag, shell::AppHandlePtr handle, StreamEvents events);

}  // namespace kw::core
