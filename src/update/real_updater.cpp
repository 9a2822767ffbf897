/*
 * Looks for a newer release, downloads its package and puts it in the program's place. The steps
 * are separate calls: check yields an offer only for a newer version, download returns the offered
 * bytes once their size and signature have passed, and install writes them to disk. install does
 * not verify the signature again, so it must get the bytes that download returned. Manifest and
 * package go through the same bounded reader, the package with a watch beside it.
 * real_updater_from builds one updater on first use and hands it out again afterwards.
 */
#include "update/real_updater.hpp"

#include <boost/asio/redirect_error.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "config/identity.hpp"
#include "core/app_core.hpp"
#include "core/http/status_text.hpp"
#include "shell/app.hpp"
#include "shell/process.hpp"
#include "update/install.hpp"
#include "update/manifest.hpp"

namespace kw::update {

namespace {

using namespace std::chrono;
using core::http::Response;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::string seconds_text(steady_clock::duration d) { return fmt::format("{:g} s", duration<double>(d).count()); }

// Header names are compared without regard to case. The value must be a number to its last
// character: "12x" or one that overflows is passed over and the search goes on. No result means
// the length is unknown, not zero.
std::optional<std::uint64_t> content_length(const Response& response) {
  for (const auto& h : response.headers()) {
    if (h.name.size() != 14 || !std::ranges::equal(h.name, std::string_view("content-length"), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        }))
      continue;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), n);
    if (ec == std::errc{} && end == h.value.data() + h.value.size()) return n;
  }
  return std::nullopt;
}

// At least `min_bytes` in every `window` of the body.
struct RateFloor {
  steady_clock::duration window;
  std::uint64_t min_bytes;
};

// The manifest leaves stall and floor empty, since one deadline covers its whole fetch; the
// package sets both.
struct BodyLimits {
  std::uint64_t max;               // more is refused
  std::string too_large;           // the refusal
  std::optional<steady_clock::duration> stall;  // at most this long without data
  std::optional<RateFloor> floor;  // checked only with `stall`
};

// What the reader has received so far, for the watch beside it.
struct Progress {
  // Starts at the time of creation, so that the wait for the first chunk is bounded by the same
  // stall limit.
  std::atomic<steady_clock::rep> last_data{steady_clock::now().time_since_epoch().count()};
  std::atomic<std::uint64_t> received{0};
};

// The body, whole, refused as soon as it passes the limit. The buffer is reserved once for
// the largest body allowed, announced or not: growing it by doubling would hold the old
// and the new copy at once, up to twice the limit. Reserved pages take memory only once
// written, so what the download holds follows the bytes received.
Task<Result<std::string>> read_all_bounded(Response& response, const BodyLimits& limits, Progress* progress) {
  std::string body;
  // read_bounded has already turned away an announced length above the limit, so this never
  // reserves more than limits.max.
  body.reserve(content_length(response).value_or(limits.max));
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (progress) progress->last_data = steady_clock::now().time_since_epoch().count();
    if (!chunk) co_return fail(chunk.error());
    if (!*chunk) co_return body;
    // Tested before the chunk is added: with a limit of 10 and 8 bytes held, a chunk of 2 fits and
    // one of 3 is refused.
    if (body.size() + (*chunk)->size() > limits.max) co_return fail(limits.too_large);
    body += **chunk;
    if (progress) progress->received = body.size();
  }
}

// Ends with the reason to give up: `stall` has passed without data, or a window of the
// floor got too few bytes. One timer for the whole body; cancelled when the body comes first.
Task<std::string> watch_progress(std::shared_ptr<Progress> progress, steady_clock::duration stall,
                                 std::optional<RateFloor> floor) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto window_start = steady_clock::now();
  std::uint64_t window_base = 0;
  for (;;) {
    const auto now = steady_clock::now();
    // New data does not touch the timer; the loop works out the bound afresh on waking. With a
    // stall of 30 s and data last seen at 20 s, the timer set for 30 s wakes, finds the bound
    // moved to 50 s and sleeps again.
    const auto stall_due = steady_clock::time_point(steady_clock::duration(progress->last_data.load())) + stall;
    if (now >= stall_due) co_return fmt::format("the download stalled: no data for {}", seconds_text(stall));
    auto due = stall_due;
    if (floor) {
      if (now >= window_start + floor->window) {
        // received counts the whole body, so the base is taken off: 700 bytes at the last check
        // and 1000 now make 300 for this window.
        const std::uint64_t got = progress->received.load() - window_base;
        if (got < floor->min_bytes)
          co_return fmt::format("the download is too slow: {} bytes in {}, at least {} needed", got,
                                seconds_text(floor->window), floor->min_bytes);
        // Starting from now, not from the planned end, gives the next window its full length after
        // a late wake-up.
        window_start = now;
        // Adding got instead of reading received again leaves bytes that arrived in between to the
        // next window.
        window_base += got;
      }
      due = std::min(due, window_start + floor->window);
    }
    timer.expires_at(due);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::string("the download was cancelled");  // unread when the body came first
  }
}

// A body announced larger than the limit is not read.
Task<Result<std::string>> read_bounded(Response& response, const BodyLimits& limits) {
  if (const auto announced = content_length(response); announced && *announced > limits.max)
    co_return fail(limits.too_large);
  if (!limits.stall) co_return co_await read_all_bounded(response, limits, nullptr);
  using namespace asio::experimental::awaitable_operators;
  auto progress = std::make_shared<Progress>();
  // Whichever side ends first cancels the other. An error the reader returns is an ordinary
  // result, so it ends the race as well; index 1 means that the watch gave up.
  auto outcome =
      co_await (read_all_bounded(response, limits, progress.get()) || watch_progress(progress, *limits.stall, limits.floor));
  if (outcome.index() == 1) co_return fail(std::move(std::get<1>(outcome)));
  co_return std::move(std::get<0>(outcome));
}

core::http::Request get(std::string url, std::string accept) {
  core::http::Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers.push_back({"Accept", std::move(accept)});
  return request;
}

class RealUpdater final : public Updater {
 public:
  RealUpdater(std::shared_ptr<core::http::Client> client, RealUpdaterOptions options)
      : client_(std::move(client)), options_(std::move(options)) {}

  Task<Result<std::optional<UpdateInfo>>> check() override {
    // Two layers: an empty body means the deadline passed, an error inside it that the fetch
    // failed.
    auto body = co_await with_deadline(fetch_manifest(), steady_clock::now() + options_.manifest_deadline);
    if (!body) co_return fail(fmt::format("no update manifest within {}", seconds_text(options_.manifest_deadline)));
    if (!*body) co_return fail(body->error());
    auto offered = read_manifest(**body, options_.platform);
    if (!offered) co_return fail(offered.error());
    const auto version = SemVer::parse(offered->version);
    if (!version) co_return fail(fmt::format("the update manifest's version {} is no semantic version", offered->version));
    // The same or an older version is no offer rather than an error: 1.4.0 running and 1.4.0
    // offered gives an empty result.
    if (!(*version > options_.current)) co_return std::optional<UpdateInfo>();
    if (auto unusable = unusable_package_url(options_.endpoint, offered->url)) co_return fail(*unusable);
    co_return std::optional<UpdateInfo>(std::move(*offered));
  }

  Task<Result<std::string>> download(const UpdateInfo& update) override {
    const std::uint64_t limit = std::min(update.size, options_.max_package);
    if (update.size > options_.max_package)
      co_return fail(fmt::format("the package is {} bytes, over the limit of {} bytes", update.size, options_.max_package));
    // The package may take longer than any one bound: its body is watched here instead.
    auto request = get(update.url, "application/octet-stream");
    request.stream = true;
    // The watch starts only with the body, so the wait for the response has the stall limit as its
    // deadline.
    auto sent = co_await with_deadline(client_->send(std::move(request)), steady_clock::now() + options_.stall_limit);
    if (!sent) co_return fail(fmt::format("the download stalled: no data for {}", seconds_text(options_.stall_limit)));
    if (!*sent) co_return fail(sent->error());
    auto& response = **sent;
    if (!core::http::is_success(response.status()))
      co_return fail("Download request failed with status: " + core::http::status_text(response.status()));
    const BodyLimits limits{limit, fmt::format("the package is larger than the {} bytes the manifest gives", update.size),
                            options_.stall_limit, RateFloor{options_.rate_window, options_.min_window_bytes}};
    auto bytes = co_await read_bounded(response, limits);
    if (!bytes) co_return fail(bytes.error());
    // Too many bytes were refused while reading; this catches a body that ended early, such as 900
    // bytes of 1000.
    if (bytes->size() != update.size)
      co_return fail(fmt::format("the package has {} bytes, the manifest gives {}", bytes->size(), update.size));
    if (auto verified = verify_package(*bytes, update.signature, options_.key, update.version, options_.platform);
        !verified)
      co_return fail(verified.error());
    co_return std::move(*bytes);
  }

  Task<Result<>> install(const UpdateInfo&, const std::string& bytes) override {
    // Only trivially destructible captures: g++ 12 may destroy a co_await temporary twice.
    const std::filesystem::path* target = &options_.executable;
    // The job refers to bytes and to this updater's options, so both must stay alive until it is
    // done.
    auto job = [&bytes, target]() -> Result<> {
      // Leftovers go before a new temporary file exists, since the cleanup would take that one
      // too.
      remove_stale_temporaries(*target);
      if (auto elf = check_executable(bytes); !elf) return elf;
      return replace_executable(*target, bytes);
    };
    auto installed = co_await runtime().run_blocking(job);
    co_return installed;
  }

 private:
  Task<Result<std::string>> fetch_manifest() {
    auto response = co_await client_->send(get(options_.endpoint, "application/json"));
    if (!response) co_return fail(response.error());
    if (!core::http::is_success(response->status()))
      co_return fail("Update manifest request failed with status: " + core::http::status_text(response->status()));
    const BodyLimits limits{max_manifest_bytes,
                            fmt::format("the update manifest is larger than {} bytes", max_manifest_bytes), std::nullopt,
                            std::nullopt};
    co_return co_await read_bounded(*response, limits);
  }

  std::shared_ptr<core::http::Client> client_;
  RealUpdaterOptions options_;
};

}  // namespace

std::shared_ptr<Updater> make_real_updater(std::shared_ptr<core::http::Client> client, RealUpdaterOptions options) {
  remove_stale_temporaries(options.executable);
  return std::make_shared<RealUpdater>(std::move(client), std::move(options));
}

GetUpdater real_updater_from(config::UpdaterSettings settings) {
  struct Cache {
    std::mutex mutex;
    std::shared_ptr<Updater> updater;
  };
  // Shared, so that copies of the returned function use one mutex and one updater.
  auto cache = std::make_shared<Cache>();
  return [settings = std::move(settings), cache](shell::App& app) -> Result<std::shared_ptr<Updater>> {
    // Held while the updater is built, so that two callers at once cannot build two. Failures are
    // not kept: the next call tries again.
    std::lock_guard lock(cache->mutex);
    if (cache->updater) return cache->updater;
    if (settings.endpoints.empty()) return fail("no update endpoint is configured");
    auto key = read_public_key(settings.pubkey);
    if (!key) return fail(key.error());
    const auto& executable = shell::executable_path();
    if (executable.empty()) return fail("the program's own file is unknown");
    cache->updater = make_real_updater(app.state().get<core::AppCore>()->api_client,
                                       {.endpoint = settings.endpoints.front(),
                                        .key = *key,
                                        .current = config::version(),
                                        .platform = std::string(platform_key()),
                                        .executable = executable});
    return cache->updater;
  };
}

}  // namespace kw::update
