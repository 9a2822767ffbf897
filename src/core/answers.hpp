#pragma once
// Answers to what was heard, explanations of selected passages, and the answer language.
// The commands run on the main thread and return at once; their streams run as tasks and
// report to the page only through events.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.hpp"
#include "base/runtime.hpp"
#include "core/active_flag.hpp"
#include "core/app_core.hpp"
#include "core/event_stream.hpp"
#include "core/records.hpp"
#include "core/tokens.hpp"
#include "base/transcript.hpp"
#include "shell/app_handle.hpp"

namespace kw::core {

inline constexpr std::size_t question_chars = 3000;
inline constexpr std::size_t context_chars = 500;

// The last `n` characters of `text`, trimmed.
std::string keep_last_chars(std::string_view text, std::size_t n);

// The question made of what was heard since the mark, with its context; none when nothing
// new was heard. On a question the mark moves past it and the partial text is noted.
struct Question {
  std::string transcript;
  std::optional<std::string> context;
};
std::optional<Question> take_question(TranscriptState& state);

// Starts a new answer-like stream: ends the one in flight, then announces "answer-open"
// with no event of the new stream before it. Emits through `handle`, locking nothing else.
ActiveFlag open_answer_stream(const shell::AppHandlePtr& handle, const Shared<std::optional<ActiveFlag>>& slot);

// What a stream task copies of `AppCore`, so that it never reads it afterwards.
struct StreamAccess {
  TokenAccess tokens;
  std::string device_id;
};
StreamAccess stream_access(AppCore& core);

// Obtains a token and posts `body` to `path`; the reply, or none when the stream failed
// (reported with `error_event`: "#not-signed-in" when nobody is signed in, else the text of
// the failure) or its flag was cleared (silently, abandoning the send).
Task<std::optional<http::Response>> post_stream_request(const StreamAccess& access, std::string_view path,
                                                        json::Json body, const ActiveFlag& flag,
                                                        const shell::AppHandlePtr& handle,
                                                        std::string_view error_event);

// An answer-like stream still at work: an answer or a solve.
bool answer_streaming(AppCore& core);

void request_answer(AppCore& core);
void cancel_answer(AppCore& core);
// Drops the parked question, if any.
void drop_pending_answer(AppCore& core);

void explain_selection(AppCore& core, std::string fragment, std::string context);

void set_interview_language(AppCore& core, std::string language);
// None, or Some("…") with the text's quotes, backslashes and controls escaped.
std::string debug_form(const std::optional<std::string>& value);

}  // namespace kw::core
