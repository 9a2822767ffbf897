#pragma once
// Screen solving: a fresh capture of the chosen display with the queued screens, fitted to
// a size budget, posted with the recent transcript; the reply streams like an answer.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/active_flag.hpp"
#include "core/app_core.hpp"
#include "core/shot_queue.hpp"
#include "shell/app_handle.hpp"

namespace kw::core {

inline constexpr std::uint64_t batch_budget = 6 * 1024 * 1024;
inline constexpr std::uint32_t refit_sizes[] = {1400, 1200, 1000, 800};
inline constexpr std::string_view solve_prompt = "Solve the task shown in this screenshot.";

using Batch = std::vector<Bytes>;

void solve_screenshot(AppCore& core, std::uint32_t display_index, std::optional<std::string> mode);

// The blocking job of a solve: the capture fitted within 1600 pixels. The full-resolution
// capture goes to the page as "answer-screenshot" while the flag is set.
std::expected<Bytes, std::string> capture_for_solve(std::uint32_t display_index, const ActiveFlag& flag,
                                                    const shell::AppHandlePtr& handle);

// Refits a batch of two or more images whose sizes add up to more than `budget`, at each
// refit size in turn until it fits; the smallest refit when none does.
using Downscale = std::function<Bytes(Bytes png, std::uint32_t limit)>;
Batch fit_batch_to_budget(Batch batch, std::uint64_t budget);
Batch fit_batch_to_budget(Batch batch, std::uint64_t budget, const Downscale& downscale);

std::vector<std::string> encode_shots_base64(const Batch& batch);

}  // namespace kw::core
