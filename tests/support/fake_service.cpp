/*
 * Serves scripted HTTP/1.1 replies on a loopback port to clients in tests. The accept loop gives
 * each connection its own `serve` coroutine, which reads a request, hands a WebSocket upgrade to
 * the taker if one is set, and otherwise records the request, looks up its handler and lets
 * `answer` write the reply that the handler builds. The reply's kind decides the bytes sent and
 * whether the connection may carry another request. Test threads change routes and read records
 * under one mutex shared with the coroutines, while a live stream has a lock of its own and is
 * polled by `drive`.
 */
#include "support/fake_service.hpp"
#include "support/descriptors.hpp"
#include "support/loopback.hpp"
#include "support/upgrade.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace kw::test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
// Errors come back as values beside the result, so a client that hangs up shows as `ec` in the
// coroutine instead of an exception thrown through it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // The four-iterator form also compares lengths, so "Content" does not match "Content-Type".
    // The casts matter because `tolower` is undefined for a negative `char`.
    if (std::equal(n.begin(), n.end(), name.begin(), name.end(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); }))
      return v;
  }
  return std::nullopt;
}

Reply Reply::json(std::uint16_t status, std::string body) {
  return text(status, std::move(body), "application/json");
}

Reply Reply::text(std::uint16_t status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

Reply Reply::empty(std::uint16_t status) {
  Reply r;
  r.status = status;
  return r;
}

// No head is added, so `bytes` must hold the status line and headers too if the client is to see
// any.
Reply Reply::raw(std::string bytes) {
  Reply r;
  r.kind = Kind::raw;
  r.body = std::move(bytes);
  return r;
}

// Setting `declared_length` at all makes `answer` close the connection after the body, even if the
// number equals the body's size.
Reply Reply::truncated(std::uint16_t status, std::string body, std::size_t declared_length) {
  Reply r = text(status, std::move(body), "application/json");
  r.declared_length = declared_length;
  return r;
}

// The pieces are given unframed; `answer` puts the hexadecimal length before each, so 26 bytes go
// out after "1a". An empty piece would be framed exactly like the last chunk and end the body
// early.
Reply Reply::chunked(std::uint16_t status, std::vector<std::string> chunks, std::chrono::milliseconds pace,
                     bool finish) {
  Reply r;
  r.kind = Kind::chunked;
  r.status = status;
  r.chunks = std::move(chunks);
  r.pace = pace;
  r.finish = finish;
  return r;
}

// Only queues the piece: `drive` collects it at its next look, about a millisecond later. Pieces
// pushed between two looks keep their order and are each framed as a chunk of their own.
void LiveStream::push(std::string piece) {
  std::lock_guard lock(mutex_);
  pieces_.push_back(std::move(piece));
}

void LiveStream::end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
}

void LiveStream::cut(Cut how, std::string tail) {
  std::lock_guard lock(mutex_);
  cut_ = how;
  tail_ = std::move(tail);
}

// Pieces and tail are handed over once and leave the stream empty, while `ended_` and `cut_` stay
// set and are reported by every later call. Reading all four under one lock means that a piece
// pushed before `end` is never seen after it.
LiveStream::Take LiveStream::take() {
  std::lock_guard lock(mutex_);
  return {std::exchange(pieces_, {}), ended_, cut_, std::exchange(tail_, {})};
}

namespace {

// Polls every millisecond. The condition is tested before the clock, so one that already holds
// succeeds even with a limit of zero.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One piece of a chunked body, framed.
std::string framed_chunk(std::string_view piece) { return fmt::format("{:x}\r\n{}\r\n", piece.size(), piece); }

}  // namespace

bool LiveStream::wait_started(std::chrono::milliseconds limit) const {
  return wait_until([this] { return started_.load(); }, limit);
}

bool LiveStream::wait_closed(std::chrono::milliseconds limit) const {
  return wait_until([this] { return closed_.load(); }, limit);
}

std::string sse(std::string_view json) { return fmt::format("data: {}\n\n", json); }

// `stream` must not be null, as `drive` dereferences it without a test.
Reply Reply::live(std::uint16_t status, std::shared_ptr<LiveStream> stream) {
  Reply r;
  r.kind = Kind::live;
  r.status = status;
  r.stream = std::move(stream);
  r.headers.emplace_back("Content-Type", "text/event-stream");
  return r;
}

Reply Reply::never() {
  Reply r;
  r.kind = Kind::never;
  return r;
}

Reply Reply::close() {
  Reply r;
  r.kind = Kind::close;
  return r;
}

// Like a raw reply, the pieces carry the whole response, head included; `status` and `headers` are
// not used for this kind.
Reply Reply::segments(std::vector<std::string> pieces, std::chrono::milliseconds pace) {
  Reply r;
  r.kind = Kind::segments;
  r.chunks = std::move(pieces);
  r.pace = pace;
  return r;
}

Reply& Reply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// The gate is looked at before the reply's kind, so it holds back any kind of reply, even a plain
// close.
Reply& Reply::after(std::shared_ptr<Gate> g) {
  gate = std::move(g);
  return *this;
}

struct FakeService::Impl {
  explicit Impl(ServiceOptions o) : options(o) {}

  ServiceOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  // Guards the routes, the fallback, the records, the live streams and the taker, which test
  // threads touch while connections are served. `accepted` is atomic and needs no lock.
  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  Handler fallback;
  std::vector<RecordedRequest> recorded;
  std::atomic<std::size_t> accepted{0};
  std::map<std::pair<std::string, std::string>, std::vector<std::shared_ptr<LiveStream>>> live_streams;
  std::shared_ptr<UpgradeTaker> upgrades;

  std::shared_ptr<UpgradeTaker> upgrade_taker() {
    std::lock_guard lock(mutex);
    return upgrades;
  }

  // Returns a copy of the handler so that the caller runs it after the lock is gone. A handler
  // from `on_live` takes the same mutex and would deadlock if it were called in here.
  Handler route(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    // Recorded before a route is chosen and before the reply is written, so a request answered
    // with 404 counts too, and a client holding its reply can rely on the record being there.
    if (options.record) recorded.push_back(request);
    // The target is matched exactly, query string included: a route for "/me" does not take
    // "/me?full=1".
    const auto it = routes.find({request.method, request.target});
    if (it != routes.end()) return it->second;
    if (fallback) return fallback;
    return [](const RecordedRequest&) { return Reply::text(404, "no route"); };
  }

  // `framing` is a complete header line with its own line end; the empty line added after it
  // closes the head.
  std::string head(const Reply& reply, std::string_view framing) const {
    std::string_view reason = fake_reason;
    if (options.standard_reasons) {
      const auto standard = bhttp::obsolete_reason(static_cast<bhttp::status>(reply.status));
      reason = {standard.data(), standard.size()};
    }
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason);
    for (const auto& [n, v] : reply.headers) out += fmt::format("{}: {}\r\n", n, v);
    out += framing;
    out += "\r\n";
    return out;
  }

  asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(io, d);
    co_await timer.async_wait(use_tuple);
  }

  // Waits until the client has taken everything sent so far out of its socket (both ends
  // are in this process), so that what is written next reaches it in a read of its own.
  asio::awaitable<void> until_read_by_client(tcp::socket& socket) {
    boost::system::error_code ec;
    const int client = socket_bound_to(socket.remote_endpoint(ec).port());
    // Two counts are needed because the kernel acknowledges bytes when they arrive, not when the
    // client reads them: the first is what has not been acknowledged, the second what still lies
    // in the client's socket. Without a client descriptor only the first counts. After 10,000
    // rounds, ten seconds or more, it gives up waiting and the next piece goes out anyway.
    for (int waited = 0; waited < 10'000; ++waited) {
      int unacknowledged = 0, unread = 0;
      ::ioctl(socket.native_handle(), SIOCOUTQ, &unacknowledged);
      if (client >= 0) ::ioctl(client, FIONREAD, &unread);
      if (unacknowledged == 0 && unread == 0) co_return;
      co_await pause(std::chrono::milliseconds(1));
    }
  }

  // Sends what the test pushes until it ends the stream or the client goes away. What the
  // client sends meanwhile is kept in `buffer`, where its next request is read from: a
  // stream that ended keeps its connection, as any finished reply does. False when the
  // connection must not serve another request.
  asio::awaitable<bool> drive(tcp::socket& socket, boost::beast::flat_buffer& buffer, const Reply& reply) {
    LiveStream& stream = *reply.stream;
    // What the test pushed before the request came goes out with the head, as from a
    // server that has its first event at hand.
    auto take = stream.take();
    std::string start = head(reply, "transfer-encoding: chunked\r\n");
    for (const auto& piece : take.pieces) start += framed_chunk(piece);
    // Cleared so that the loop below does not send these pieces again. An end or a cut already
    // noted in this first take is kept and acted on in the loop's first pass.
    take.pieces.clear();
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(start), use_tuple);
    if (ec) co_return false;
    stream.mark_started();
    // Only the client's close matters while the stream runs.
    bool watching = true, ending = false;
    // The watcher runs beside this coroutine and refers to its locals, so `drive` must not return
    // before `watching` is false; the wait near the end sees to that.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      boost::system::error_code read_error;
      while (!read_error && !ending) {
        std::size_t got = 0;
        std::tie(read_error, got) = co_await socket.async_read_some(buffer.prepare(512), use_tuple);
        buffer.commit(got);
      }
      // An error after `ending` is set comes from this side cancelling or closing the socket and
      // must not be noted as the client's close.
      if (read_error && !ending) stream.mark_closed();
      watching = false;
    }, asio::detached);
    bool ended = false;
    LiveStream::Cut cut = LiveStream::Cut::none;
    while (!stream.closed_by_client()) {
      for (const auto& piece : take.pieces) {
        const std::string framed = framed_chunk(piece);
        std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(framed), use_tuple);
        if (ec) break;
      }
      if (ec) {
        // A write that fails is the client's close too, whichever side notices first.
        stream.mark_closed();
        break;
      }
      // Tested before `ended`, so a stream that was both ended and cut breaks off without its last
      // chunk.
      if (take.cut != LiveStream::Cut::none) {
        if (!take.tail.empty()) std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(take.tail), use_tuple);
        cut = take.cut;
        break;
      }
      if (take.ended) {
        static constexpr std::string_view last_chunk = "0\r\n\r\n";
        std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(last_chunk), use_tuple);
        ended = !ec;
        break;
      }
      co_await pause(std::chrono::milliseconds(1));
      take = stream.take();
    }
    // Must be set before the socket is cancelled or closed below, or the watcher would take its
    // own aborted read for the client leaving.
    ending = true;
    boost::system::error_code ignored;
    if (ended && !stream.closed_by_client()) {
      socket.cancel(ignored);  // the watch ends; the connection serves on
    } else if (cut == LiveStream::Cut::reset) {
      // With a linger time of zero, `close` discards unsent data and sends a reset; the other
      // branch shuts down in the normal way.
      socket.set_option(tcp::socket::linger(true, 0), ignored);
      socket.close(ignored);
    } else {
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
    while (watching) co_await pause(std::chrono::milliseconds(1));
    co_return ended && !stream.closed_by_client() && socket.is_open();
  }

  // False when the connection must not serve another request.
  asio::awaitable<bool> answer(tcp::socket& socket, boost::beast::flat_buffer& buffer, const Reply& reply) {
    while (reply.gate && !reply.gate->is_open()) co_await pause(std::chrono::milliseconds(2));
    switch (reply.kind) {
      case Reply::Kind::never:
        // The coroutine stays suspended here and `serve` keeps owning the socket, so the client
        // sees an open connection with no bytes on it.
        for (;;) co_await pause(std::chrono::hours(1));
      case Reply::Kind::close:
        co_return false;
      case Reply::Kind::live:
        co_return co_await drive(socket, buffer, reply);
      case Reply::Kind::raw:
        co_await asio::async_write(socket, asio::buffer(reply.body), use_tuple);
        co_return false;
      case Reply::Kind::segments: {
        // Without this the kernel could hold a small piece back to join it with later data.
        socket.set_option(tcp::no_delay(true));
        for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
          if (i > 0) {
            co_await until_read_by_client(socket);
            if (reply.pace.count() > 0) co_await pause(reply.pace);
          }
          auto [ec, n] = co_await asio::async_write(socket, asio::buffer(reply.chunks[i]), use_tuple);
          if (ec) break;
        }
        co_return false;
      }
      case Reply::Kind::chunked: {
        const std::string start = head(reply, "transfer-encoding: chunked\r\n");
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(start), use_tuple);
        for (std::size_t i = 0; !ec && i < reply.chunks.size(); ++i) {
          if (i > 0 && reply.pace.count() > 0) co_await pause(reply.pace);
          const auto& c = reply.chunks[i];
          const std::string framed = framed_chunk(c);
          std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(framed), use_tuple);
        }
        if (ec) co_return false;
        // The body stays open-ended: the client has all the chunks but never the one that finishes
        // them.
        if (!reply.finish) for (;;) co_await pause(std::chrono::hours(1));
        static constexpr std::string_view last_chunk = "0\r\n\r\n";
        auto [end_error, m] = co_await asio::async_write(socket, asio::buffer(last_chunk), use_tuple);
        co_return !end_error;
      }
      case Reply::Kind::whole: {
        // For `truncated(200, "{}", 10)` the head announces 10 bytes and 2 follow; line by line
        // the reply is otherwise an ordinary one. The result is then false, and the close tells
        // the client that 8 bytes are missing.
        const std::size_t length = reply.declared_length.value_or(reply.body.size());
        const std::string bytes = head(reply, fmt::format("content-length: {}\r\n", length)) + reply.body;
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
        co_return !ec && !reply.declared_length;
      }
    }
    co_return false;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    // Lives across requests, because a read may take in the start of the next request along with
    // the current one. The parser is made anew each time, as it handles a single message.
    boost::beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      // Beast's default limit would turn a large request body into a read error.
      parser.body_limit(boost::none);
      auto [ec, n] = co_await bhttp::async_read(socket, buffer, parser, use_tuple);
      if (ec) co_return;
      // Checked ahead of the routes, so an upgrade that is taken is not recorded. The buffer goes
      // along with the socket because it may already hold bytes that followed the request. Without
      // a taker the request is routed like any other.
      if (auto taker = upgrade_taker(); taker && asks_for_websocket(parser.get())) {
        taker->take(std::move(socket), parser.release(), std::move(buffer));
        co_return;
      }
      const auto& message = parser.get();
      RecordedRequest request{std::string(message.method_string()), std::string(message.target()), {}, message.body()};
      for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
      const Reply reply = route(request)(request);
      // The reply is written first; then the connection goes on only if both the reply's kind and
      // the client's own keep-alive allow it. Returning destroys the socket, which closes it.
      if (!co_await answer(socket, buffer, reply) || !message.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      ++accepted;
      // Spawned rather than awaited, so a connection held open by a stalled reply does not keep
      // others from being accepted.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

FakeService::FakeService(ServiceOptions options) : impl_(std::make_unique<Impl>(options)) {
  start_on_loopback(impl_->io, impl_->acceptor, impl_->accept_loop(), impl_->thread, options.port, options.address);
}

// Runs before `impl_` is destroyed, since the coroutines use its members.
FakeService::~FakeService() { stop_loopback(impl_->io, impl_->thread); }

// Read from the bound socket, so it gives the real port even when the options asked for port 0.
std::uint16_t FakeService::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string FakeService::base_url() const {
  if (impl_->acceptor.local_endpoint().address().is_v6()) return fmt::format("http://[::1]:{}", port());
  return fmt::format("http://127.0.0.1:{}", port());
}

// Each request gets a copy of the reply, but the copies share one gate and one live stream through
// their pointers. `on_live` is the way to a fresh stream for each request.
void FakeService::on(std::string method, std::string target, Reply reply) {
  on(std::move(method), std::move(target), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeService::on(std::string method, std::string target, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(target)}] = std::move(handler);
}

void FakeService::otherwise(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(handler);
}

void FakeService::on_live(std::string method, std::string target, std::uint16_t status) {
  // Copied before `method` and `target` are moved away below; `live` looks the streams up under
  // the same key.
  const auto key = std::pair(method, target);
  on(std::move(method), std::move(target), [this, key, status](const RecordedRequest&) {
    auto stream = std::make_shared<LiveStream>();
    {
      std::lock_guard lock(impl_->mutex);
      // Listed before the reply is returned, so a test can find the stream, and push to it, before
      // the head is sent.
      impl_->live_streams[key].push_back(stream);
    }
    return Reply::live(status, stream);
  });
}

// Returns null if the request has not come within 20 seconds. Indexes count from 0 in order of
// arrival: `n` = 1 needs two streams in the list.
std::shared_ptr<LiveStream> FakeService::live(std::string_view method, std::string_view target, std::size_t n) const {
  const auto key = std::pair(std::string(method), std::string(target));
  std::shared_ptr<LiveStream> found;
  wait_until(
      [&] {
        std::lock_guard lock(impl_->mutex);
        // Indexing creates an empty list for a key not seen yet, so waiting may begin before the
        // first request arrives.
        const auto& list = impl_->live_streams[key];
        if (list.size() > n) found = list[n];
        return found != nullptr;
      },
      std::chrono::seconds(20));
  return found;
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

// Counts from the records, so it stays at 0 when the service was set up with `record` off, and
// `wait_for` would then run to its limit for any `n` above 0.
std::size_t FakeService::count(std::string_view method, std::string_view target) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(impl_->recorded.begin(), impl_->recorded.end(), [&](const auto& r) {
    return r.method == method && r.target == target;
  }));
}

// Counts connections, not requests: several requests on one kept-alive connection add 1.
std::size_t FakeService::connections_accepted() const { return impl_->accepted; }

// Takes effect from the next request read, on connections already open too; a null taker sends
// upgrades back to the routes.
void FakeService::take_upgrades(std::shared_ptr<UpgradeTaker> taker) {
  std::lock_guard lock(impl_->mutex);
  impl_->upgrades = std::move(taker);
}

bool FakeService::wait_for(std::string_view method, std::string_view target, std::size_t n) const {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // `count` takes the lock anew each round and releases it before the sleep, so the server can
  // record requests in between.
  while (count(method, target) < n) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kw::test
