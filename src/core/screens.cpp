/*
 * Captures a display, turns it into a full-size PNG and a thumbnail, and keeps the results in a
 * bounded queue that the page follows through events. add_screenshot expires old shots, checks for
 * room, notes the clear count and spawns queue_shot_task. That task runs capture_for_queue on the
 * blocking pool, then checks the count, the last shot and the room again under the queue lock
 * before it pushes. The functions that remove shots change the queue under the same lock and emit
 * once it is released. The downscale functions do not touch the queue.
 */
#include "core/screens.hpp"

#include <algorithm>
#include <exception>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "core/displays.hpp"
#include "core/events.hpp"

namespace kw::core {

namespace {

using Clock = std::chrono::steady_clock;

// Smaller images are enlarged too: 100 × 50 with a limit of 240 becomes 240 × 120. A failed encode
// gives empty bytes, so a missing thumbnail does not fail the shot.
Bytes thumbnail(const images::Image& image, std::uint32_t limit, unsigned threads = images::default_image_threads()) {
  return encode_png(images::fit_within(image, limit, images::Filter::triangle, threads), threads).value_or(Bytes{});
}

// Writes whole + fraction/unit without trailing zeros. `unit` must be a power of ten and
// `fraction` below it, or a digit would pass '9'. With 12, 750'000 and 1'000'000 the loop writes
// 7, then 5, and stops at fraction 0: "12.75". Inner zeros stay: 5'000 gives ".005".
std::string decimal(std::uint64_t whole, std::uint64_t fraction, std::uint64_t unit) {
  std::string out = std::to_string(whole);
  if (fraction == 0) return out;
  out += '.';
  for (std::uint64_t digit = unit / 10; fraction > 0 && digit > 0; digit /= 10) {
    out += static_cast<char>('0' + fraction / digit);
    fraction %= digit;
  }
  return out;
}

void log_queue_full() { log("[screenshot] queue is full ({} incl. the solve's own shot)", max_queued_shots + 1); }

}  // namespace

json::Json to_json(const ShotAdded& shot) { return {{"id", shot.id}, {"index", shot.index}, {"thumb", shot.thumb}}; }

std::string thumb_data_url(const Bytes& png) { return "data:image/png;base64," + base64::encode(png); }

std::string duration_text(Clock::duration d) {
  // A negative duration is raised to 0 before the cast, which would otherwise turn it into a huge
  // unsigned number.
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(), 0));
  if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000) + "s";
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 1'000'000) + "ms";
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 1'000) + "\u00b5s";
  return std::to_string(ns) + "ns";
}

std::optional<Bytes> encode_png(const images::Image& image, unsigned threads) {
  auto png = images::encode_adaptive_png(image, threads);
  if (!png) {
    log("[screenshot] encode failed ({})", png.error());
    return std::nullopt;
  }
  return std::move(*png);
}

ShotImages make_shot_images(Bytes png, std::uint32_t full, std::uint32_t thumb) {
  auto decoded = images::decode_png(png);
  if (!decoded) {
    log("[screenshot] decode failed ({}); queueing the original", decoded.error());
    // An unreadable PNG is still queued as it came, with no thumbnail.
    return {std::move(png), {}};
  }
  // A PNG that fits keeps its own bytes and is not encoded again.
  if (decoded->longer_side() <= full) return {std::move(png), thumbnail(*decoded, thumb)};
  const images::Image resized = images::fit_within(*decoded, full, images::Filter::lanczos3);
  auto scaled = encode_png(resized);
  // The thumbnail is made from the resized image, which has fewer pixels to read. If encoding
  // failed, the full image is the original and may exceed the limit.
  return {scaled ? std::move(*scaled) : std::move(png), thumbnail(resized, thumb)};
}

std::expected<ShotImages, std::string> shot_images_of_capture(const images::Image& captured, std::uint32_t full,
                                                              std::uint32_t thumb, unsigned threads) {
  if (captured.longer_side() <= full) {
    auto png = images::encode_capture_png(captured, threads);
    if (!png) return std::unexpected(std::move(png.error()));
    return ShotImages{std::move(*png), thumbnail(captured, thumb, threads)};
  }
  // With a limit of 1600, a 2560 × 1440 capture is scaled by 0.625 to 1600 × 900.
  const images::Image resized = images::fit_within(captured, full, images::Filter::lanczos3, threads);
  auto scaled = encode_png(resized, threads);
  if (!scaled) {
    // Falls back to the unscaled capture; the call fails only when that cannot be encoded either.
    auto png = images::encode_capture_png(captured, threads);
    if (!png) return std::unexpected(std::move(png.error()));
    scaled = std::move(*png);
  }
  return ShotImages{std::move(*scaled), thumbnail(resized, thumb, threads)};
}

Bytes downscale_png(Bytes png, std::uint32_t limit) {
  auto decoded = images::decode_png(png);
  if (!decoded) {
    log("[screenshot] downscale decode failed ({}); sending original", decoded.error());
    return png;
  }
  // The decoded pixels are a separate buffer, so `png` can be moved while they are read.
  return downscale_capture(*decoded, std::move(png), limit);
}

Bytes downscale_capture(const images::Image& captured, Bytes capture_png, std::uint32_t limit) {
  if (captured.longer_side() <= limit) return capture_png;
  auto scaled = images::encode_adaptive_png(images::fit_within(captured, limit, images::Filter::lanczos3));
  if (!scaled) {
    log("[screenshot] downscale encode failed ({}); sending original", scaled.error());
    return capture_png;
  }
  return std::move(*scaled);
}

std::expected<ShotImages, std::string> capture_for_queue(std::uint32_t display_index) {
  const auto start = Clock::now();
  auto source = display_source();
  const auto index = chosen_display(list_displays(*source), display_index);
  auto pixels = capture_pixels(*source, index);
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  const auto captured = Clock::now() - start;
  auto shots = shot_images_of_capture(*pixels, shot_full_limit, shot_thumb_limit);
  if (!shots) return std::unexpected(std::move(shots.error()));
  const auto total = Clock::now() - start;
  // "capture" also covers opening the source and listing the displays; "resize" is all the rest,
  // PNG encoding included.
  log("[screenshot] queued in {} (capture {}, resize {})", duration_text(total), duration_text(captured),
      duration_text(total - captured));
  return shots;
}

void clear_shot_queue(const ShotQueueCell& queue, const shell::AppHandlePtr& handle) {
  {
    auto q = queue->lock();
    // Counted even when the queue is empty: a capture may be under way, and the changed count is
    // what makes its task discard it.
    ++q->clears;
    if (q->shots.empty()) return;
    q->shots.clear();
  }
  emit(handle, "shots-cleared", nullptr);
}

void expire_old_shots(const ShotQueueCell& queue, const shell::AppHandlePtr& handle) {
  std::vector<std::uint64_t> removed;
  {
    auto q = queue->lock();
    const auto now = q->clock();
    std::erase_if(q->shots, [&](const QueuedShot& shot) {
      // A shot stamped later than `now` counts as age zero. The limit itself still passes: exactly
      // 600 seconds stays, anything longer goes.
      const auto age = std::max(now - shot.queued_at, Clock::duration::zero());
      if (age <= shot_max_age) return false;
      removed.push_back(shot.id);
      return true;
    });
  }
  // Without a handle the shots are gone all the same; only the reports are skipped.
  if (!handle) return;
  for (const auto id : removed) {
    log("[screenshot] queued shot {} aged out", id);
    emit(handle, "shot-dropped", id);
  }
}

void remove_sent_shots(const ShotQueueCell& queue, const std::vector<std::uint64_t>& ids,
                       const shell::AppHandlePtr& handle) {
  std::vector<std::uint64_t> removed;
  bool emptied = false;
  {
    auto q = queue->lock();
    std::erase_if(q->shots, [&](const QueuedShot& shot) {
      if (std::find(ids.begin(), ids.end(), shot.id) == ids.end()) return false;
      removed.push_back(shot.id);
      return true;
    });
    // Ids no longer queued are ignored, and an already empty queue reports nothing. The clear
    // count stays as it was, so a capture under way is still queued.
    emptied = !removed.empty() && q->shots.empty();
  }
  if (emptied) return emit(handle, "shots-cleared", nullptr);
  for (const auto id : removed) emit(handle, "shot-dropped", id);
}

// Parameters are taken by value because the coroutine runs on after add_screenshot has returned.
Task<> queue_shot_task(shell::AppHandlePtr handle, ShotQueueCell queue,
                       std::shared_ptr<std::atomic<std::uint64_t>> next_id, std::uint32_t display_index,
                       std::uint64_t clears) {
  // Three outcomes: empty when the job threw, an error when the capture failed, otherwise the
  // images.
  std::optional<std::expected<ShotImages, std::string>> result;
  try {
    auto job = runtime().run_blocking([display_index] { return capture_for_queue(display_index); });
    auto value = co_await std::move(job);
    result.emplace(std::move(value));
  } catch (const std::exception&) {
    // The job did not complete: reported below like a failed capture, without a line.
  }
  if (!result) {
    emit(handle, "answer-error", "#screenshot-failed");
    co_return;
  }
  if (!*result) {
    log("[screenshot] queue capture failed: {}", result->error());
    emit(handle, "answer-error", "#screenshot-failed");
    co_return;
  }
  ShotImages& shot = **result;
  ShotAdded added;
  {
    // The checks and the push share one lock, so two captures finishing together cannot both take
    // the last place.
    auto q = queue->lock();
    if (q->clears != clears) {
      // Cleared meanwhile (by the user, a session end or a sign-out): the capture belongs
      // to what was cleared.
      log_line("[screenshot] queue cleared during the capture \u2014 not queued");
      co_return;
    }
    // Compares PNG bytes with the newest shot only; this works because equal pixels encode to
    // equal bytes whatever the thread count.
    if (!q->shots.empty() && q->shots.back().png == shot.full) {
      log_line("[screenshot] identical to the last queued shot \u2014 not queued twice");
      emit(handle, "shot-unchanged", nullptr);
      co_return;
    }
    // Other adds may have completed while this one captured.
    if (q->shots.size() >= max_queued_shots) {
      log_queue_full();
      co_return;
    }
    // Taken after the checks, so a refused capture uses up no id.
    added.id = next_id->fetch_add(1);
    q->shots.push_back({std::move(shot.full), q->clock(), added.id});
    added.index = q->shots.size();
  }
  if (!handle) co_return;
  // Encoded after the lock is released; only `full` was moved into the queue, so `thumb` is still
  // intact.
  added.thumb = thumb_data_url(shot.thumb);
  emit(handle, "shot-added", to_json(added));
}

void add_screenshot(AppCore& core, std::uint32_t display_index) {
  const auto handle = core.app_handle.get();
  // Expiring first lets aged shots make room for this one.
  expire_old_shots(core.shot_queue, handle);
  std::optional<std::uint64_t> clears;
  {
    auto q = core.shot_queue->lock();
    // Only an early check: several adds can pass it while their captures run, so the task checks
    // again. The count is read under the same lock to mark which clears came later.
    if (q->shots.size() < max_queued_shots) clears = q->clears;
  }
  if (!clears) return log_queue_full();
  runtime().spawn(queue_shot_task(handle, core.shot_queue, core.next_shot_id, display_index, *clears));
}

void drop_screenshot(AppCore& core, std::uint64_t id) {
  bool removed = false;
  {
    auto q = core.shot_queue->lock();
    // An id that is not queued removes nothing and sends no event.
    removed = std::erase_if(q->shots, [id](const QueuedShot& shot) { return shot.id == id; }) > 0;
  }
  if (removed) emit(core, "shot-dropped", id);
}

void clear_screenshots(AppCore& core) {
  // Held through the whole clear, so the lock order is app_handle, then the queue; taking them the
  // other way round elsewhere could deadlock.
  auto handle = core.app_handle.lock();
  clear_shot_queue(core.shot_queue, *handle);
}

}  // namespace kw::core
