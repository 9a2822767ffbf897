/*
 * Answers a question about the screen: it captures a display, adds the queued screens and recent
 * transcript, posts them and reads the answer as an event stream. solve_screenshot collects
 * everything from the shared state, opens the answer stream and spawns solve_task, which works
 * from its own SolveWork from then on. Capturing and scaling run on the blocking pool, the rest in
 * the coroutine. The ActiveFlag ties the steps together: they emit through it, and solve_task
 * finishes it at the end.
 */
#include "core/solve.hpp"

#include <exception>
#include <utility>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/answers.hpp"
#include "core/displays.hpp"
#include "core/event_stream.hpp"
#include "core/events.hpp"
#include "core/http/status_text.hpp"
#include "core/screens.hpp"

namespace kw::core {

namespace {

// Lives in solve_task's frame; solve_steps and its pool jobs refer to it, so it must stay there
// until they are done.
struct SolveWork {
  shell::AppHandlePtr handle;
  ActiveFlag flag;
  std::uint32_t display_index = 1;
  Batch batch;                     // the queued screens, oldest first
  std::vector<std::uint64_t> ids;  // and their ids
  StreamAccess access;
  ShotQueueCell queue;
  std::optional<std::string> language;
  std::optional<std::string> transcript;
  std::optional<std::string> mode;
};

std::uint64_t total_size(const Batch& batch) {
  std::uint64_t total = 0;
  for (const auto& image : batch) total += image.size();
  return total;
}

// Runs `f` on the blocking pool; none when the job did not complete. `f` holds only
// references to what outlives the wait.
template <class F>
Task<std::optional<std::invoke_result_t<F>>> blocking_job(F f) {
  std::optional<std::invoke_result_t<F>> out;
  try {
    auto job = runtime().run_blocking(f);
    auto value = co_await std::move(job);
    out.emplace(std::move(value));
  } catch (const std::exception&) {
  }
  // Still empty if the job threw a std::exception, so the caller sees only that it did not
  // complete, not why.
  co_return out;
}

Task<> solve_steps(SolveWork& w) {
  const auto failed = [&w] { w.flag->emit(w.handle, "answer-error", payload_json("#screenshot-failed")); };
  auto capture_job = blocking_job([&w] { return capture_for_solve(w.display_index, w.flag, w.handle); });
  auto capture = co_await std::move(capture_job);
  // The outer optional is empty when the job did not complete; the inner value holds an error when
  // the capture itself failed, and only that one has a cause to log.
  if (!capture) co_return failed();
  if (!*capture) {
    log("[screenshot] capture failed: {}", capture->error());
    co_return failed();
  }
  if (!w.flag->is_set()) co_return;

  // An unchanged screen that was also queued last goes once, as the capture.
  Bytes shot = std::move(**capture);
  // Queue [A, B] with capture B becomes [A] and then [A, B]; queue [B] with capture B is left with
  // one image, so `several` is false. `ids` is not shortened, so the dropped duplicate still
  // leaves the queue once the request is accepted.
  if (!w.batch.empty() && w.batch.back() == shot) w.batch.pop_back();
  const bool several = !w.batch.empty();
  w.batch.push_back(std::move(shot));

  auto fit_job = blocking_job([&w] { return fit_batch_to_budget(std::move(w.batch), batch_budget); });
  auto fitted = co_await std::move(fit_job);
  // The job has moved `batch` out, so only `fitted` is used from here. The empty check guards
  // encoded.front() below.
  if (!fitted || fitted->empty()) co_return failed();

  auto encoded = encode_shots_base64(*fitted);
  ChatImageRequest body{std::string(solve_prompt), encoded.front(), "image/png", w.language, w.transcript, w.mode,
                        std::nullopt};
  // With [A, B] the body has A as its single image and [A, B] as the list. The move has to follow
  // the construction above, which copies the front.
  if (several) body.images = std::move(encoded);
  auto send = post_stream_request(w.access, "/llm/chat-image", to_json(body), w.flag, w.handle, "answer-error");
  auto reply = co_await std::move(send);
  if (!reply) co_return;
  // Accepted: what it carried leaves the queue; a failed solve keeps it for another try.
  if (http::is_success(reply->status())) remove_sent_shots(w.queue, w.ids, w.handle);
  // Refused replies are passed on here too, whatever their status.
  auto read = read_event_stream(std::move(*reply), w.flag, w.handle, answer_events);
  co_await std::move(read);
}

Task<> solve_task(SolveWork work) {
  auto steps = solve_steps(work);
  co_await std::move(steps);
  // Reached after the early returns of solve_steps as well.
  work.flag->finish();
}

}  // namespace

std::expected<Bytes, std::string> capture_for_solve(std::uint32_t display_index, const ActiveFlag& flag,
                                                    const shell::AppHandlePtr& handle) {
  auto source = display_source();
  auto pixels = capture_pixels(*source, chosen_display(list_displays(*source), display_index));
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  auto png = images::encode_capture_png(*pixels);
  if (!png) return std::unexpected(std::move(png.error()));
  // The page gets the capture at full size; the smaller image returned below is for the request.
  if (handle && flag->is_set()) flag->emit(handle, "answer-screenshot", payload_json(base64::encode(*png)));
  return downscale_capture(*pixels, std::move(*png), shot_full_limit);
}

Batch fit_batch_to_budget(Batch batch, std::uint64_t budget) { return fit_batch_to_budget(std::move(batch), budget, downscale_png); }

Batch fit_batch_to_budget(Batch batch, std::uint64_t budget, const Downscale& downscale) {
  // Sizes are those of the PNG bytes, before base64 makes them a third larger. A single image is
  // returned untouched, even over the budget.
  if (batch.size() < 2 || total_size(batch) <= budget) return batch;
  Batch candidate;
  for (const std::uint32_t size : refit_sizes) {
    candidate.clear();
    // Each size starts from the original images, so scaling losses do not add up. With a budget of
    // 10, images of 6 and 6 that shrink to 4 and 4 give 8, and that size is taken.
    for (const auto& image : batch) candidate.push_back(downscale(image, size));
    const auto total = total_size(candidate);
    if (total <= budget) {
      log("[screenshot] batch of {} refit at {}px ({} KB)", candidate.size(), size, total / 1024);
      return candidate;
    }
  }
  log("[screenshot] batch of {} still {} KB at {}px; sent over the budget", candidate.size(),
      total_size(candidate) / 1024, std::end(refit_sizes)[-1]);
  return candidate;
}

std::vector<std::string> encode_shots_base64(const Batch& batch) {
  std::vector<std::string> out;
  out.reserve(batch.size());
  for (const auto& image : batch) out.push_back(base64::encode(image));
  return out;
}

void solve_screenshot(AppCore& core, std::uint32_t display_index, std::optional<std::string> mode) {
  // "auto" is sent as no mode at all.
  if (mode && *mode == "auto") mode.reset();
  auto language = core.answer_language.get();
  std::optional<std::string> transcript;
  {
    auto state = core.live_transcript->lock();
    const std::string joined = state->final_text + state->partial_text;
    // A blank transcript leaves the field unset instead of sending empty text.
    if (auto recent = keep_last_chars(text::trim(joined), question_chars); !recent.empty())
      transcript = std::move(recent);
  }
  auto handle = core.app_handle.get();
  // A question parked behind the answer this solve replaces is not asked after it.
  drop_pending_answer(core);
  ActiveFlag flag;
  {
    auto held = core.app_handle.lock();
    flag = open_answer_stream(*held, core.answer_slot);
  }
  // Done before the queue is copied below, so that expired shots do not get into the batch.
  expire_old_shots(core.shot_queue, handle);
  SolveWork work{handle, flag, display_index, {}, {}, stream_access(core), core.shot_queue,
                 std::move(language), std::move(transcript), std::move(mode)};
  {
    auto q = core.shot_queue->lock();
    for (const auto& shot : q->shots) {
      // Copied, not taken: the queue keeps its shots until the service accepts the request. Both
      // lists are filled under one lock, so they describe the same shots.
      work.batch.push_back(shot.png);
      work.ids.push_back(shot.id);
    }
  }
  runtime().spawn(solve_task(std::move(work)));
}

}  // namespace kw::core
