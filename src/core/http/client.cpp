#include "core/http/client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "base/connect.hpp"
#include "base/log.hpp"
#include "core/http/status_text.hpp"
#include "core/http/url.hpp"

namespace kw::core::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t max_idle_per_origin = 8;
constexpr std::chrono::seconds max_idle_time{90};
constexpr std::size_t chunk_buffer_size = 16 * 1024;
// What a discarded body may still send before its connection is closed rather than kept.
constexpr std::size_t max_discarded_bytes = 64 * 1024;
constexpr std::chrono::seconds max_discard_time{5};
// Real services with cookies and tracing headers pass Beast's default of 8 KiB.
constexpr std::uint32_t max_header_bytes = 64 * 1024;

bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isalnum(u)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char);
}

std::string origin_key(const Url& url) {
  return fmt::format("{}://{}:{}", url.secure ? "https" : "http", url.host, url.port);
}

// "30 s", or "250 ms" for the short bounds of tests.
std::string describe(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return fmt::format("{} s", bound.count() / 1000);
  return fmt::format("{} ms", bound.count());
}

}  // namespace

// One kept-alive connection: a bare socket, or for a secure one the socket under the TLS layer.
struct Connection {
  Connection(const asio::any_io_executor& executor, ssl::context* tls) : plain(executor) {
    if (tls) secure.emplace(executor, *tls);
  }

  tcp::socket& socket() { return secure ? secure->next_layer() : plain; }

  // Runs one Beast operation on the TLS stream or on the bare socket.
  template <class Op>
  auto on_stream(Op&& op) {
    return secure ? op(*secure) : op(plain);
  }

  // A connection is worth reusing only while the peer has neither closed it nor sent
  // anything unasked.
  bool still_usable() {
    if (!socket().is_open()) return false;
    char byte;
    const auto got = ::recv(socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  tcp::socket plain;
  std::optional<ssl::stream<tcp::socket>> secure;
  beast::flat_buffer buffer;
  std::chrono::steady_clock::time_point idle_since{};
};

namespace {

// The TLS settings of every secure connection; nothing when OpenSSL refuses one. The system's
// trusted roots that cannot be read leave none, and handshakes then fail their verification.
std::optional<ssl::context> new_tls_context() {
  ssl::context tls{ssl::context::tls_client};
  error_code ignored;
  tls.set_default_verify_paths(ignored);
  tls.set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  static constexpr unsigned char alpn[] = "\x08http/1.1";
  if (SSL_CTX_set_alpn_protos(tls.native_handle(), alpn, sizeof alpn - 1) != 0) return std::nullopt;
  return tls;
}

}  // namespace

struct Client::Pool {
  std::string user_agent;
  Timeouts timeouts;
  mutable std::mutex mutex;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle;

  std::unique_ptr<Connection> take(const std::string& key) {
    std::lock_guard lock(mutex);
    auto& list = idle[key];
    while (!list.empty()) {
      auto conn = std::move(list.back());
      list.pop_back();
      if (std::chrono::steady_clock::now() - conn->idle_since < max_idle_time && conn->still_usable()) return conn;
    }
    return nullptr;
  }

  // Made at the first secure connection, not with the client at start-up: OpenSSL's set-up
  // and the system's roots take tens of milliseconds and a few megabytes.
  ssl::context* tls() {
    std::call_once(tls_made_, [this] { tls_ = new_tls_context(); });
    return tls_ ? &*tls_ : nullptr;
  }

  void give_back(const std::string& key, std::unique_ptr<Connection> conn) {
    conn->idle_since = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex);
    auto& list = idle[key];
    if (list.size() < max_idle_per_origin) list.push_back(std::move(conn));
  }

 private:
  std::once_flag tls_made_;
  std::optional<ssl::context> tls_;
};

// Reads a reply's status and headers only; its body type is chosen once it is the final reply.
using HeadParser = bhttp::response_parser<bhttp::empty_body>;

struct Response::State {
  explicit State(HeadParser&& head) : parser(std::move(head)) {}

  std::shared_ptr<Client::Pool> pool;
  std::string key;
  std::unique_ptr<Connection> conn;
  bhttp::response_parser<bhttp::buffer_body> parser;
  std::uint16_t status = 0;
  std::vector<Header> headers;
  std::array<char, chunk_buffer_size> chunk{};
  // For a reply that is no stream: when it must have ended.
  std::optional<std::chrono::steady_clock::time_point> complete_by;
  bool finished = false;
  // Why the last read timed out; empty while none did.
  std::string timed_out_because;
  // How many held bytes the parser last found too few, 0 when it moved on.
  std::size_t too_few = 0;

  // Each byte reaches the parser once, and only bytes it has not yet seen can move it on:
  // after it asked for more, the held bytes go to it again only once a line end has been
  // added and five are held. Beast's chunk parser asserts, in debug builds, when a last
  // chunk comes back with less ("0\r\n" and then only "\r").
  bool worth_parsing() const {
    const auto& held = conn->buffer;
    if (held.size() == 0) return false;
    if (too_few == 0) return true;
    const auto* bytes = static_cast<const char*>(held.data().data());
    return held.size() >= 5 && std::string_view(bytes + too_few, held.size() - too_few).contains('\n');
  }

  // Feeds the parser what the connection's buffer holds; need_more when that is nothing, or
  // too little to move it on.
  error_code parse_held_bytes() {
    if (!worth_parsing()) return bhttp::error::need_more;
    auto& held = conn->buffer;
    error_code ec;
    const std::size_t used = parser.put(held.data(), ec);
    held.consume(used);
    if (!ec && used == 0) ec = bhttp::error::need_more;
    too_few = ec == bhttp::error::need_more ? held.size() : 0;
    return ec;
  }

  // Adds what the socket has next to the connection's buffer, waiting no longer than the
  // longest silence, nor past the end of a reply that is no stream. The end of the
  // connection ends a body that runs until then.
  Task<error_code> receive() {
    const auto& bounds = pool->timeouts;
    const auto silence_ends = std::chrono::steady_clock::now() + bounds.between_bytes;
    const bool whole_due_first = complete_by && *complete_by < silence_ends;
    auto& held = conn->buffer;
    auto read = conn->on_stream(
        [&](auto& stream) { return stream.async_read_some(held.prepare(chunk_buffer_size), use_tuple); });
    auto outcome = co_await with_deadline(std::move(read), whole_due_first ? *complete_by : silence_ends);
    if (!outcome) {
      timed_out_because = whole_due_first ? fmt::format("the reply was not complete within {}", describe(bounds.reply))
                                          : fmt::format("nothing received for {}", describe(bounds.between_bytes));
      co_return asio::error::timed_out;
    }
    auto [ec, got] = *outcome;
    held.commit(got);
    if (ec == asio::error::eof) {
      ec = {};
      parser.put_eof(ec);
    }
    co_return ec;
  }

  // The body is complete: the connection goes back to the pool when the server keeps it.
  // A connection that switched protocols (101) speaks HTTP no more and is never reused.
  void finish() {
    finished = true;
    if (conn && parser.is_done() && parser.keep_alive() && status != 101) pool->give_back(key, std::move(conn));
    conn.reset();
  }

  ~State() {
    if (conn && parser.is_done()) finish();
  }
};

Response::Response(std::unique_ptr<State> state) : state_(std::move(state)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::uint16_t Response::status() const { return state_->status; }
const std::vector<Header>& Response::headers() const { return state_->headers; }
bool Response::timed_out() const { return !state_->timed_out_because.empty(); }

Task<std::expected<std::optional<std::string>, std::string>> Response::next_chunk() {
  State& s = *state_;
  while (!s.finished) {
    if (s.parser.is_done()) {
      s.finish();
      break;
    }
    auto& body = s.parser.get().body();
    body.data = s.chunk.data();
    body.size = s.chunk.size();
    // What came with the head or the last read is parsed at once; the socket is waited on
    // only when that gave nothing, and what the wait brings is parsed on the next pass.
    error_code ec = s.parse_held_bytes();
    if (ec == bhttp::error::need_more && body.size == s.chunk.size()) {
      ec = co_await s.receive();
      if (!ec) continue;
    }
    if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      // A connection cut off inside a body cannot be used again.
      s.conn.reset();
      s.finished = true;
      const std::string why = s.timed_out_because.empty() ? ec.message() : "timed out: " + s.timed_out_because;
      co_return std::unexpected(fmt::format("error reading response body: {}", why));
    }
    const std::size_t got = s.chunk.size() - body.size;
    if (got > 0) co_return std::optional<std::string>(std::string(s.chunk.data(), got));
  }
  co_return std::optional<std::string>();
}

namespace {

// Reads the body to its end, when the connection goes back to the pool; after a failure,
// or once the body passes the bound, the connection goes with the response.
Task<> read_to_end(Response response) {
  std::size_t seen = 0;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk || !*chunk) co_return;
    seen += (*chunk)->size();
    if (seen > max_discarded_bytes) co_return;
  }
}

Task<> discard_body(Response response) {
  auto read = read_to_end(std::move(response));
  co_await deadline_passed(std::move(read), std::chrono::steady_clock::now() + max_discard_time);
}

}  // namespace

void Response::discard() && {
  if (!state_ || state_->finished || !state_->conn) return;
  if (state_->parser.is_done()) return state_->finish();
  runtime().spawn(discard_body(Response(std::move(state_))));
}

Task<std::expected<std::string, std::string>> Response::read_all() {
  std::string whole;
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) co_return whole;
    whole += **chunk;
  }
}

namespace {

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

Task<std::expected<std::unique_ptr<Connection>, std::string>> connect(Client::Pool& pool, const Url& url) {
  const auto executor = co_await asio::this_coro::executor;
  auto endpoints = co_await resolve(url.host, std::to_string(url.port));
  if (!endpoints) co_return failure("dns error: " + endpoints.error().message());

  ssl::context* tls = url.secure ? pool.tls() : nullptr;
  if (url.secure && !tls) co_return failure("tls error: the HTTP client could not offer HTTP/1.1 to TLS servers");
  auto conn = std::make_unique<Connection>(executor, tls);
  auto& socket = conn->socket();
  const auto connect_error = co_await connect_first(socket, *endpoints, [&socket](tcp::endpoint to) -> Task<error_code> {
    auto [error] = co_await socket.async_connect(to, use_tuple);
    co_return error;
  });
  if (connect_error) co_return failure("tcp connect error: " + connect_error.message());
  error_code ignored;
  conn->socket().set_option(tcp::no_delay(true), ignored);

  if (conn->secure) {
    auto& stream = *conn->secure;
    // Name the server (SNI) unless it is addressed by an IP literal, and check its name.
    if (!url.host_is_ip) {
      SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(url.host.c_str()));
    }
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(url.host));
    auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (handshake_error) co_return failure("tls handshake error: " + handshake_error.message());
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &protocol, &length);
    if (length != 0 && std::string_view(reinterpret_cast<const char*>(protocol), length) != "http/1.1") {
      co_return failure("tls handshake error: the server chose a protocol other than HTTP/1.1");
    }
  }
  co_return conn;
}

bhttp::request<bhttp::string_body> wire_request(const Request& request, const Url& url, const std::string& user_agent) {
  bhttp::request<bhttp::string_body> wire;
  wire.method_string(request.method);
  wire.target(url.target);
  wire.version(11);
  wire.insert("host", url.authority);
  wire.insert("user-agent", user_agent);
  const bool names_accept = std::ranges::any_of(
      request.headers, [](const Header& h) { return beast::iequals(h.name, "accept"); });
  if (!names_accept) wire.insert("accept", "*/*");  // a request's own Accept replaces ours
  for (const auto& h : request.headers) wire.insert(h.name, h.value);
  const bool may_carry_body = request.method == "POST" || request.method == "PUT";
  if (request.body || may_carry_body) {
    wire.insert("content-length", std::to_string(request.body ? request.body->size() : 0));
  }
  if (request.body) wire.body() = *request.body;
  return wire;
}

// A 101 is the final reply only to a request that asked to switch protocols.
bool asks_for_upgrade(const Request& request) {
  return std::any_of(request.headers.begin(), request.headers.end(), [](const Header& h) {
    return beast::iequals(h.name, "upgrade");
  });
}

// Reads replies until the final one: interim 1xx replies (103 Early Hints, 100 Continue)
// are skipped, and so is a 101 that was not asked for.
Task<error_code> read_final_head(Connection& conn, std::optional<HeadParser>& head, bool upgrade_asked) {
  for (;;) {
    head.emplace();
    head->header_limit(max_header_bytes);
    head->body_limit(boost::none);  // event streams have no end fixed in advance
    // Beast's own limit applies to the part not parsed yet: header lines that arrive in
    // several reads are counted here.
    std::size_t header_bytes = 0;
    while (!head->is_header_done()) {
      auto [error, parsed] = co_await conn.on_stream(
          [&](auto& stream) { return bhttp::async_read_some(stream, conn.buffer, *head, use_tuple); });
      if (error) co_return error;
      header_bytes += parsed;
      if (header_bytes > max_header_bytes) co_return bhttp::error::header_limit;
    }
    const unsigned status = head->get().result_int();
    if (status / 100 != 1 || (status == 101 && upgrade_asked)) co_return error_code{};
  }
}

std::optional<std::string> unusable_part(const Request& request) {
  if (!is_valid_header_value(request.method) || request.method.empty()) return "invalid method";
  for (const auto& h : request.headers) {
    // The value is not named: it may be a credential.
    if (!is_valid_header_name(h.name)) return "invalid header name";
    if (!is_valid_header_value(h.value)) return fmt::format("invalid value for header `{}`", h.name);
  }
  return std::nullopt;
}

}  // namespace

Client::Client(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
Client::~Client() = default;

std::shared_ptr<Client> Client::create(ClientSettings settings) {
  auto pool = std::make_shared<Pool>();
  pool->user_agent = std::move(settings.user_agent);
  pool->timeouts = settings.timeouts;
  return std::shared_ptr<Client>(new Client(std::move(pool)));
}

const Timeouts& Client::timeouts() const { return pool_->timeouts; }

std::size_t Client::idle_connections() const {
  std::lock_guard lock(pool_->mutex);
  std::size_t n = 0;
  for (const auto& [key, list] : pool_->idle) n += list.size();
  return n;
}

Task<std::expected<Response, std::string>> Client::send(Request request) {
  const auto fail = [&](std::string_view kind, std::string_view detail) {
    // A refused URL may hold any bytes: the text stays on one line.
    return std::unexpected(fmt::format("{} for url ({}): {}", kind, escape_controls(request.url), detail));
  };
  auto url = parse_url(request.url);
  if (!url) co_return fail("builder error", url.error());
  if (auto fault = unusable_part(request)) co_return fail("builder error", *fault);

  // Abandoned at the bound wherever it stands; its connection goes with it.
  const auto bound = pool_->timeouts.reply;
  const auto due = std::chrono::steady_clock::now() + bound;
  auto exchanged = exchange(request, *url, due);
  auto bounded = with_deadline(std::move(exchanged), due);
  auto outcome = co_await std::move(bounded);
  if (!outcome) co_return fail("error sending request", fmt::format("timed out: no reply within {}", describe(bound)));
  if (!*outcome) co_return fail("error sending request", outcome->error());
  co_return std::move(**outcome);
}

Task<std::expected<Response, std::string>> Client::exchange(const Request& request, const Url& url,
                                                            std::chrono::steady_clock::time_point complete_by) {
  const std::string key = origin_key(url);
  auto conn = pool_->take(key);
  if (!conn) {
    auto fresh = co_await connect(*pool_, url);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    conn = std::move(*fresh);
  }

  auto wire = wire_request(request, url, pool_->user_agent);
  auto [write_error, written] =
      co_await conn->on_stream([&](auto& stream) { return bhttp::async_write(stream, wire, use_tuple); });
  if (write_error) co_return std::unexpected(write_error.message());

  std::optional<HeadParser> head;
  const error_code read_error = co_await read_final_head(*conn, head, asks_for_upgrade(request));
  if (read_error == bhttp::error::header_limit)
    co_return std::unexpected(fmt::format("the reply's headers pass {} KiB", max_header_bytes / 1024));
  if (read_error) co_return std::unexpected(read_error.message());

  auto state = std::make_unique<Response::State>(std::move(*head));
  state->pool = pool_;
  state->key = key;

  const auto& reply = state->parser.get();
  state->status = static_cast<std::uint16_t>(reply.result_int());
  if (!request.stream || !is_success(state->status)) state->complete_by = complete_by;
  for (const auto& field : reply) state->headers.push_back({std::string(field.name_string()), std::string(field.value())});
  state->conn = std::move(conn);
  co_return Response(std::move(state));
}

}  // namespace kw::core::http
