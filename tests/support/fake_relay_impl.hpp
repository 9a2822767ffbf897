/*
 * Takes sockets whose upgrade request has already been read and runs one scripted WebSocket
 * conversation on each. `serve` opens a record, answers the upgrade as the script says, starts
 * `read_all` beside itself and then works through the steps. The two meet in a `Live`: the reader
 * counts and queues messages there, and waiting steps poll it every millisecond. `Live` needs no
 * lock on the one server thread, while scripts and records are locked because tests reach them
 * from other threads. `serve` owns the stream and must outlast the reader, which only refers to
 * it.
 */
#pragma once
// The fake relay's server side, shared by its plain unit (fake_relay.cpp) and its TLS unit
// (fake_relay_tls.cpp): each instantiates the WebSocket templates for its own stream, so what
// serves plain connections only links no TLS WebSocket. Only those two units include this.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "support/fake_relay.hpp"
#include "support/upgrade.hpp"

namespace kw::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Errors come back as the first tuple element instead of being thrown, so the code after a failed
// operation still runs and can mark the record as ended.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Suspends only the calling coroutine; the reader and other connections go on running on the same
// thread.
inline asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_tuple);
}

struct FakeRelay::Impl : UpgradeTaker, std::enable_shared_from_this<Impl> {
  // Guards the four members below it.
  mutable std::mutex mutex;
  std::deque<RelayScript> scripts;
  std::function<RelayScript(const RelayConnection&)> make_script;
  bool recording = true;
  // Only ever appended to, so an index stays valid for good, whereas a reference may dangle once
  // another connection is added.
  std::vector<RelayConnection> connections;

  // What the script runner and the reader of one connection share (the server's one thread).
  struct Live {
    // Cleared when a read fails; most waiting steps give up on it.
    bool reading = true;
    bool stalled = false;
    bool serving = false;
    // Counted even when messages are not being recorded.
    std::size_t binaries = 0;
    std::vector<std::string> pongs;
    std::deque<RelayMessage> inbox;  // for the peer of a Serve step
  };

  void take(tcp::socket socket, UpgradeRequest request, beast::flat_buffer buffer) override {
    spawn_serve(shared_from_this(), std::move(socket), std::move(request), std::move(buffer));
  }

  // Serves one upgraded connection over `Next`, a TCP socket or a TLS stream on one.
  template <class Next>
  static void spawn_serve(std::shared_ptr<Impl> self, Next next, UpgradeRequest request, beast::flat_buffer buffer) {
    // Read before the call below, where `next` is moved: the order in which arguments are
    // evaluated is unspecified.
    auto executor = next.get_executor();
    asio::co_spawn(executor, serve(std::move(self), std::move(next), std::move(request), std::move(buffer)),
                   asio::detached);
  }

  bool recording_messages() {
    std::lock_guard lock(mutex);
    return recording;
  }

  // Runs `f` with the mutex held, so `f` must not call anything that locks it again.
  template <class F>
  void update(std::size_t index, F f) {
    std::lock_guard lock(mutex);
    f(connections[index]);
  }

  // Opens a record of the connection and takes its script.
  std::pair<std::size_t, RelayScript> open(const UpgradeRequest& request) {
    RelayConnection record;
    record.target = std::string(request.target());
    for (const auto& field : request) record.headers.emplace_back(field.name_string(), field.value());
    std::function<RelayScript(const RelayConnection&)> make;
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex);
      // The record and its script are taken under one lock, so the order of the records matches
      // the order of the scripts.
      connections.push_back(record);
      index = connections.size() - 1;
      if (!scripts.empty()) {
        RelayScript script = std::move(scripts.front());
        scripts.pop_front();
        return {index, std::move(script)};
      }
      // Copied out and called after the lock is released, so the function may itself use the
      // relay, for instance to count connections.
      make = make_script;
    }
    // A default script accepts the upgrade and has no steps, which leaves `serve` waiting until
    // the reader ends.
    return {index, make ? make(record) : RelayScript()};
  }

  template <class Ws>
  static asio::awaitable<void> read_all(std::shared_ptr<Impl> self, Ws& ws, std::size_t index,
                                        std::shared_ptr<Live> live) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
      if (ec) break;
      RelayMessage message{!ws.got_text(), beast::buffers_to_string(buffer.data())};
      // Without this the next message would be appended to the one just read.
      buffer.consume(buffer.size());
      if (message.binary) ++live->binaries;
      // Queued as a copy, because the record below takes the message by move.
      if (live->serving) live->inbox.push_back(message);
      if (self->recording_messages())
        self->update(index, [&](RelayConnection& c) { c.messages.push_back(std::move(message)); });
      while (live->stalled) co_await pause(std::chrono::milliseconds(1));
    }
    // The reader must not touch `ws` after this, since `serve` may then return and destroy it.
    live->reading = false;
    self->update(index, [](RelayConnection& c) { c.ended = true; });
  }

  template <class Next>
  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, Next next, UpgradeRequest request,
                                     beast::flat_buffer buffer) {
    auto [index, script] = self->open(request);
    while (script.upgrade_gate && !script.upgrade_gate->is_open()) co_await pause(std::chrono::milliseconds(1));
    if (script.upgrade == RelayScript::Upgrade::refuse) {
      bhttp::response<bhttp::string_body> refusal{static_cast<bhttp::status>(script.refuse_status), 11};
      refusal.set(bhttp::field::connection, "close");
      // Gives the empty body a Content-Length of 0, so the client can tell where the response
      // ends.
      refusal.prepare_payload();
      co_await bhttp::async_write(next, refusal, use_tuple);
      self->update(index, [](RelayConnection& c) { c.ended = true; });
      co_return;
    }
    if (script.upgrade == RelayScript::Upgrade::unanswered) {
      // The suspended coroutine owns the socket, so the connection stays open. Nothing reads it,
      // so the record is not marked as ended even if the client leaves.
      for (;;) co_await pause(std::chrono::hours(1));
    }

    websocket::stream<Next> ws(std::move(next));
    auto live = std::make_shared<Live>();
    // Beast calls this from within a read, so pings, pongs and close frames are noticed only while
    // something is reading.
    ws.control_callback([self, index, live, &ws](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) self->update(index, [](RelayConnection& c) { ++c.pings; });
      if (kind == websocket::frame_type::pong) live->pongs.emplace_back(payload);
      if (kind == websocket::frame_type::close) {
        const auto code = static_cast<std::uint16_t>(ws.reason().code);
        self->update(index, [code](RelayConnection& c) { c.close_code = code; });
      }
    });
    (void)buffer;  // a client sends nothing before the upgrade is answered
    // The request was parsed before the socket was handed over, so it is passed in rather than
    // read from the stream.
    auto [accept_error] = co_await ws.async_accept(request, use_tuple);
    if (accept_error) {
      self->update(index, [](RelayConnection& c) { c.ended = true; });
      co_return;
    }
    self->update(index, [](RelayConnection& c) { c.upgraded = true; });
    asio::co_spawn(ws.get_executor(), read_all(self, ws, index, live), asio::detached);

    // The TCP socket under any TLS layer; operations on it bypass the WebSocket framing.
    auto& socket = beast::get_lowest_layer(ws);
    // Every frame goes out at once, so a drop right after one finds it on the wire.
    error_code no_delay_error;
    socket.set_option(tcp::no_delay(true), no_delay_error);
    std::size_t confirmations = 0;
    bool holding = false;
    for (auto& step : script.steps) {
      // Once the connection has ended the remaining steps are skipped.
      if (!live->reading) break;
      if (auto* send = std::get_if<RelayScript::Send>(&step)) {
        ws.text(true);
        // The result is ignored: a failed send does not by itself end the script.
        co_await ws.async_write(asio::buffer(send->text), use_tuple);
      } else if (auto* audio = std::get_if<RelayScript::AwaitAudio>(&step)) {
        while (live->reading && live->binaries < audio->messages) co_await pause(std::chrono::milliseconds(1));
      } else if (auto* gate = std::get_if<RelayScript::AwaitGate>(&step)) {
        while (live->reading && !gate->gate->is_open()) co_await pause(std::chrono::milliseconds(1));
      } else if (auto* reach = std::get_if<RelayScript::Reach>(&step)) {
        reach->gate->open();
      } else if (std::holds_alternative<RelayScript::Confirm>(step)) {
        // Numbered so that each step waits for its own pong: the second looks for confirm-2 and
        // cannot be satisfied by confirm-1.
        const std::string token = fmt::format("confirm-{}", ++confirmations);
        co_await ws.async_ping(websocket::ping_data(token.c_str()), use_tuple);
        while (live->reading && std::ranges::find(live->pongs, token) == live->pongs.end())
          co_await pause(std::chrono::milliseconds(1));
        // The wait also stops when the connection ends, which must not count as a confirmation.
        if (live->reading) self->update(index, [](RelayConnection& c) { ++c.confirmed; });
      } else if (auto* close = std::get_if<RelayScript::Close>(&step); close && !close->await_answer) {
        // A server's close frame is unmasked: opcode, length, the code in network order, the reason.
        std::string frame{'\x88', static_cast<char>(2 + close->reason.size()), static_cast<char>(close->code >> 8),
                          static_cast<char>(close->code & 0xff)};
        // Code 1000 is 0x03E8, so with the reason "bye" the header is 0x88, 5, 0x03, 0xE8. The
        // single length byte holds at most 125 in a control frame, which limits the reason to 123
        // bytes.
        frame += close->reason;
        co_await asio::async_write(socket, asio::buffer(frame), use_tuple);
        error_code ignored;
        // Closing also fails the reader's pending read, which lets the final wait below finish.
        socket.close(ignored);
        break;
      } else if (close) {
        auto [close_error] = co_await ws.async_close(
            websocket::close_reason(static_cast<websocket::close_code>(close->code), close->reason), use_tuple);
        // The client's answer, when the closing handshake read it rather than the reader.
        if (!close_error) {
          const auto code = static_cast<std::uint16_t>(ws.reason().code);
          self->update(index, [code](RelayConnection& c) { c.close_code = code; });
        }
        break;
      } else if (std::holds_alternative<RelayScript::Drop>(step)) {
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);  // the steps after it still run
      } else if (std::holds_alternative<RelayScript::HangUp>(step)) {
        error_code ignored;
        socket.close(ignored);
        break;
      } else if (std::holds_alternative<RelayScript::Reset>(step)) {
        error_code ignored;
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        break;
      } else if (auto* wait = std::get_if<RelayScript::Pause>(&step)) {
        co_await pause(wait->time);
      } else if (auto* repeat = std::get_if<RelayScript::Repeat>(&step)) {
        for (std::size_t n = 0;; ++n) {
          ws.text(true);
          // Kept in a local because the buffer only refers to the text, which must live until the
          // write completes.
          const std::string text = repeat->text(n);
          auto [ec, sent] = co_await ws.async_write(asio::buffer(text), use_tuple);
          if (ec) break;
          co_await pause(repeat->every);
        }
      } else if (auto* serving = std::get_if<RelayScript::Serve>(&step)) {
        // Without a time the deadline is the clock's maximum, so only the end of the connection
        // stops the loop.
        const auto until = serving->time ? std::chrono::steady_clock::now() + *serving->time
                                         : std::chrono::steady_clock::time_point::max();
        // The peer hears only messages read from here on; earlier ones were never queued.
        live->serving = true;
        while (live->reading && std::chrono::steady_clock::now() < until) {
          if (live->inbox.empty()) {
            co_await pause(std::chrono::milliseconds(1));
            continue;
          }
          // Moved out before the replies are written, because the reader may add to the inbox
          // during those waits. `heard` runs on the server thread and holds up every connection
          // there until it returns.
          const RelayMessage message = std::move(live->inbox.front());
          live->inbox.pop_front();
          for (const auto& text : serving->peer->heard(message)) {
            ws.text(true);
            co_await ws.async_write(asio::buffer(text), use_tuple);
          }
        }
        live->serving = false;
        // Messages left when the time or the connection runs out go unheard, and a later Serve
        // step starts with an empty queue.
        live->inbox.clear();
      } else if (std::holds_alternative<RelayScript::Stall>(step)) {
        // A stalled reader cannot notice the connection ending, so `reading` stays true until the
        // stall is lifted after the last step.
        live->stalled = true;
      } else if (std::holds_alternative<RelayScript::AwaitBacklog>(step)) {
        // Unread bytes that stop growing while the peer has more to send: its send is stuck.
        std::size_t last = 0;
        // Counts consecutive equal, non-zero readings: 0, 4096, 4096 gives 0, 0, 1. Any change
        // starts again, so the backlog must hold still for about 200 ms. A Stall should come
        // first, or the reader keeps draining the socket.
        int steady = 0;
        while (steady < 200) {
          error_code ignored;
          const std::size_t unread = socket.available(ignored);
          steady = unread > 0 && unread == last ? steady + 1 : 0;
          last = unread;
          co_await pause(std::chrono::milliseconds(1));
        }
      } else if (std::holds_alternative<RelayScript::BlackHole>(step)) {
        error_code ignored;
        socket.cancel(ignored);  // the pending read ends; nothing reads any more
        // Keeps this coroutine, and with it the open socket, suspended for good. The cancelled
        // reader still marks the record as ended, but the peers' `ended` calls below are not
        // reached.
        holding = true;
        break;
      }
    }
    // The reader references `ws`: this frame lives until it is done.
    live->stalled = false;
    while (live->reading) co_await pause(std::chrono::milliseconds(1));
    while (holding) co_await pause(std::chrono::hours(1));
    // The peers are told last, when no step can call `heard` any more. This covers every Serve
    // step in the script, including those skipped because the connection ended early.
    self->update(index, [](RelayConnection& c) { c.ended = true; });
    for (auto& step : script.steps)
      if (auto* serving = std::get_if<RelayScript::Serve>(&step)) serving->peer->ended();
  }
};

}  // namespace kw::test
