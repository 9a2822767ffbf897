// The two kinds of the relay's byte stream. Every TLS template of the relay is instantiated
// here, once.
#include "relay/byte_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

namespace kw::relay {

namespace {

namespace ssl = asio::ssl;
using boost::system::error_code;

// The reads, writes and teardown of either kind: the held stream's own.
template <class Next>
class LayerOver : public ByteStream::Layer {
 public:
  template <class... Args>
  explicit LayerOver(Args&&... args) : next_(std::forward<Args>(args)...) {}

  // Each overload hands its run by value to the held stream, which takes it as a buffer sequence
  // through begin() and end(). On a TLS stream the bytes are plaintext here and are encrypted
  // below.
  void read_some(BufferRun<asio::mutable_buffer> buffers, ByteStream::IoHandler handler) override {
    next_.async_read_some(buffers, std::move(handler));
  }

  void write_some(BufferRun<asio::const_buffer> buffers, ByteStream::IoHandler handler) override {
    next_.async_write_some(buffers, std::move(handler));
  }

  // The using-declaration adds Beast's overloads to those found by argument type, so a SendLatch
  // picks its own teardown and an ssl::stream picks the one from Beast's websocket/ssl.hpp.
  void async_tear_down(boost::beast::role_type role, ByteStream::TeardownHandler handler) override {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, next_, std::move(handler));
  }

 protected:
  Next next_;
};

class PlainLayer final : public LayerOver<Transport> {
 public:
  explicit PlainLayer(const asio::any_io_executor& executor) : LayerOver(executor) {}

  Transport& transport() override { return next_; }
  // An empty optional means success: a plain connection needs no handshake before the upgrade.
  Task<std::optional<std::string>> secure(const WsUrl&) override { co_return std::nullopt; }
};

class TlsLayer final : public LayerOver<ssl::stream<Transport>> {
 public:
  TlsLayer(const asio::any_io_executor& executor, ssl::context& context) : LayerOver(executor, context) {}

  // The latch lies beneath TLS, so accepted() counts encrypted bytes here, handshake and record
  // overhead included.
  Transport& transport() override { return next_.next_layer(); }

  // Names the server (SNI) unless it is addressed by an IP literal, and checks its name.
  Task<std::optional<std::string>> secure(const WsUrl& url) override {
    // This must come before the handshake, since the name travels in the ClientHello. The SNI
    // standard does not permit IP literals there.
    if (!url.host_is_ip) {
      SSL_ctrl(next_.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(url.host.c_str()));
    }
    // Both settings must be in place before the handshake. verify_peer makes a bad certificate
    // chain fail it; the callback also requires the certificate to match the host, be it a name or
    // an IP address.
    next_.set_verify_mode(ssl::verify_peer);
    next_.set_verify_callback(ssl::host_name_verification(url.host));
    // as_tuple delivers the failure as a value instead of an exception, so it can be returned as
    // text.
    auto [tls_error] = co_await next_.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (tls_error) co_return "tls handshake error: " + tls_error.message();
    co_return std::nullopt;
  }
};

}  // namespace

std::unique_ptr<ByteStream::Layer> plain_layer(const asio::any_io_executor& executor) {
  return std::make_unique<PlainLayer>(executor);
}

std::unique_ptr<ByteStream::Layer> tls_layer(const asio::any_io_executor& executor, ssl::context& context) {
  return std::make_unique<TlsLayer>(executor, context);
}

}  // namespace kw::relay
