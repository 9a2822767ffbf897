// The relay's WebSocket client. Every Beast WebSocket template of the program's client side
// is instantiated here, once, over the relay's byte stream.
#include "relay/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/ssl.h>

#include <bit>
#include <deque>
#include <random>
#include <utility>
#include <variant>
#include <vector>

#include "base/connect.hpp"
#include "base/header_value.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "relay/byte_stream.hpp"
#include "relay/frames.hpp"

namespace kw::relay {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The uplink payload is the samples' own memory: 16-bit little-endian.
static_assert(std::endian::native == std::endian::little);

// Plain or under TLS, the WebSocket is one type.
using RelayWs = websocket::stream<ByteStream>;

Transport& transport(RelayWs& ws) { return ws.next_layer().transport(); }

struct Stopped {};
struct Disconnected {
  bool connected;
};
struct Failed {
  std::string text;
};
using RelayOutcome = std::variant<Stopped, Disconnected, Failed>;

// The silent-input watch, spanning every connection of one relay task.
struct NoAudioWatch {
  Clock::time_point started;
  bool audio_seen = false;
  bool reported = false;
};

// What one relay task keeps from one connection for the next.
struct Carry {
  std::string text;  // the final text of the connections before
  NoAudioWatch watch;
  std::optional<audio::AudioChunk> unsent;  // audio that never went out whole, sent first
};

// What the reader coroutine hands the connection.
struct Incoming {
  enum class Kind { text, binary, close, error, end };
  Kind kind = Kind::end;
  std::string text;  // the message, the close frame's rendering or the error's description
};

// What the reader has read and the connection not yet taken. At most a few messages wait
// here: a reader that is that far ahead waits for room, and the service's sending waits
// with it, instead of the messages piling up in memory. Reader and connection share one
// strand.
class Inbox {
 public:
  static constexpr std::size_t max_messages = 64;

  Task<> put(Incoming message) {
    while (messages_.size() >= max_messages) {
      room_ = std::make_shared<Wakeup>();
      co_await room_->wait();
    }
    messages_.push_back(std::move(message));
    wake(ready_);
  }
  // The reader has put its last message.
  void close() {
    closed_ = true;
    wake(ready_);
  }

  std::optional<Incoming> try_take() {
    if (messages_.empty()) return std::nullopt;
    Incoming message = std::move(messages_.front());
    messages_.pop_front();
    wake(room_);
    return message;
  }
  bool finished() const { return closed_ && messages_.empty(); }
  // Fires `wakeup` once a message is there or the reader has ended (at once if so now).
  void wake_when_ready(std::shared_ptr<Wakeup> wakeup) {
    if (!messages_.empty() || closed_) wakeup->fire();
    else ready_ = std::move(wakeup);
  }

 private:
  static void wake(std::shared_ptr<Wakeup>& wakeup) {
    if (auto w = std::exchange(wakeup, nullptr)) w->fire();
  }

  std::deque<Incoming> messages_;
  bool closed_ = false;
  std::shared_ptr<Wakeup> ready_;
  std::shared_ptr<Wakeup> room_;
};

struct AudioClosed {};
struct Sent {};  // the audio message being sent has gone out, or failed
struct TickDue {};
using Item = std::variant<audio::AudioChunk, AudioClosed, Sent, Incoming, TickDue>;

using Headers = std::vector<std::pair<std::string, std::string>>;

Guarded<RelayLimits>& installed_limits() {
  static Guarded<RelayLimits> limits;
  return limits;
}

// The JSON texts of the relay's event payloads.
std::string json_text(std::string_view text) { return json::write(json::Json(std::string(text))); }
std::string json_level(float level) { return json::write_f32(level); }

void emit(const RelayArgs& args, std::string_view name, std::string payload) {
  if (args.app) (void)args.app->emit(name, std::move(payload));
}

// Emits only while the relay's session is the current one.
void emit_current(const RelayArgs& args, std::string_view name, std::string payload) {
  if (args.epoch.current()) emit(args, name, std::move(payload));
}

bool has_visible_text(std::string_view text) { return !text::trim(text).empty(); }

// One established connection: the main loop takes one item per pass, from the audio channel
// (or the send of the chunk taken last), the reader's inbox or the tick, trying the three
// from a random start. A send runs while the loop goes on: a peer that stops reading holds
// up the audio, not the service's frames or the ticks that see a stop.
class Connection {
 public:
  Connection(RelayWs& ws, RelayArgs& args, Carry& carry)
      : ws_(ws), args_(args), carry_(carry), tick_timer_(ws.get_executor()),
        cut_off_timer_(ws.get_executor()) {}

  ~Connection() { ws_.control_callback(); }

  Task<RelayOutcome> run() {
    transport(ws_).arm();
    // Beast answers a close frame by itself before the read ends; a service that hangs up
    // right after its frame fails that answer, and the read then ends with the socket's error.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) close_received_ = true;
    });
    // The reader keeps one read outstanding for the connection's whole life, so no read is
    // ever cancelled; every way out of the loop waits for it to end.
    asio::co_spawn(ws_.get_executor(), read_loop(), asio::detached);
    ws_.binary(true);
    next_tick_ = Clock::now();  // the first tick is due at once
    std::minstd_rand random(std::random_device{}());
    for (;;) {
      std::optional<Item> item;
      const unsigned first = static_cast<unsigned>(random() % 3);
      for (unsigned k = 0; k < 3 && !item; ++k) item = poll((first + k) % 3);
      if (!item) {
        co_await wait_for_any();
        continue;
      }
      if (auto outcome = co_await handle(std::move(*item))) co_return std::move(*outcome);
    }
  }

 private:
  enum class Sending { no, yes, done };

  Task<> read_loop() {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
      if (ec) {
        co_await inbox_.put(describe(ec));
        break;
      }
      Incoming message{ws_.got_text() ? Incoming::Kind::text : Incoming::Kind::binary, {}};
      if (ws_.got_text()) message.text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      co_await inbox_.put(std::move(message));
    }
    inbox_.close();
  }

  Incoming describe(const error_code& ec) const {
    if (ec == websocket::error::closed || close_received_) {
      const auto& reason = ws_.reason();
      return {Incoming::Kind::close, close_frame_text(static_cast<std::uint16_t>(reason.code), std::string_view(reason.reason.data(), reason.reason.size()))};
    }
    if (ec == asio::error::eof) return {Incoming::Kind::end, {}};
    return {Incoming::Kind::error, ec.message()};
  }

  // Takes one ready item of a source without waiting.
  std::optional<Item> poll(unsigned source) {
    switch (source) {
      case 0: {
        if (sending_ == Sending::done) return Item(Sent{});
        if (sending_ == Sending::yes) return std::nullopt;
        if (carry_.unsent) return Item(*std::exchange(carry_.unsent, std::nullopt));
        audio::AudioChunk chunk;
        switch (args_.audio.try_recv(chunk)) {
          case RecvStatus::Item: return Item(std::move(chunk));
          case RecvStatus::Closed: return Item(AudioClosed{});
          case RecvStatus::Empty: return std::nullopt;
        }
        return std::nullopt;
      }
      case 1:
        if (auto message = inbox_.try_take()) return Item(std::move(*message));
        if (inbox_.finished()) return Item(Incoming{});  // the reader is gone: the stream ended
        return std::nullopt;
      default:
        if (Clock::now() >= next_tick_) return Item(TickDue{});
        return std::nullopt;
    }
  }

  // Sleeps until the audio channel (or the send), the reader has something, or the next
  // tick is due.
  Task<> wait_for_any() {
    auto wakeup = std::make_shared<Wakeup>();
    if (sending_ == Sending::no) args_.audio.wake_when_ready(wakeup);
    else send_waiter_ = wakeup;
    inbox_.wake_when_ready(wakeup);
    tick_timer_.expires_at(next_tick_);  // cancels the previous pass's wait
    tick_timer_.async_wait([wakeup](error_code ec) {
      if (!ec) wakeup->fire();
    });
    co_await wakeup->wait();
  }

  Task<std::optional<RelayOutcome>> handle(Item item) {
    if (auto* chunk = std::get_if<audio::AudioChunk>(&item)) {
      start_send(std::move(*chunk));
      co_return std::nullopt;
    }
    if (std::holds_alternative<Sent>(item)) co_return co_await sent();
    if (std::holds_alternative<AudioClosed>(item)) co_return co_await end_of_audio();
    if (std::holds_alternative<TickDue>(item)) co_return co_await tick();
    auto& message = std::get<Incoming>(item);
    switch (message.kind) {
      case Incoming::Kind::text:
        take_frame(message.text);
        co_return std::nullopt;
      case Incoming::Kind::binary:
        co_return std::nullopt;
      case Incoming::Kind::close:
      case Incoming::Kind::error:
      case Incoming::Kind::end:
        break;
    }
    co_return co_await disconnect(log_end(message));
  }

  void start_send(audio::AudioChunk chunk) {
    if (chunk.empty()) return;  // an empty message would end the audio
    for (const std::int16_t s : chunk) {
      const std::int16_t m = magnitude(s);
      log_peak_ = std::max(log_peak_, m);
      level_peak_ = std::max(level_peak_, m);
      if (m > 64) carry_.watch.audio_seen = true;
    }
    sending_chunk_ = std::move(chunk);
    sending_ = Sending::yes;
    const auto payload = asio::buffer(sending_chunk_.data(), sending_chunk_.size() * sizeof(std::int16_t));
    const std::uint64_t accepted_before = transport(ws_).accepted();
    // Runs on the connection's strand; every way out of the connection waits for it.
    ws_.async_write(payload, [this, accepted_before, bytes = payload.size()](error_code ec, std::size_t) {
      sent_error_ = ec;
      // A message the socket took less of than its samples cannot have reached the service
      // whole (a send started after the read side failed takes nothing): the next
      // connection sends it again. One the socket took all of counts as sent.
      if ((ec || transport(ws_).send_failure()) && transport(ws_).accepted() - accepted_before < bytes)
        carry_.unsent = std::move(sending_chunk_);
      sending_ = Sending::done;
      if (auto waiter = std::exchange(send_waiter_, nullptr)) waiter->fire();
    });
  }

  Task<std::optional<RelayOutcome>> sent() {
    sending_ = Sending::no;
    if (sent_error_ || transport(ws_).send_failure()) co_return co_await disconnect(false);
    ++frames_sent_;
    if (args_.sent_probe) args_.sent_probe(frames_sent_);
    if (frames_sent_ % 50 == 0) {
      log("[relay] uplink {} frames, recent peak={}", frames_sent_, log_peak_);
      log_peak_ = 0;
    }
    co_return std::nullopt;
  }

  // A send the socket refused, not one that ended because this side closed the socket or
  // the WebSocket had already failed on the read side.
  std::optional<error_code> refused_send() const {
    const auto& failure = transport(ws_).send_failure();
    if (failure && *failure != asio::error::operation_aborted) return failure;
    return std::nullopt;
  }

  Task<std::optional<RelayOutcome>> tick() {
    if (!args_.running->load()) co_return co_await end_of_audio();
    emit_current(args_, "level", json_level(level_from_peak(level_peak_)));
    level_peak_ = 0;
    const auto window = args_.limits.no_audio_after;
    auto& watch = carry_.watch;
    if (!watch.audio_seen && !watch.reported && Clock::now() - watch.started >= window) {
      watch.reported = true;
      log("[relay] no audio detected after {}s", std::chrono::duration_cast<std::chrono::seconds>(window).count());
      emit_current(args_, "relay-error", json_text("#no-audio"));
    }
    next_tick_ += args_.limits.tick;  // ticks that fell behind follow one another at once
    co_return std::nullopt;
  }

  void take_frame(const std::string& text) {
    auto frame = read_ws_frame(text);
    if (!frame) {
      log("[relay] unparsed frame: {}", text::for_log(text));
      return;
    }
    if (frame->type == "error") {
      emit_current(args_, "relay-error", json_text("#transcription-error"));
      return;
    }
    if (frame->type != "transcript" && frame->type != "done") return;
    if (frame->final_delta) connection_final_ += *frame->final_delta;
    else if (frame->final_text) connection_final_ = std::move(*frame->final_text);
    const std::string partial = frame->partial.value_or(std::string());
    const std::string full = join_transcript(carry_.text, connection_final_);
    bool current = false;
    std::uint64_t fresh_from = 0;
    {
      // Checked under the lock that a local reset takes after it advanced the epoch: a
      // relay whose session has ended never writes into the next one.
      auto state = args_.live_transcript->lock();
      current = args_.epoch.current();
      if (current && (has_visible_text(full) || has_visible_text(partial))) {
        state->final_text = full;
        state->partial_text = partial;
      }
      fresh_from = state->fresh_from;
    }
    if (current) emit(args_, "transcript", json::write(to_json(transcript_payload(full, partial, fresh_from))));
  }

  // Why the read side ended: a close frame or a read error; false for the end of the
  // stream, which says nothing.
  bool log_end(const Incoming& message) {
    if (message.kind == Incoming::Kind::close) log("[relay] server closed: {}", message.text);
    else if (message.kind == Incoming::Kind::error) log("[relay] read error: {}", message.text);
    else return false;
    return true;
  }

  // The end of audio: an empty message, then the closing handshake; failures are ignored.
  // All of it, a send still hanging included, ends within the closing bound.
  Task<std::optional<RelayOutcome>> end_of_audio() {
    cut_off_after(args_.limits.closing);
    co_await finish_send();
    auto [send_error, n] = co_await ws_.async_write(asio::const_buffer(), use_tuple);
    (void)send_error;
    auto [close_error] = co_await ws_.async_close(websocket::close_code::normal, use_tuple);
    (void)close_error;
    release();
    co_await discard_reading();
    co_return RelayOutcome(Stopped{});
  }

  // The connection is lost, by a send or on the read side. What the service delivered
  // before it broke is still taken: read on until the read side ends by itself (at once when
  // it has), for the drain time at most. Then the socket is released without a close frame,
  // and one line says why: the read side's, or else the socket's refusal of a send.
  Task<std::optional<RelayOutcome>> disconnect(bool reason_logged) {
    cut_off_after(args_.limits.drain);
    while (auto message = co_await next_message()) {
      if (message->kind == Incoming::Kind::text) take_frame(message->text);
      else if (!cut_off_ && !reason_logged) reason_logged = log_end(*message);
    }
    release();
    co_await finish_send();
    if (auto refused = refused_send(); refused && !reason_logged) log("[relay] send error: {}", refused->message());
    carry_.text = join_transcript(carry_.text, connection_final_);
    co_return RelayOutcome(Disconnected{true});
  }

  // Closes the socket when `wait` has passed, once: whatever still waits on it then ends.
  void cut_off_after(Clock::duration wait) {
    if (cut_off_armed_) return;
    cut_off_armed_ = true;
    cut_off_timer_.expires_after(wait);
    cut_off_timer_.async_wait([this, live = std::weak_ptr<bool>(live_)](error_code ec) {
      if (ec || live.expired()) return;
      cut_off_ = true;
      release();
    });
  }

  void release() {
    error_code ignored;
    transport(ws_).next_layer().socket().close(ignored);
  }

  Task<> finish_send() {
    while (sending_ == Sending::yes) {
      auto wakeup = std::make_shared<Wakeup>();
      send_waiter_ = wakeup;
      co_await wakeup->wait();
    }
  }

  // The reader's next message, nullopt once it has ended.
  Task<std::optional<Incoming>> next_message() {
    for (;;) {
      if (auto message = inbox_.try_take()) co_return message;
      if (inbox_.finished()) co_return std::nullopt;
      auto wakeup = std::make_shared<Wakeup>();
      inbox_.wake_when_ready(wakeup);
      co_await wakeup->wait();
    }
  }

  // Waits for the reader to end; what it still reads belongs to a stopped session.
  Task<> discard_reading() {
    while (co_await next_message()) {
    }
  }

  RelayWs& ws_;
  RelayArgs& args_;
  Carry& carry_;
  Inbox inbox_;
  asio::steady_timer tick_timer_;
  asio::steady_timer cut_off_timer_;
  std::shared_ptr<bool> live_ = std::make_shared<bool>(true);
  bool close_received_ = false;
  bool cut_off_armed_ = false;
  bool cut_off_ = false;
  Clock::time_point next_tick_{};
  Sending sending_ = Sending::no;
  audio::AudioChunk sending_chunk_;
  error_code sent_error_;
  std::shared_ptr<Wakeup> send_waiter_;
  std::string connection_final_;
  std::int16_t level_peak_ = 0;
  std::int16_t log_peak_ = 0;
  std::uint64_t frames_sent_ = 0;
};

// Connect, TLS and upgrade under one deadline; the error text when any of them fails.
Task<std::optional<std::string>> open(RelayWs& ws, const WsUrl& url, const Headers& headers, const RelayLimits& limits) {
  const auto deadline = Clock::now() + limits.handshake;
  auto endpoints = co_await with_deadline(resolve(url.host, std::to_string(url.port)), deadline);
  if (!endpoints) co_return "dns error: no answer within the handshake's bound";
  if (!*endpoints) co_return "dns error: " + endpoints->error().message();
  auto& stream = transport(ws).next_layer();
  const auto connect_error = co_await connect_first(stream.socket(), **endpoints, [&stream, deadline](tcp::endpoint to) -> Task<error_code> {
    stream.expires_at(deadline);
    auto [error] = co_await stream.async_connect(to, use_tuple);
    co_return error;
  });
  if (connect_error) co_return "tcp connect error: " + connect_error.message();
  error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);

  if (auto failure = co_await ws.next_layer().secure(url)) co_return failure;

  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.insert(name, value);
  }));
  auto [upgrade_error] = co_await ws.async_handshake(url.authority, url.target, use_tuple);
  if (upgrade_error) co_return "websocket handshake error: " + upgrade_error.message();

  // From here the WebSocket's own limits apply: idle with pings, and the closing handshake.
  stream.expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = limits.closing;
  timeouts.idle_timeout = limits.idle;
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  co_return std::nullopt;
}

Task<RelayOutcome> connect_and_run(RelayWs& ws, const WsUrl& url, const Headers& headers, RelayArgs& args,
                                   Carry& carry) {
  if (auto failure = co_await open(ws, url, headers, args.limits)) {
    log("[relay] handshake FAILED: {}", *failure);
    co_return Disconnected{false};
  }
  log_line("[relay] connected");
  if (!args.running->load()) {
    // Stopped while the handshake ran: close without sending audio.
    auto [close_error] = co_await ws.async_close(websocket::close_code::normal, use_tuple);
    (void)close_error;
    co_return Stopped{};
  }
  if (const std::size_t dropped = args.audio.take_dropped(); dropped > 0) {
    log("[relay] dropped {} ms of audio queued while disconnected", dropped * 1000 / 16000);
  }
  Connection connection(ws, args, carry);
  co_return co_await connection.run();
}

// The upgrade request's own headers; a value that HTTP cannot carry is left out.
Headers upgrade_headers(const std::string& token, const std::string& device_id) {
  Headers headers;
  const std::string authorization = "Bearer " + token;
  if (is_valid_header_value(authorization)) headers.emplace_back("Authorization", authorization);
  if (is_valid_header_value(device_id)) headers.emplace_back("X-Device-Id", device_id);
  return headers;
}

Task<RelayOutcome> relay_connection(RelayArgs& args, Carry& carry) {
  auto token = co_await args.token();
  if (!token) co_return Failed{"session expired: " + token.error()};
  const std::string url_text = relay_url(args.ws_base, args.language);
  log("[relay] connecting to {}", escape_controls(url_text));
  auto url = parse_ws_url(url_text);
  if (!url) co_return Failed{"bad ws url: " + url.error()};
  const Headers headers = upgrade_headers(*token, args.device_id);

  const auto executor = co_await asio::this_coro::executor;
  if (url->scheme == "ws") {
    RelayWs ws(plain_layer(executor));
    co_return co_await connect_and_run(ws, *url, headers, args, carry);
  }
  if (url->scheme == "wss") {
    // A fresh context per attempt: the roots are read anew (SSL_CERT_FILE, SSL_CERT_DIR).
    ssl::context tls(ssl::context::tls_client);
    error_code roots_error;
    tls.set_default_verify_paths(roots_error);
    if (roots_error) {
      log("[relay] handshake FAILED: no root certificates: {}", roots_error.message());
      co_return Disconnected{false};
    }
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    RelayWs ws(tls_layer(executor, tls));
    co_return co_await connect_and_run(ws, *url, headers, args, carry);
  }
  log("[relay] handshake FAILED: URL scheme is not supported: {}", url->scheme);
  co_return Disconnected{false};
}

Task<> backoff_wait(const RelayLimits& limits, std::chrono::milliseconds wait) {
  if (limits.backoff_wait) co_await limits.backoff_wait(wait);
  else co_await sleep_for(wait);
}

}  // namespace

RelayLimits default_limits() { return installed_limits().get(); }
void use_default_limits(RelayLimits limits) { installed_limits().set(std::move(limits)); }

Task<> relay_task(RelayArgs args) {
  Carry carry;
  carry.watch.started = Clock::now();
  auto backoff = args.limits.backoff_first;
  while (args.running->load()) {
    const RelayOutcome outcome = co_await relay_connection(args, carry);
    if (std::holds_alternative<Stopped>(outcome)) break;
    if (const auto* failed = std::get_if<Failed>(&outcome)) {
      emit_current(args, "relay-error", json_text(failed->text));
      break;
    }
    if (!args.running->load()) break;
    if (std::get<Disconnected>(outcome).connected) backoff = args.limits.backoff_first;
    log("[relay] disconnected; reconnecting in {}ms (carried {} chars)", backoff.count(), text::char_count(carry.text));
    co_await backoff_wait(args.limits, backoff);
    backoff = std::min(2 * backoff, args.limits.backoff_max);
  }
  emit(args, "level", json_level(0.0f));
  // Chunks still queued are discarded; the capture side's sends fail from now on.
  args.audio = audio::AudioReceiver();
}

void spawn_relay_task(RelayArgs args) {
  asio::co_spawn(asio::make_strand(runtime().executor()), relay_task(std::move(args)), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      log("[relay] task failed: {}", e.what());
    }
  });
}

}  // namespace kw::relay
