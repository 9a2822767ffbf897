#pragma once
// The one HTTP client of the program: HTTP/1.1 only, TLS verified against the system CA
// store with host-name checks and SNI, a keep-alive connection pool shared by every
// request, and no time-outs. A request ends early only when its caller abandons it
// (cancels the awaiting coroutine, for example by racing it against a deadline).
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
};

struct ClientSettings {
  std::string user_agent;
};

class Client;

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

  // Sends the request once and waits for the status and headers. The error text is the
  // client's one-line description of a failure to send or of getting no reply; nothing
  // is sent when the URL or a header cannot be used.
  Task<std::expected<Response, std::string>> send(Request request);

  // Idle connections kept for reuse (for tests).
  std::size_t idle_connections() const;

  struct Pool;

 private:
  explicit Client(std::shared_ptr<Pool> pool);
  std::shared_ptr<Pool> pool_;
};

using kw::is_valid_header_value;

}  // namespace kw::core::http
