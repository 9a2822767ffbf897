#include "core/answers.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/events.hpp"
#include "core/service_api.hpp"

namespace kw::core {

namespace {

// `text` without its leading white space.
std::string_view trim_start(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return {};
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

struct AnswerWork {
  StreamAccess access;
  shell::AppHandlePtr handle;
  Shared<std::optional<ActiveFlag>> slot;
  Shared<std::optional<AnswerRequest>> pending;
  std::shared_ptr<std::atomic<bool>> busy;
};

// Posts a streamed request and hands its events to the page until the stream ends; the
// flag is finished on every path.
Task<> stream_to_page(const StreamAccess& access, std::string_view path, json::Json body, ActiveFlag flag,
                      shell::AppHandlePtr handle, StreamEvents events) {
  auto send = post_stream_request(access, path, std::move(body), flag, handle, events.error);
  auto reply = co_await std::move(send);
  if (reply) {
    auto read = read_event_stream(std::move(*reply), flag, handle, events);
    co_await std::move(read);
  }
  flag->finish();
}

Task<> answer_one(const AnswerWork& work, AnswerRequest request) {
  auto flag = open_answer_stream(work.handle, work.slot);
  auto stream = stream_to_page(work.access, "/interview/answer-text", to_json(request), std::move(flag), work.handle,
                               answer_events);
  co_await std::move(stream);
}

// The parked question, taken; none, and the task is no longer busy, when nothing is parked.
// Both under the one lock that `request_answer` tests the busy flag under.
std::optional<AnswerRequest> next_or_idle(const AnswerWork& work) {
  auto parked = work.pending->lock();
  if (*parked) return std::exchange(*parked, std::nullopt);
  work.busy->store(false);
  return std::nullopt;
}

// Answers its question, then whatever was parked meanwhile, until nothing is parked.
Task<> answer_task(AnswerRequest first, AnswerWork work) {
  std::optional<AnswerRequest> next(std::move(first));
  while (next) {
    try {
      auto one = answer_one(work, std::move(*next));
      co_await std::move(one);
    } catch (const std::exception& e) {
      log("[answer] answer stream failed: {}", e.what());
    }
    next = next_or_idle(work);
  }
}

Task<> explain_task(ExplainRequest request, shell::AppHandlePtr handle, ActiveFlag flag, StreamAccess access) {
  auto stream = stream_to_page(access, "/llm/explain", to_json(request), std::move(flag), std::move(handle),
                               explain_events);
  co_await std::move(stream);
}

}  // namespace

std::string keep_last_chars(std::string_view text, std::size_t n) {
  return std::string(text::trim(text::last_chars(text, n)));
}

std::optional<Question> take_question(TranscriptState& state) {
  const std::string_view final_text = state.final_text;
  const std::size_t count = text::char_count(final_text);
  const std::size_t mark = std::min<std::uint64_t>(state.fresh_from, count);
  const std::size_t mark_byte = text::byte_offset_of_char(final_text, mark);
  std::string_view fresh = final_text.substr(mark_byte);

  // A partial already asked about that has since become final stays out of the question.
  const std::string_view asked = text::trim(state.asked_partial);
  if (!asked.empty()) {
    const std::string_view rest = trim_start(fresh);
    if (rest.starts_with(asked)) fresh = rest.substr(asked.size());
  }
  if (text::trim(fresh).empty() && text::trim(state.partial_text) == asked) return std::nullopt;

  const std::string joined = std::string(fresh) + state.partial_text;
  std::string question = keep_last_chars(text::trim(joined), question_chars);
  if (question.empty()) return std::nullopt;

  std::string context = keep_last_chars(text::trim(final_text.substr(0, mark_byte)), context_chars);
  state.fresh_from = count;
  state.asked_partial = state.partial_text;
  return Question{std::move(question), context.empty() ? std::nullopt : std::optional(std::move(context))};
}

ActiveFlag open_answer_stream(const shell::AppHandlePtr& handle, const Shared<std::optional<ActiveFlag>>& slot) {
  auto flag = new_active_flag();
  auto quiet = flag->hold();
  std::optional<ActiveFlag> previous;
  {
    auto held = slot->lock();
    previous = std::exchange(*held, flag);
  }
  // Everything of the old stream comes before the new one's "answer-open".
  if (previous) (*previous)->clear();
  emit(handle, "answer-open", nullptr);
  return flag;
}

StreamAccess stream_access(AppCore& core) { return {token_access(core), core.device_id}; }

Task<std::optional<http::Response>> post_stream_request(const StreamAccess& access, std::string_view path,
                                                        json::Json body, const ActiveFlag& flag,
                                                        const shell::AppHandlePtr& handle,
                                                        std::string_view error_event) {
  auto fetch = access_token(access.tokens);
  auto token = co_await std::move(fetch);
  if (!token) {
    // Only a sign-in that is gone is "not signed in"; a refresh the service could not take
    // now, or that did not reach it, says so in its own words.
    const std::string error = sign_in_lost(token.error()) ? std::string("#not-signed-in") : token.error();
    flag->emit(handle, error_event, payload_json(error));
    co_return std::nullopt;
  }
  if (!flag->is_set()) co_return std::nullopt;
  auto request = service_request("POST", access.tokens.base_url, path,
                                 {bearer(*token), {"X-Device-Id", access.device_id}}, std::move(body));
  request.stream = true;
  auto send = send_to_service(*access.tokens.client, std::move(request));
  auto raced = unless_cleared(flag, std::move(send));
  auto sent = co_await std::move(raced);
  if (!sent) co_return std::nullopt;
  if (!*sent) {
    flag->emit(handle, error_event, payload_json(sent->error()));
    co_return std::nullopt;
  }
  co_return std::move(**sent);
}

bool answer_streaming(AppCore& core) {
  if (core.answer_busy->load()) return true;
  auto slot = core.answer_slot->lock();
  return *slot && (**slot)->streaming();
}

void request_answer(AppCore& core) {
  std::optional<Question> question;
  {
    auto state = core.live_transcript->lock();
    question = take_question(*state);
  }
  if (!question) {
    log_line("[answer] request ignored \u2014 nothing new heard");
    // A solve in flight is answering too: the error would end its answer on the page.
    if (!answer_streaming(core)) emit(core, "answer-error", "#nothing-heard");
    return;
  }
  AnswerRequest request{std::move(question->transcript), std::move(question->context), core.answer_language.get()};
  TranscriptPayload payload;
  {
    auto state = core.live_transcript->lock();
    payload = transcript_payload(state->final_text, state->partial_text, state->fresh_from);
  }
  emit(core, "transcript", to_json(payload));

  bool parked = false;
  {
    auto pending = core.pending_answer->lock();
    if (core.answer_busy->load()) {
      *pending = std::move(request);  // replaces an older one, whose text the mark has passed
      parked = true;
    } else {
      core.answer_busy->store(true);
    }
  }
  if (parked) {
    emit(core, "answer-queued", nullptr);
    return;
  }
  AnswerWork work{stream_access(core), core.app_handle.get(), core.answer_slot, core.pending_answer,
                  core.answer_busy};
  runtime().spawn(answer_task(std::move(request), std::move(work)));
}

void drop_pending_answer(AppCore& core) { core.pending_answer->set(std::nullopt); }

void cancel_answer(AppCore& core) {
  // The running task answers whatever is parked, so a question parked before the cancel
  // goes first; one asked after it is the user's next question and is answered.
  drop_pending_answer(core);
  std::optional<ActiveFlag> flag;
  {
    auto slot = core.answer_slot->lock();
    flag = std::exchange(*slot, std::nullopt);
  }
  if (flag) (*flag)->clear();
  emit(core, "answer-done", "");
}

void explain_selection(AppCore& core, std::string fragment, std::string context) {
  std::string cut(text::first_chars(text::trim(fragment), 600));
  if (cut.empty()) return;
  std::string cut_context(text::first_chars(context, 16000));
  std::optional<std::string> answer_context;
  if (!text::trim(cut_context).empty()) answer_context = std::move(cut_context);

  auto access = stream_access(core);
  auto handle = core.app_handle.get();
  auto language = core.answer_language.get();
  auto flag = new_active_flag();
  std::optional<ActiveFlag> previous;
  {
    auto slot = core.explain_slot->lock();
    previous = std::exchange(*slot, flag);
  }
  if (previous) (*previous)->clear();
  ExplainRequest request{std::move(cut), std::move(answer_context), std::move(language)};
  runtime().spawn(explain_task(std::move(request), std::move(handle), std::move(flag), std::move(access)));
}

std::string debug_form(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  const std::string& s = *value;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    switch (b) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (b < 0x20 || b == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", b);
    } else if (b == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
      // U+0080 to U+009F, the second set of controls.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(b);
    }
  }
  out += "\")";
  return out;
}

void set_interview_language(AppCore& core, std::string language) {
  std::optional<std::string> value;
  if (!text::trim(language).empty()) value = std::move(language);
  log("[answer] answer language set to {}", debug_form(value));
  core.answer_language.set(std::move(value));
}

}  // namespace kw::core
