// The relay's WebSocket client. Every Beast WebSocket and TLS template of the program's
// client side is instantiated here, once for plain and once for TLS connections.
#include "relay/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include <bit>
#include <random>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/connect.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/events.hpp"
#include "core/http/client.hpp"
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

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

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

// What the reader coroutine hands the connection.
struct Incoming {
  enum class Kind { text, binary, close, error, end };
  Kind kind = Kind::end;
  std::string text;  // the message, the close frame's rendering or the error's description
};

struct AudioClosed {};
struct TickDue {};
using Item = std::variant<audio::AudioChunk, AudioClosed, Incoming, TickDue>;

using Headers = std::vector<std::pair<std::string, std::string>>;

Guarded<RelayLimits>& installed_limits() {
  static Guarded<RelayLimits> limits;
  return limits;
}

// Emits only while the relay's session is the current one.
template <class Payload>
void emit_current(const RelayArgs& args, std::string_view name, const Payload& payload) {
  if (args.app && args.epoch.current()) core::emit(args.app, name, payload);
}

bool has_visible_text(std::string_view text) { return !text::trim(text).empty(); }

// One established connection: the main loop takes one item per pass, from the audio channel,
// the reader's queue or the tick, trying the three from a random start.
template <class Ws>
class Connection {
 public:
  Connection(Ws& ws, RelayArgs& args, std::string& carried, NoAudioWatch& watch)
      : ws_(ws), args_(args), carried_(carried), watch_(watch), tick_timer_(ws.get_executor()) {}

  Task<RelayOutcome> run() {
    auto [incoming_tx, incoming_rx] = make_channel<Incoming>();
    incoming_ = std::move(incoming_rx);
    // The reader keeps one read outstanding for the connection's whole life, so no read is
    // ever cancelled; the connection joins it before it ends.
    asio::co_spawn(ws_.get_executor(), read_loop(std::move(incoming_tx)), asio::detached);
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
  Task<> read_loop(Sender<Incoming> out) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
      if (ec) {
        (void)out.send(describe(ec));
        co_return;
      }
      Incoming message{ws_.got_text() ? Incoming::Kind::text : Incoming::Kind::binary, {}};
      if (ws_.got_text()) message.text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      (void)out.send(std::move(message));
    }
  }

  Incoming describe(const error_code& ec) const {
    if (ec == websocket::error::closed) {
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
        audio::AudioChunk chunk;
        switch (args_.audio.try_recv(chunk)) {
          case RecvStatus::Item: return Item(std::move(chunk));
          case RecvStatus::Closed: return Item(AudioClosed{});
          case RecvStatus::Empty: return std::nullopt;
        }
        return std::nullopt;
      }
      case 1: {
        Incoming message;
        switch (incoming_.try_recv(message)) {
          case RecvStatus::Item: return Item(std::move(message));
          case RecvStatus::Closed: return Item(Incoming{});  // the reader is gone: the stream ended
          case RecvStatus::Empty: return std::nullopt;
        }
        return std::nullopt;
      }
      default:
        if (Clock::now() >= next_tick_) return Item(TickDue{});
        return std::nullopt;
    }
  }

  // Sleeps until the audio channel or the reader has something, or the next tick is due.
  Task<> wait_for_any() {
    auto wakeup = std::make_shared<Wakeup>();
    args_.audio.wake_when_ready(wakeup);
    incoming_.wake_when_ready(wakeup);
    tick_timer_.expires_at(next_tick_);  // cancels the previous pass's wait
    tick_timer_.async_wait([wakeup](error_code ec) {
      if (!ec) wakeup->fire();
    });
    co_await wakeup->wait();
  }

  Task<std::optional<RelayOutcome>> handle(Item item) {
    if (auto* chunk = std::get_if<audio::AudioChunk>(&item)) co_return co_await send_audio(*chunk);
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
        log("[relay] server closed: {}", message.text);
        break;
      case Incoming::Kind::error:
        log("[relay] read error: {}", message.text);
        break;
      case Incoming::Kind::end:
        break;
    }
    co_return co_await lost();
  }

  Task<std::optional<RelayOutcome>> send_audio(const audio::AudioChunk& chunk) {
    if (chunk.empty()) co_return std::nullopt;  // an empty message would end the audio
    for (const std::int16_t s : chunk) {
      const std::int16_t m = magnitude(s);
      log_peak_ = std::max(log_peak_, m);
      level_peak_ = std::max(level_peak_, m);
      if (m > 64) watch_.audio_seen = true;
    }
    auto [ec, n] = co_await ws_.async_write(asio::buffer(chunk.data(), chunk.size() * sizeof(std::int16_t)), use_tuple);
    if (ec) co_return co_await lost();
    ++frames_sent_;
    if (args_.sent_probe) args_.sent_probe(frames_sent_);
    if (frames_sent_ % 50 == 0) {
      log("[relay] uplink {} frames, recent peak={}", frames_sent_, log_peak_);
      log_peak_ = 0;
    }
    co_return std::nullopt;
  }

  Task<std::optional<RelayOutcome>> tick() {
    if (!args_.running->load()) co_return co_await end_of_audio();
    emit_current(args_, "level", level_from_peak(level_peak_));
    level_peak_ = 0;
    const auto window = args_.limits.no_audio_after;
    if (!watch_.audio_seen && !watch_.reported && Clock::now() - watch_.started >= window) {
      watch_.reported = true;
      log("[relay] no audio detected after {}s", std::chrono::duration_cast<std::chrono::seconds>(window).count());
      emit_current(args_, "relay-error", "#no-audio");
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
      emit_current(args_, "relay-error", "#transcription-error");
      return;
    }
    if (frame->type != "transcript" && frame->type != "done") return;
    if (frame->final_delta) connection_final_ += *frame->final_delta;
    else if (frame->final_text) connection_final_ = std::move(*frame->final_text);
    const std::string partial = frame->partial.value_or(std::string());
    const std::string full = core::join_transcript(carried_, connection_final_);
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
    if (current && args_.app) core::emit(args_.app, "transcript", core::to_json(core::transcript_payload(full, partial, fresh_from)));
  }

  // The end of audio: an empty message, then the closing handshake; failures are ignored.
  Task<std::optional<RelayOutcome>> end_of_audio() {
    auto [send_error, n] = co_await ws_.async_write(asio::const_buffer(), use_tuple);
    (void)send_error;
    auto [close_error] = co_await ws_.async_close(websocket::close_code::normal, use_tuple);
    (void)close_error;
    co_await join_reader(false);
    co_return RelayOutcome(Stopped{});
  }

  // Lost after the handshake: the socket is released without a close frame. Frames the
  // reader already took still count.
  Task<std::optional<RelayOutcome>> lost() {
    beast::get_lowest_layer(ws_).close();
    co_await join_reader(true);
    carried_ = core::join_transcript(carried_, connection_final_);
    co_return RelayOutcome(Disconnected{true});
  }

  Task<> join_reader(bool take_frames) {
    while (auto message = co_await incoming_.recv()) {
      if (take_frames && message->kind == Incoming::Kind::text) take_frame(message->text);
    }
  }

  Ws& ws_;
  RelayArgs& args_;
  std::string& carried_;
  NoAudioWatch& watch_;
  Receiver<Incoming> incoming_;
  asio::steady_timer tick_timer_;
  Clock::time_point next_tick_{};
  std::string connection_final_;
  std::int16_t level_peak_ = 0;
  std::int16_t log_peak_ = 0;
  std::uint64_t frames_sent_ = 0;
};

template <class Ws>
constexpr bool is_tls = std::is_same_v<Ws, TlsWs>;

// Connect, TLS and upgrade under one deadline; the error text when any of them fails.
template <class Ws>
Task<std::optional<std::string>> open(Ws& ws, const WsUrl& url, const Headers& headers, const RelayLimits& limits) {
  const auto deadline = Clock::now() + limits.handshake;
  tcp::resolver resolver(ws.get_executor());
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(url.host, std::to_string(url.port), use_tuple);
  if (resolve_error) co_return "dns error: " + resolve_error.message();
  auto& stream = beast::get_lowest_layer(ws);
  const auto connect_error = co_await connect_first(stream.socket(), endpoints, [&stream, deadline](tcp::endpoint to) -> Task<error_code> {
    stream.expires_at(deadline);
    auto [error] = co_await stream.async_connect(to, use_tuple);
    co_return error;
  });
  if (connect_error) co_return "tcp connect error: " + connect_error.message();
  error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);

  if constexpr (is_tls<Ws>) {
    auto& tls = ws.next_layer();
    // Name the server (SNI) unless it is addressed by an IP literal, and check its name.
    if (!url.host_is_ip) {
      SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(url.host.c_str()));
    }
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(url.host));
    auto [tls_error] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
    if (tls_error) co_return "tls handshake error: " + tls_error.message();
  }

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

template <class Ws>
Task<RelayOutcome> connect_and_run(Ws& ws, const WsUrl& url, const Headers& headers, RelayArgs& args,
                                   std::string& carried, NoAudioWatch& watch) {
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
  Connection<Ws> connection(ws, args, carried, watch);
  co_return co_await connection.run();
}

// The upgrade request's own headers; a value that HTTP cannot carry is left out.
Headers upgrade_headers(const std::string& token, const std::string& device_id) {
  Headers headers;
  const std::string authorization = "Bearer " + token;
  if (core::http::is_valid_header_value(authorization)) headers.emplace_back("Authorization", authorization);
  if (core::http::is_valid_header_value(device_id)) headers.emplace_back("X-Device-Id", device_id);
  return headers;
}

Task<RelayOutcome> relay_connection(RelayArgs& args, std::string& carried, NoAudioWatch& watch) {
  auto token = co_await args.token();
  if (!token) co_return Failed{"session expired: " + token.error()};
  const std::string url_text = relay_url(args.ws_base, args.language);
  log("[relay] connecting to {}", url_text);
  auto url = parse_ws_url(url_text);
  if (!url) co_return Failed{"bad ws url: " + url.error()};
  const Headers headers = upgrade_headers(*token, args.device_id);

  const auto executor = co_await asio::this_coro::executor;
  if (url->scheme == "ws") {
    PlainWs ws(executor);
    co_return co_await connect_and_run(ws, *url, headers, args, carried, watch);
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
    TlsWs ws(executor, tls);
    co_return co_await connect_and_run(ws, *url, headers, args, carried, watch);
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
  std::string carried;
  NoAudioWatch watch{Clock::now()};
  auto backoff = args.limits.backoff_first;
  while (args.running->load()) {
    const RelayOutcome outcome = co_await relay_connection(args, carried, watch);
    if (std::holds_alternative<Stopped>(outcome)) break;
    if (const auto* failed = std::get_if<Failed>(&outcome)) {
      emit_current(args, "relay-error", failed->text);
      break;
    }
    if (!args.running->load()) break;
    if (std::get<Disconnected>(outcome).connected) backoff = args.limits.backoff_first;
    log("[relay] disconnected; reconnecting in {}ms (carried {} chars)", backoff.count(), text::char_count(carried));
    co_await backoff_wait(args.limits, backoff);
    backoff = std::min(2 * backoff, args.limits.backoff_max);
  }
  if (args.app) core::emit(args.app, "level", 0.0f);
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
