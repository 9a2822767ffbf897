#pragma once
// The one HTTP client of the program: HTTP/1.1 only, TLS verified against the system CA
// store with host-name checks and SNI, and a keep-alive connection pool shared by every
// request. No wait is unbounded: a request gets its reply's head within one bound, name
// look-up included, and the whole reply within the same bound unless it is a stream, whose
// body never falls silent for longer than another. A caller may stop waiting sooner by
// abandoning the request (cancelling the awaiting coroutine, for example by racing it
// against a deadline of its own).
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/header_value.hpp"
#include "base/runtime.hpp"

namespace kw::core::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

struct Request {
  std::string method;  // "GET", "POST", "PUT"
  std::string url;
  std::vector<Header> headers;      // sent in this order, after the client's own
  std::optional<std::string> body;  // with its own "Content-Type" among `headers`
  // A successful reply's body may then go on for as long as bytes keep coming (an event
  // stream, a download with a watch of its own). Any other reply, a stream's failure reply
  // too, ends within the reply bound of the request's start.
  bool stream = false;
};

// How long the client waits for the service before it fails a request as unreachable.
struct Timeouts {
  // From the start of a request to its reply's status and headers (name look-up,
  // connection, TLS handshake and the request's own bytes included), and to the end of a
  // reply that is no stream.
  std::chrono::milliseconds reply{std::chrono::seconds(30)};
  // The longest silence inside a body; long enough for a solve that thinks before its
  // first byte.
  std::chrono::milliseconds between_bytes{std::chrono::seconds(90)};
};

struct ClientSettings {
  std::string user_agent;
  Timeouts timeouts{};
};

class Client;
struct Url;

// A reply whose status and headers have arrived; the body is read on demand, piece by
// piece or whole. A reply dropped before its body was read closes its connection.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  std::uint16_t status() const;
  const std::vector<Header>& headers() const;

  // The next piece of the body as it arrives; nullopt at its end. An error text describes
  // a failure while the body was being received.
  Task<std::expected<std::optional<std::string>, std::string>> next_chunk();

  // The rest of the body, whole.
  Task<std::expected<std::string, std::string>> read_all();

  // The last read failed because the body stayed silent, or the reply went on, past the
  // client's bound: the service stopped answering, rather than sending something broken.
  bool timed_out() const;

  // Leaves the rest of the body unread. It is read in the background and thrown away, and
  // the connection goes back to the pool once the body ends, so that the next request need
  // not open one; a body that goes on for long closes it instead.
  void discard() &&;

 private:
  friend class Client;
  struct State;
  explicit Response(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class Client {
 public:
  // Throws when the TLS settings cannot be built.
  static std::shared_ptr<Client> create(ClientSettings settings);
  ~Client();

  // Sends the request once and waits for the status and headers, at most the reply bound.
  // The error text is the client's one-line description of a failure to send or of getting
  // no reply; nothing is sent when the URL or a header cannot be used.
  Task<std::expected<Response, std::string>> send(Request request);

  const Timeouts& timeouts() const;

  // Idle connections kept for reuse (for tests).
  std::size_t idle_connections() const;

  struct Pool;

 private:
  explicit Client(std::shared_ptr<Pool> pool);
  // Connection, request and the reply's head, without a bound of its own; a reply that is
  // no stream is to end by `complete_by`.
  Task<std::expected<Response, std::string>> exchange(const Request& request, const Url& url,
                                                      std::chrono::steady_clock::time_point complete_by);
  std::shared_ptr<Pool> pool_;
};

using kw::is_valid_header_value;

}  // namespace kw::core::http
