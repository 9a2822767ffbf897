// What a download holds on the heap at its peak. Every operator new of this test program
// is counted, so the server here sends from one buffer made before the count starts.
#include "update/real_updater.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "config/identity.hpp"
#include "elf_bytes.hpp"
#include "minisign_keys.hpp"
#include "support/loopback.hpp"
#include "update/manifest.hpp"

namespace {

// Live bytes go up and down with each block, while the peak only climbs until the test sets it
// back. Both are atomic because the server's thread and the downloading side allocate at the same
// time.
std::atomic<std::int64_t> heap_live{0}, heap_peak{0};

// `fetch_add` gives the total from before the change, so adding `delta` yields the total this very
// call produced, whatever other threads do meanwhile.
void note_heap(std::int64_t delta) {
  const auto now = heap_live.fetch_add(delta) + delta;
  auto peak = heap_peak.load();
  // A failed exchange reloads `peak`. With `now` 900 and `peak` 800, another thread storing 950
  // makes the exchange fail, `peak` becomes 950 and the loop ends without lowering it.
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
}

void* counted_new(std::size_t n) {
  // `malloc(0)` may return null, which would look like a failure here, and `operator new` must
  // return a real pointer even for zero bytes.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  // The block's usable size is counted, not `n`, because the deletes without a size can learn only
  // that. Both sides then add and subtract the same number.
  note_heap(static_cast<std::int64_t>(malloc_usable_size(p)));
  return p;
}

void counted_delete(void* p) noexcept {
  if (!p) return;
  // The size has to be read before `free`, while the block still exists.
  note_heap(-static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_new(n); }
void* operator new[](std::size_t n) { return counted_new(n); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

using namespace kw;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Large against the 1 MiB allowance of the test: a second whole copy would bring the peak to 16
// MiB, far past the 9 MiB allowed.
constexpr std::size_t package_size = 8 * 1024 * 1024;
constexpr std::size_t piece_size = 64 * 1024;

// Answers every request with `body`, announced by Content-Length or sent in chunks
// without it, writing straight from `body`.
class PackageServer {
 public:
  // Only a view of `body` is kept, so the caller's string must outlive the server.
  PackageServer(std::string_view body, bool chunked) : body_(body), chunked_(chunked) {
    test::start_on_loopback(io_, acceptor_, accept_loop(), thread_);
  }
  ~PackageServer() { test::stop_loopback(io_, thread_); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/pkg", acceptor_.local_endpoint().port()); }

 private:
  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      // Each connection gets a coroutine of its own, so accepting goes on while a body is being
      // sent.
      net::co_spawn(io_, serve(std::move(socket)), net::detached);
    }
  }

  net::awaitable<void> serve(tcp::socket socket) {
    constexpr auto tuple = net::as_tuple(net::use_awaitable);
    net::streambuf request;
    auto [read_error, n] = co_await net::async_read_until(socket, request, "\r\n\r\n", tuple);
    if (read_error) co_return;
    const std::string head = chunked_ ? "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"
                                      : fmt::format("HTTP/1.1 200 OK\r\ncontent-length: {}\r\n\r\n", body_.size());
    auto [head_error, h] = co_await net::async_write(socket, net::buffer(head), tuple);
    if (head_error) co_return;
    if (!chunked_) {
      co_await net::async_write(socket, net::buffer(body_.data(), body_.size()), tuple);
      co_return;
    }
    // 65536 in hexadecimal, so the line reads "10000" and serves for every chunk.
    const std::string size_line = fmt::format("{:x}\r\n", piece_size);
    for (std::size_t at = 0; at < body_.size(); at += piece_size) {
      // Three buffers go out in one gathered write, so the piece is never copied to the heap.
      // Taking a full `piece_size` each time needs a body that divides evenly; 8 MiB gives 128
      // pieces.
      const std::array<net::const_buffer, 3> piece{net::buffer(size_line), net::buffer(body_.data() + at, piece_size),
                                                   net::buffer("\r\n", 2)};
      auto [ec, m] = co_await net::async_write(socket, piece, tuple);
      if (ec) co_return;
    }
    // The zero-length chunk ends the body; without it the client could not tell a complete reply
    // from a broken one.
    co_await net::async_write(socket, net::buffer("0\r\n\r\n", 5), tuple);
  }

  std::string_view body_;
  bool chunked_;
  net::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

}  // namespace

TEST(UpdateDownload, HoldsNoMoreThanThePackageWithOrWithoutContentLength) {
  static_assert(package_size % piece_size == 0);
  test::MinisignKey key;
  ASSERT_TRUE(key.ok());
  test::TempDir dir;
  const std::string package = test::elf_bytes(package_size);
  const auto platform = std::string(update::platform_key());
  const std::string signature = key.sign(package, "version:1.6.0 platform:" + platform);
  for (const bool chunked : {false, true}) {
    PackageServer server(package, chunked);
    auto updater = update::make_real_updater(core::http::Client::create({"kestrowl"}),
                                             {.endpoint = server.url(),
                                              .key = *update::parse_public_key(key.public_key_text()),
                                              .current = config::version(),
                                              .platform = platform,
                                              .executable = dir.path() / "kestrowl",
                                              .max_package = package_size});
    const update::UpdateInfo info{"1.6.0", server.url(), package_size, signature};
    // Measured once the package, the server and the updater exist, so `held` is only what the
    // download adds. Resetting the peak drops what signing or the previous pass reached.
    const auto before = heap_live.load();
    heap_peak = before;
    const auto got = runtime().block_on(updater->download(info));
    // Read while `got` still holds the package, and before the assertions can allocate.
    const auto held = heap_peak.load() - before;
    ASSERT_TRUE(got) << got.error();
    // A plain comparison, since `EXPECT_EQ` would print both 8 MiB strings on a failure.
    EXPECT_TRUE(*got == package);
    // The package once, and room for the pieces in flight.
    EXPECT_LE(held, static_cast<std::int64_t>(package_size + 1024 * 1024)) << (chunked ? "chunked" : "with Content-Length");
  }
}
