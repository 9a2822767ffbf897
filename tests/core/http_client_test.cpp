#include "core/http/client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "base/log.hpp"
#include "core/http/status_text.hpp"
#include "core/service_api.hpp"
#include "service_fixture.hpp"
#include "support/descriptors.hpp"
#include "support/hanging_look_up.hpp"
#include "support/tls_server.hpp"

using namespace kw;
using namespace kw::core;
using test::Reply;
using test::run;

namespace {

// Leaves the timeouts at their defaults; the tests about time bounds create their own clients with
// short ones.
std::shared_ptr<http::Client> make_client() { return http::Client::create({.user_agent = "kestrowl"}); }

// Sends and reads the whole reply: the status and the body, or the error text.
Task<std::expected<std::pair<std::uint16_t, std::string>, std::string>> fetch(std::shared_ptr<http::Client> client,
                                                                              http::Request request) {
  // The client and the request are taken by value, so they live in the coroutine's frame for as
  // long as it is suspended. An error from either step comes back in the same slot, and only its
  // text tells them apart.
  auto response = co_await client->send(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  auto body = co_await response->read_all();
  if (!body) co_return std::unexpected(body.error());
  co_return std::pair{response->status(), std::move(*body)};
}

using Headers = std::vector<std::pair<std::string, std::string>>;

}  // namespace

TEST(HttpClient, ExactRequestBytes) {
  test::FakeService service;
  service.on("GET", "/me", Reply::json(200, "{}"));
  service.on("POST", "/auth/login", Reply::json(200, "{}"));
  service.on("POST", "/session/start", Reply::json(200, "{}"));
  auto client = make_client();
  const auto host = "127.0.0.1:" + std::to_string(service.port());

  ASSERT_TRUE(run(fetch(client, service_request("GET", service.base_url(), "/me", {bearer("tok")}))));
  ASSERT_TRUE(run(fetch(client, service_request("POST", service.base_url(), "/auth/login", {},
                                                json::Json{{"email", "e"}, {"password", "p"}}))));
  // A tab and the UTF-8 bytes of é are allowed in a header value and must arrive unaltered, unlike
  // the control characters refused further down.
  ASSERT_TRUE(run(fetch(client, service_request("POST", service.base_url(), "/session/start",
                                                {bearer("tok"), {"X-Device-Id", "dev"}, {"X-Device-Name", "Pé\tc"}}))));

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The comparison covers order and letter case as well as values: the client's own headers are
  // lower case and come first, and the caller's keep their spelling.
  EXPECT_EQ(requests[0].headers,
            (Headers{{"host", host}, {"user-agent", "kestrowl"}, {"accept", "*/*"}, {"Authorization", "Bearer tok"}}));
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].headers, (Headers{{"host", host},
                                          {"user-agent", "kestrowl"},
                                          {"accept", "*/*"},
                                          {"Content-Type", "application/json"},
                                          {"content-length", "28"}}));
  // These are the 28 bytes announced in content-length: 13 up to and including the comma, 15 after
  // it.
  EXPECT_EQ(requests[1].body, R"({"email":"e","password":"p"})");
  // A body-less POST: no Content-Type, no Expect, a zero length.
  EXPECT_EQ(requests[2].headers, (Headers{{"host", host},
                                          {"user-agent", "kestrowl"},
                                          {"accept", "*/*"},
                                          {"Authorization", "Bearer tok"},
                                          {"X-Device-Id", "dev"},
                                          {"X-Device-Name", "Pé\tc"},
                                          {"content-length", "0"}}));
  // Three requests in a row reuse one kept-alive connection.
  EXPECT_EQ(service.connections_accepted(), 1u);
}

// A restart must not hand the new program the connections kept for reuse.
TEST(HttpClient, AKeptConnectionIsNotInheritedByAProgramStartedLater) {
  test::FakeService service;
  service.on("GET", "/me", Reply::json(200, "{}"));
  auto client = make_client();
  ASSERT_TRUE(run(fetch(client, service_request("GET", service.base_url(), "/me"))));
  // The connection must already be waiting for reuse, or there would be no open socket to examine
  // below.
  ASSERT_EQ(client->idle_connections(), 1u);
  const auto sockets = test::sockets_connected_to(service.port());
  ASSERT_EQ(sockets.size(), 1u);
  // With this flag the kernel closes the descriptor when the process executes another program.
  EXPECT_TRUE(test::is_close_on_exec(sockets[0]));
}

TEST(HttpClient, DoubledSlashIsSentUnchanged) {
  test::FakeService service;
  service.on("GET", "//me", Reply::json(200, "{}"));
  // The base ends in a slash and the path begins with one. They are joined as they stand, because
  // to a server //me and /me are different targets.
  auto reply = run(fetch(make_client(), service_request("GET", service.base_url() + "/", "/me")));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->first, 200);
  EXPECT_EQ(service.requests().at(0).target, "//me");
}

TEST(HttpClient, UnusableRequestsSendNothing) {
  test::FakeService service;
  auto client = make_client();
  // A line break in a value would end its header and let the rest pass as another, so such a value
  // is refused, and the error names only the header. The value with a zero byte is built with its
  // length, 3, since a plain literal would stop after the first letter. The last three cases fail
  // on the URL instead.
  struct Case {
    http::Request request;
    std::string error_part;
  } cases[] = {
      {service_request("GET", service.base_url(), "/me", {{"X-Device-Id", "dev\nSECRET"}}),
       "invalid value for header `X-Device-Id`"},
      {service_request("GET", service.base_url(), "/me", {bearer("to\rSECRET")}), "invalid value for header `Authorization`"},
      {service_request("GET", service.base_url(), "/me", {{"X-Device-Id", std::string("a\0b", 3)}}),
       "invalid value for header"},
      {service_request("GET", service.base_url(), "/me", {{"X-Device-Id", "del\x7f"}}), "invalid value for header"},
      {service_request("GET", "", "/me"), "relative URL without a base"},
      {service_request("GET", "not a url", "/me"), "relative URL without a base"},
      {service_request("GET", "ftp://127.0.0.1", "/me"), "URL scheme is not allowed"},
  };
  for (auto& c : cases) {
    auto reply = run(fetch(client, c.request));
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().find(c.error_part), std::string::npos) << reply.error();
    EXPECT_EQ(reply.error().find("SECRET"), std::string::npos);  // a header value never shows
  }
  // The refusal comes before any connection is opened, not merely before the bytes are written.
  EXPECT_EQ(service.connections_accepted(), 0u);
}

TEST(HttpClient, TransportFailures) {
  // The port of a service that has already gone out of scope is one where nothing should be
  // listening, which gives a refused connection without a fixed port number.
  std::uint16_t closed_port;
  {
    test::FakeService gone;
    closed_port = gone.port();
  }
  test::FakeService service;
  service.on("GET", "/truncated", Reply::truncated(200, R"({"balance)", 100));
  service.on("GET", "/closed", Reply::close());
  service.on("GET", "/garbage", Reply::raw("SPDY/9 what\r\n\r\n"));
  auto client = make_client();

  const auto refused_url = "http://127.0.0.1:" + std::to_string(closed_port) + "/me";
  // Calls send alone, so the error is known to come from that step and to carry the full URL.
  auto refused = run(client->send(http::Request{"GET", refused_url, {}, {}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "error sending request for url (" + refused_url + "): tcp connect error: Connection refused");

  // The status arrived, the body did not: the failure belongs to reading the body.
  auto truncated = run(client->send(service_request("GET", service.base_url(), "/truncated")));
  ASSERT_TRUE(truncated);
  EXPECT_EQ(truncated->status(), 200);
  auto body = run(truncated->read_all());
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().starts_with("error reading response body: ")) << body.error();

  // A connection closed without a reply and a first line that is not HTTP both fail before there
  // is a status, so the error belongs to sending.
  for (const char* path : {"/closed", "/garbage"}) {
    auto reply = run(client->send(service_request("GET", service.base_url(), path)));
    ASSERT_FALSE(reply) << path;
    EXPECT_TRUE(reply.error().starts_with("error sending request for url (" + service.base_url() + path + "): "))
        << reply.error();
  }
}

TEST(HttpClient, SelfSignedServerIsRefused) {
  test::SelfSignedTlsServer server;
  auto client = make_client();
  auto reply = run(fetch(client, http::Request{"GET", server.base_url() + "/me", {}, {}}));
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("tls handshake error: "), std::string::npos) << reply.error();
  EXPECT_NE(reply.error().find("certificate verify failed"), std::string::npos) << reply.error();
  // The client gives up during the handshake, so no request is ever sent over this connection.
  EXPECT_EQ(server.handshakes_completed(), 0u);
  EXPECT_EQ(server.last_server_name(), "");  // no SNI for an IP literal
  // ALPN puts a length byte before each protocol name: 8 for the eight characters of http/1.1. It
  // is the only protocol offered.
  EXPECT_EQ(server.last_alpn_offer(), "\x08http/1.1");

  // By name: SNI carries it, and the certificate is still refused.
  const auto by_name = "https://localhost:" + std::to_string(server.port()) + "/me";
  auto named = run(fetch(client, http::Request{"GET", by_name, {}, {}}));
  ASSERT_FALSE(named);
  EXPECT_NE(named.error().find("certificate verify failed"), std::string::npos) << named.error();
  EXPECT_EQ(server.last_server_name(), "localhost");
  EXPECT_EQ(server.handshakes_completed(), 0u);
}

TEST(HttpClient, StatusFirstThenBodyPiecesAsTheyArrive) {
  test::FakeService service;
  // The body never ends: the pieces that came must be delivered all the same.
  service.on("POST", "/stream", Reply::chunked(201, {"data: one\n\n", "data: two\n\n"}, std::chrono::milliseconds(20), false));
  auto client = make_client();
  // The lambda captures nothing: the client and the URL are parameters, kept in the coroutine's
  // own frame while it is suspended.
  auto pieces = run([](std::shared_ptr<http::Client> c, std::string url) -> Task<std::vector<std::string>> {
    http::Request request{"POST", std::move(url), {}, "{}"};
    auto response = co_await c->send(std::move(request));
    std::vector<std::string> got{std::to_string(response->status())};
    std::string text;
    // Stops by counting, at 11 + 11 = 22 bytes. Waiting for the end of the body instead would
    // hang, since this one has none.
    while (text.size() < std::string_view("data: one\n\ndata: two\n\n").size()) {
      auto chunk = co_await response->next_chunk();
      // There are three outcomes to tell apart: an error, an empty optional at the end of the
      // body, and a piece. Either of the first two gives a one-element result, which fails the
      // size check below.
      if (!chunk || !*chunk) co_return std::vector<std::string>{chunk ? "end" : chunk.error()};
      text += **chunk;
      got.push_back(**chunk);
    }
    co_return got;
  }(client, service.base_url() + "/stream"));
  // The status and at least two pieces; more are allowed, because the second event may arrive in
  // parts.
  ASSERT_GE(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "201");
  EXPECT_EQ(pieces[1], "data: one\n\n");
}

TEST(HttpClient, ReplyThatNeverComesCanBeAbandoned) {
  test::FakeService service;
  service.on("GET", "/never", Reply::never());
  service.on("GET", "/ok", Reply::json(200, "{}"));
  auto client = make_client();
  // Abandoned once the service holds the request, however slowly the machine got there.
  auto received = [&]() -> Task<> {
    while (service.count("GET", "/never") == 0) co_await sleep_for(std::chrono::milliseconds(5));
  };
  auto outcome = run([&]() -> Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    // Nothing is sent yet: an awaitable starts only when it is awaited, here together with the
    // watcher.
    auto request = fetch(client, service_request("GET", service.base_url(), "/never"));
    // The operator runs both, takes the first to finish and cancels the other. Index 0 would mean
    // that the request had finished, which it cannot do while the service stays silent.
    auto winner = co_await (std::move(request) || received());
    co_return winner.index() == 0;
  }());
  EXPECT_FALSE(outcome);  // the service had it first and the request was dropped
  // The abandoned connection is not reused: the next request gets its own.
  auto ok = run(fetch(client, service_request("GET", service.base_url(), "/ok")));
  ASSERT_TRUE(ok) << ok.error();
  // One connection for the dropped request and one for the second. A late reply to the first could
  // otherwise be taken for the answer to the second.
  EXPECT_EQ(service.connections_accepted(), 2u);
}

// What is left of a body that is not wanted is read in the background: a body that then
// ends leaves its connection for the next request; one that goes on past the bound closes it.
TEST(HttpClient, ADiscardedBodyKeepsItsConnectionOnlyWhenItEnds) {
  // The first case sends a few more bytes and the end of the body. The second sends 70 KiB, past
  // the 64 KiB bound, and no end, so that only the bound can stop the reading.
  struct Case {
    const char* name;
    std::string rest;
    bool ends;
  } cases[] = {
      {"the end follows", "data: more\n\n", true},
      {"more than 64 KiB follows, no end", std::string(70 * 1024, 'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeService service;
    service.on_live("GET", "/stream");
    service.on("GET", "/ok", Reply::json(200, "{}"));
    auto client = make_client();
    auto first_piece = [&]() -> Task<std::string> {
      auto response = co_await client->send(service_request("GET", service.base_url(), "/stream"));
      if (!response) co_return response.error();
      auto chunk = co_await response->next_chunk();
      // Gives up the response after one piece, while the body is still open. What happens to the
      // connection is decided later, by what the service pushes next.
      std::move(*response).discard();
      co_return chunk && *chunk ? **chunk : std::string("no piece");
    };
    // The stream is made when the request comes, while the request waits for its first piece.
    std::thread push([&] { service.live("GET", "/stream", 0)->push("data: first\n\n"); });
    EXPECT_EQ(run(first_piece()), "data: first\n\n");
    // The thread uses the service by reference, so it must be finished before this round's service
    // is destroyed.
    push.join();
    const auto live = service.live("GET", "/stream", 0);
    live->push(c.rest);
    if (c.ends) live->end();
    // The rest of the body is read in the background, so its result can only be polled for. The
    // limit turns a result that never comes into a failed expectation below instead of a hang.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((c.ends ? client->idle_connections() == 0 : !live->closed_by_client()) &&
           std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The two checks exclude each other: either the connection is idle and open, or it is closed
    // and not in the pool.
    EXPECT_EQ(client->idle_connections(), c.ends ? 1u : 0u);
    EXPECT_EQ(live->closed_by_client(), !c.ends);
    ASSERT_TRUE(run(fetch(client, service_request("GET", service.base_url(), "/ok"))));
    // A second accepted connection means that the first was not reused.
    EXPECT_EQ(service.connections_accepted(), c.ends ? 1u : 2u);
  }
}

TEST(HttpClient, ServerClosingAnIdleConnectionIsNoFailure) {
  test::FakeService service;
  service.on("GET", "/bye", Reply::json(200, "{}").header("Connection", "close"));
  service.on("GET", "/ok", Reply::json(200, "{}"));
  auto client = make_client();
  ASSERT_TRUE(run(fetch(client, service_request("GET", service.base_url(), "/bye"))));
  // The reply announced that the server would close, so the connection must not be kept. Otherwise
  // the next request could be written to a socket that is already closing.
  EXPECT_EQ(client->idle_connections(), 0u);
  ASSERT_TRUE(run(fetch(client, service_request("GET", service.base_url(), "/ok"))));
  EXPECT_EQ(client->idle_connections(), 1u);
}

// Interim replies come before the final one; only a 101 that the request asked for ends
// the wait.
TEST(HttpClient, InterimRepliesAreSkipped) {
  // Each entry gives the raw bytes of the reply, whether the request asks for an upgrade, and the
  // status and body that must reach the caller.
  struct Case {
    const char* name;
    std::string bytes;
    bool upgrade;
    std::uint16_t status;
    std::string body;
  } cases[] = {
      {"early hints", "HTTP/1.1 103 Early Hints\r\nLink: </app.css>; rel=preload\r\n\r\n"
                      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello"},
      {"several", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
                  "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno",
       false, 404, "no"},
      {"101 not asked for", "HTTP/1.1 101 Switching Protocols\r\n\r\n"
                            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 200, "ok"},
      {"101 asked for", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       true, 101, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeService service;
    // All the replies go out as one string, so the final one may arrive in the same read as an
    // interim one. Bytes left over after an interim head must be kept for the next.
    service.on("GET", "/reply", Reply::raw(c.bytes));
    std::vector<http::Header> headers;
    // These request headers are the only difference that makes a 101 final; without them it is
    // passed over like any other interim reply.
    if (c.upgrade) headers = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}};
    auto client = make_client();
    auto reply = run(fetch(client, service_request("GET", service.base_url(), "/reply", headers)));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->first, c.status);
    // After the 101 the body is empty and reading it returns at once, although the reply has no
    // length.
    EXPECT_EQ(reply->second, c.body);
    // A connection that switched protocols never goes back to the pool.
    EXPECT_EQ(client->idle_connections(), c.status == 101 ? 0u : 1u);
  }
}

TEST(HttpClient, HeadersUpTo64KiB) {
  test::FakeService service;
  const auto with_cookies = [](std::size_t kib) {
    auto reply = Reply::json(200, R"({"balanceSeconds":1})");
    // Each header line is a little over 1000 bytes, so 20 of them stay far below 64 KiB (65536
    // bytes), while 80 come to over 81000.
    for (std::size_t i = 0; i < kib; ++i) reply.header("Set-Cookie", "c" + std::to_string(i) + "=" + std::string(1000, 'v'));
    return reply;
  };
  service.on("GET", "/me", with_cookies(20));
  service.on("GET", "/me/profile", with_cookies(80));
  auto client = make_client();

  auto small = run(fetch(client, service_request("GET", service.base_url(), "/me")));
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(small->first, 200);
  EXPECT_EQ(small->second, R"({"balanceSeconds":1})");

  // Sent through the service call rather than the fetch helper, which is why the error begins with
  // "network: ".
  auto big = run(send_to_service(*client, service_request("GET", service.base_url(), "/me/profile")));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "network: error sending request for url (" + service.base_url() +
                             "/me/profile): the reply's headers pass 64 KiB");
}

// Nothing of an IPv6 literal but the address reaches the request: a byte 0 once ended the
// address and let the rest into the Host header, a line of its own included.
TEST(HttpClient, AnIpv6HostCarriesTheAddressAlone) {
  using namespace std::string_literals;
  test::FakeService service({.address = "::1"});
  service.on("GET", "/me", Reply::json(200, "{}"));
  auto client = make_client();
  const auto port = std::to_string(service.port());

  auto plain = run(fetch(client, http::Request{"GET", "http://[::1]:" + port + "/me", {}, {}}));
  ASSERT_TRUE(plain) << plain.error();
  // The brackets belong in the Host header, since without them the colons of the address would run
  // into the one before the port.
  EXPECT_EQ(service.requests().at(0).header("host"), "[::1]:" + port);

  // The s suffix keeps the bytes after each zero; a plain literal would be cut to "[::1". The
  // third host has no zero byte but a zone name, which is refused as well.
  for (const auto& host : {"[::1\0\r\nX-Injected: yes\r\n]"s, "[::1\0\0\0p]"s, "[::1%lo]"s}) {
    const std::string url = "http://" + host + ":" + port + "/me";
    auto refused = run(fetch(client, http::Request{"GET", url, {}, {}}));
    ASSERT_FALSE(refused) << escape_controls(url);
    // The error shows the URL with its control characters escaped, so that a line break in the
    // host cannot break the message into lines.
    EXPECT_EQ(refused.error(), "builder error for url (" + escape_controls(url) + "): invalid IPv6 address");
  }
  // Still only the plain request from above: none of the refused hosts led to a connection.
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.connections_accepted(), 1u);
}

TEST(HttpClient, SchemesInAnyCase) {
  test::FakeService service;
  service.on("GET", "/me", Reply::json(200, "{}"));
  auto client = make_client();
  const auto rest = "://127.0.0.1:" + std::to_string(service.port()) + "/me";
  for (const std::string scheme : {"HTTP", "Http", "hTtP"}) {
    auto reply = run(fetch(client, http::Request{"GET", scheme + rest, {}, {}}));
    ASSERT_TRUE(reply) << scheme << ": " << reply.error();
    EXPECT_EQ(reply->first, 200);
  }
  // An upper-case https is https: the plain server cannot complete the TLS handshake.
  auto secure = run(fetch(client, http::Request{"GET", "HTTPS" + rest, {}, {}}));
  ASSERT_FALSE(secure);
  EXPECT_NE(secure.error().find("tls handshake error"), std::string::npos) << secure.error();
}

// A reply arrives in as many segments as the network makes of it: cut anywhere, it reads
// the same, each byte given to the parser once (Beast's debug assertions catch a byte given
// twice).
TEST(HttpClient, AReplyCutAtAnyByteReadsTheSame) {
  // The cases cover the three ways a body can end: a last chunk of size zero, a given length, and
  // the closing of the connection when there is neither.
  struct Case {
    const char* name;
    std::string bytes;
    std::string body;
  } cases[] = {
      {"chunked, empty", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "hello world"},
      {"with a length, empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
      {"with a length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", "hello world"},
      {"to the end of the connection", "HTTP/1.1 200 OK\r\n\r\nhello world", "hello world"},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<std::string>> splits;
    // Cuts at each inner byte, so neither segment is empty. The 38 bytes of the empty reply with a
    // length give 37 such pairs.
    for (std::size_t at = 1; at < c.bytes.size(); ++at) splits.push_back({c.bytes.substr(0, at), c.bytes.substr(at)});
    // One more split, with a segment for each byte, so that the parser meets all the boundaries in
    // a single reply, those inside line ends and chunk sizes included.
    std::vector<std::string> bytewise;
    for (const char byte : c.bytes) bytewise.emplace_back(1, byte);
    splits.push_back(bytewise);
    for (const auto& pieces : splits) {
      SCOPED_TRACE(fmt::format("{}, first segment {} bytes of {}", c.name, pieces[0].size(), pieces.size()));
      // A new service and a new client for each split, so no connection or leftover byte carries
      // over from the split before.
      test::FakeService service;
      service.on("GET", "/reply", Reply::segments(pieces));
      auto reply = run(fetch(make_client(), service_request("GET", service.base_url(), "/reply")));
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(reply->first, 200);
      EXPECT_EQ(reply->second, c.body);
    }
  }
}

TEST(HttpClient, AHungNameLookUpFailsTheRequestAtTheBound) {
  using namespace std::chrono_literals;
  // Must exist before the request is made, as it is what keeps the look-up of the name from
  // finishing.
  test::HangingLookUp hanging;
  auto client = http::Client::create({.user_agent = "kestrowl", .timeouts = {100ms, 100ms}});
  using Reply = std::optional<std::expected<std::pair<std::uint16_t, std::string>, std::string>>;
  // The outer optional stays empty until the coroutine has finished; the value inside it is the
  // reply or the error. It is shared so that a coroutine still waiting can write to it after the
  // test has returned.
  auto reply = std::make_shared<Reply>();
  // Owns what it uses: a request still waiting after the test must find it all there.
  const auto waiting = [](std::shared_ptr<http::Client> c, std::shared_ptr<Reply> out) -> Task<> {
    *out = co_await fetch(std::move(c), http::Request{"GET", "http://service.test/me", {}, {}});
  };
  // Without the bound this would wait for good: the watchdog fails the test instead.
  const bool still_waiting = runtime().block_on_until(waiting(client, reply), std::chrono::steady_clock::now() + 20s);
  ASSERT_FALSE(still_waiting) << "the request is still waiting for its look-up";
  // One look-up was begun and never answered, so the timeout struck during the look-up and not
  // while connecting.
  EXPECT_EQ(hanging.started(), 1);
  // Finished, and with an error: the first test looks at the optional, the second at the result
  // inside it.
  ASSERT_TRUE(*reply && !**reply);
  EXPECT_EQ((*reply)->error(), "error sending request for url (http://service.test/me): timed out: no reply within 100 ms");
}

// Only a stream's successful body may go on past the reply bound, for as long as bytes keep
// coming; every other reply, trickled or fallen silent, ends at the bound from the request.
TEST(HttpClient, AReplyThatIsNoStreamEndsWithinTheReplyBound) {
  using namespace std::chrono_literals;
  // 29 bytes, sent one at a time 15 ms apart, take over 400 ms. That is well past the reply bound
  // of 150 ms, while each gap stays far below the 1 s allowed for silence.
  const std::string body = R"({"balanceSeconds":1234567890})";
  std::vector<std::string> bytes;
  for (const char byte : body) bytes.emplace_back(1, byte);
  std::vector<std::string> head_bytes;
  // The head alone is 38 bytes, over half a second at 15 ms each, so the bound runs out before
  // there is a status.
  for (const char byte : std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")) head_bytes.emplace_back(1, byte);
  const std::string whole = "error reading response body: timed out: the reply was not complete within 150 ms";
  // The stream flag lifts the reply bound only once a successful head has arrived: a 500 on a
  // stream request, or a head that trickles in, still ends at 150 ms.
  struct Case {
    const char* name;
    Reply reply;
    bool stream;
    std::string outcome;  // the body, or the error
  } cases[] = {
      {"trickled", Reply::chunked(200, bytes, 15ms), false, whole},
      {"head, then silence", Reply::chunked(200, {"{"}, 0ms, false), false, whole},
      {"a stream's failure, trickled", Reply::chunked(500, bytes, 15ms), true, whole},
      {"a stream, trickled", Reply::chunked(200, bytes, 15ms), true, body},
      {"a stream, silent", Reply::chunked(200, {"{"}, 0ms, false), true,
       "error reading response body: timed out: nothing received for 1 s"},
      {"head trickled", Reply::segments(head_bytes, 15ms), true,
       "error sending request for url (URL): timed out: no reply within 150 ms"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeService service;
    service.on("GET", "/me", c.reply);
    // The first bound runs from the request to the complete reply, or to the head of a stream; the
    // second limits the silence between the pieces of a stream. Their different lengths show in
    // the error text which one struck.
    auto client = http::Client::create({.user_agent = "kestrowl", .timeouts = {150ms, 1s}});
    auto request = service_request("GET", service.base_url(), "/me");
    request.stream = c.stream;
    auto reply = run(fetch(client, request));
    std::string outcome = reply ? reply->second : reply.error();
    // The service's port is not fixed, so the URL is replaced by a constant word before the text
    // is compared.
    if (const auto at = outcome.find(request.url); at != std::string::npos) outcome.replace(at, request.url.size(), "URL");
    EXPECT_EQ(outcome, c.outcome);
  }
}
