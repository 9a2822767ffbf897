#pragma once
// Handing a connection over to a WebSocket server once its HTTP request asked for an
// upgrade: the test servers read the request, a taker (the fake relay) answers it.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace kw::test {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;
using TlsSocket = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Each runs on the server's own thread; the connection lives on in the taker. The TLS one is
// apart so that what serves plain connections only (the stand-in) builds no TLS WebSocket.
class UpgradeTaker {
 public:
  virtual ~UpgradeTaker() = default;
  virtual void take(boost::asio::ip::tcp::socket socket, UpgradeRequest request, boost::beast::flat_buffer buffer) = 0;
};

class TlsUpgradeTaker {
 public:
  virtual ~TlsUpgradeTaker() = default;
  virtual void take(TlsSocket socket, UpgradeRequest request, boost::beast::flat_buffer buffer) = 0;
};

// A request the taker wants: an upgrade to a WebSocket.
bool asks_for_websocket(const UpgradeRequest& request);

}  // namespace kw::test
