#pragma once
// The queue of screens: adding a capture (scaled, with a thumbnail, not twice in a row),
// removing one, clearing all, ageing out old ones; and the scaling the solve shares.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "core/app_core.hpp"
#include "core/images.hpp"
#include "core/shot_queue.hpp"
#include "shell/app_handle.hpp"

namespace kw::core {

inline constexpr std::uint32_t shot_full_limit = 1600;
inline constexpr std::uint32_t shot_thumb_limit = 240;
inline constexpr std::size_t max_queued_shots = 4;
inline constexpr std::chrono::seconds shot_max_age{600};

struct ShotImages {
  Bytes full;   // PNG, longer side at most the full-size limit unless scaling failed
  Bytes thumb;  // PNG; empty when the capture could not be decoded or encoded
};

// The payload of "shot-added".
struct ShotAdded {
  std::uint64_t id = 0;
  std::uint64_t index = 0;  // 1-based position after the push
  std::string thumb;        // data URL
};
json::Json to_json(const ShotAdded& shot);
std::string thumb_data_url(const Bytes& png);

// The commands.
void add_screenshot(AppCore& core, std::uint32_t display_index);
void drop_screenshot(AppCore& core, std::uint64_t id);
// Also the queue's part of ending a listening session.
void clear_screenshots(AppCore& core);

// Empties the queue ("shots-cleared" when it held shots). A capture started before this is
// not queued afterwards.
void clear_shot_queue(const ShotQueueCell& queue, const shell::AppHandlePtr& handle);
// Removes shots queued more than ten minutes ago, with "shot-dropped" for each.
void expire_old_shots(const ShotQueueCell& queue, const shell::AppHandlePtr& handle);
// Removes the shots a solve sent, which the service accepted: "shots-cleared" when that
// empties the queue, else "shot-dropped" for each.
void remove_sent_shots(const ShotQueueCell& queue, const std::vector<std::uint64_t>& ids,
                       const shell::AppHandlePtr& handle);

// Captures display `display_index` on the blocking pool and queues it. `clears` is the
// queue's clear count when the add was accepted.
Task<> queue_shot_task(shell::AppHandlePtr handle, ShotQueueCell queue,
                       std::shared_ptr<std::atomic<std::uint64_t>> next_id, std::uint32_t display_index,
                       std::uint64_t clears);

// The blocking job of an add: capture, scale and thumbnail, with the timing line.
std::expected<ShotImages, std::string> capture_for_queue(std::uint32_t display_index);

// A PNG fitted within `full` (Lanczos3) and its thumbnail within `thumb` (triangle).
ShotImages make_shot_images(Bytes png, std::uint32_t full, std::uint32_t thumb);
// The same from captured pixels, without reading back their PNG: the same bytes, with any
// number of threads. The error is the capture PNG's own.
std::expected<ShotImages, std::string> shot_images_of_capture(const images::Image& captured, std::uint32_t full,
                                                              std::uint32_t thumb,
                                                              unsigned threads = images::default_image_threads());

// Fitted within `limit` (Lanczos3); the input when it already fits or cannot be scaled.
Bytes downscale_png(Bytes png, std::uint32_t limit);
// The same from captured pixels and their capture PNG.
Bytes downscale_capture(const images::Image& captured, Bytes capture_png, std::uint32_t limit);

// Adaptive PNG; none, with a diagnostic line, when encoding fails.
std::optional<Bytes> encode_png(const images::Image& image, unsigned threads = images::default_image_threads());

// A duration as "1.5s", "12.75ms", "350µs" or "80ns".
std::string duration_text(std::chrono::steady_clock::duration d);

}  // namespace kw::core
