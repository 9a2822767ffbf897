#include "core/event_stream.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/events.hpp"
#include "core/http/status_text.hpp"
#include "core/records.hpp"
#include "core/service_api.hpp"

namespace kw::core {

namespace {

constexpr std::string_view data_prefix = "data:";
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// The first step a data line asks for: the heard text first, then a piece, then the end.
std::optional<StreamStep> step_of(SseEvent event) {
  using Kind = StreamStep::Kind;
  if (event.transcript) return StreamStep{Kind::heard, std::move(*event.transcript)};
  if (event.delta) return StreamStep{Kind::token, std::move(*event.delta)};
  if (event.done.value_or(false)) return StreamStep{Kind::done, {}};
  if (event.error) return StreamStep{Kind::error, std::move(*event.error)};
  return std::nullopt;
}

// The body of a failure reply, or none when it outgrows the limit or breaks off.
Task<std::optional<std::string>> read_failure_body(http::Response& response) {
  std::string body;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return std::nullopt;
    if (!*chunk) co_return body;
    if (body.size() + (*chunk)->size() > max_stream_line) co_return std::nullopt;
    body += **chunk;
  }
}

Task<> report_failure(http::Response& response, const ActiveFlag& flag, const shell::AppHandlePtr& handle,
                      StreamEvents events) {
  auto body = co_await read_failure_body(response);
  std::optional<ApiError> error;
  if (body) error = read_api_error(*body);
  flag->emit(handle, events.error, payload_json(error ? error->error : std::string("#answer-failed")));
}

// The whole reply; it ends early, without an event, once the flag is cleared.
Task<bool> read_reply(http::Response response, ActiveFlag flag, shell::AppHandlePtr handle, StreamEvents events) {
  if (!http::is_success(response.status())) {
    co_await report_failure(response, flag, handle, events);
    co_return true;
  }
  const std::string done = payload_json("");
  EventLineReader reader;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!flag->is_set()) co_return false;
    if (!chunk) {
      // A service fallen silent is out of reach; a body that broke off is an answer cut
      // short, not a finished one. The page keeps what came either way.
      if (response.timed_out()) {
        flag->emit(handle, events.error, payload_json(network_error(chunk.error())));
      } else {
        log("[answer] stream cut off: {}", chunk.error());
        flag->emit(handle, events.error, payload_json(stream_cut_off));
      }
      co_return true;
    }
    // The body's end as its framing gives it; an unfinished last line is never read.
    if (!*chunk) {
      flag->emit(handle, events.done, done);
      co_return true;
    }
    const std::size_t overlong_before = reader.overlong_lines();
    auto steps = reader.feed(**chunk);
    if (reader.overlong_lines() != overlong_before)
      log("[answer] stream line over {} bytes skipped", max_stream_line);
    for (auto& step : steps) {
      switch (step.kind) {
        case StreamStep::Kind::heard:
          if (events.heard) flag->emit(handle, *events.heard, payload_json(step.text));
          break;
        case StreamStep::Kind::token: flag->emit(handle, events.token, payload_json(step.text)); break;
        case StreamStep::Kind::done: flag->emit(handle, events.done, done); break;
        case StreamStep::Kind::error: flag->emit(handle, events.error, payload_json(step.text)); break;
      }
    }
    if (reader.ended()) {
      // What may follow the last event goes unread; the connection stays for the next request.
      std::move(response).discard();
      co_return true;
    }
  }
}

}  // namespace

std::optional<StreamStep> read_event_line(std::string_view line) {
  const std::string decoded = text::decode_lossy(line);
  const std::string_view trimmed = text::trim(decoded);
  if (!trimmed.starts_with(data_prefix)) return std::nullopt;
  auto event = read_sse_event(text::trim(trimmed.substr(data_prefix.size())));
  if (!event) return std::nullopt;
  return step_of(std::move(*event));
}

std::vector<StreamStep> EventLineReader::feed(std::string_view bytes) {
  std::vector<StreamStep> steps;
  while (!ended_ && !bytes.empty()) {
    const auto newline = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, newline);
    bytes.remove_prefix(newline == std::string_view::npos ? bytes.size() : newline + 1);
    if (skipping_) {
      if (newline != std::string_view::npos) skipping_ = false;
      continue;
    }
    if (line_.size() + piece.size() > max_stream_line) {
      // Too long to be a line of ours: skipped up to its newline.
      line_.clear();
      skipping_ = newline == std::string_view::npos;
      at_start_ = false;
      ++overlong_;
      continue;
    }
    line_ += piece;
    // A byte order mark may come split over pieces: it is known once three bytes or the
    // first line are at hand.
    if (at_start_ && (line_.size() >= byte_order_mark.size() || newline != std::string_view::npos)) {
      if (line_.starts_with(byte_order_mark)) line_.erase(0, byte_order_mark.size());
      at_start_ = false;
    }
    if (newline == std::string_view::npos) break;
    auto step = read_event_line(line_);
    line_.clear();
    if (!step) continue;
    ended_ = step->kind == StreamStep::Kind::done || step->kind == StreamStep::Kind::error;
    steps.push_back(std::move(*step));
  }
  return steps;
}

Task<> read_event_stream(http::Response response, ActiveFlag flag, shell::AppHandlePtr handle, StreamEvents events) {
  // One race for the whole reply: clearing the flag abandons the read in flight, and the
  // reply goes with its connection.
  auto read = read_reply(std::move(response), flag, std::move(handle), events);
  auto raced = unless_cleared(flag, std::move(read));
  co_await std::move(raced);
}

}  // namespace kw::core
