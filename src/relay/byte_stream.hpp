#pragma once
// The relay's own byte stream under its WebSocket: the TCP stream with its send latch, with
// TLS between or not. The two kinds sit behind one virtual interface so that Beast's
// WebSocket and HTTP templates are instantiated once, not once per kind.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/runtime.hpp"
#include "relay/frames.hpp"

namespace kw::relay {

// The stream under the WebSocket (under TLS, too). Once armed it keeps a failed send to
// itself and tells the layers above that the bytes went out: a WebSocket that has seen a
// write fail throws away every read that completes after it, and with them the frames the
// service sent just before the connection broke. Later sends go nowhere; reads go on.
template <class Next>
class SendLatch {
 public:
  using error_code = boost::system::error_code;
  using next_layer_type = Next;
  using lowest_layer_type = typename Next::socket_type;  // what TLS asks its stream for
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit SendLatch(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }

  // From now on (the connection is up) a failed send is kept here.
  void arm() { armed_ = true; }
  const std::optional<error_code>& send_failure() const { return failure_; }
  // Bytes the socket took, over the connection's life.
  std::uint64_t accepted() const { return accepted_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(WriteSome<Buffers>{*this, buffers}, token, next_);
  }

 private:
  template <class Buffers>
  struct WriteSome {
    SendLatch& latch;
    Buffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        if (latch.failure_) {
          asio::post(latch.get_executor(), asio::append(std::move(self), error_code{}, asio::buffer_size(buffers)));
          return;
        }
        latch.next_.async_write_some(buffers, std::move(self));
        return;
      }
      if (!ec) latch.accepted_ += n;
      if (ec && latch.armed_) {
        latch.failure_ = ec;
        ec = {};
        n = asio::buffer_size(buffers);
      }
      self.complete(ec, n);
    }
  };

  Next next_;
  bool armed_ = false;
  std::optional<error_code> failure_;
  std::uint64_t accepted_ = 0;
};

// The WebSocket's closing handshake tears down the stream under the latch.
template <class Next>
void teardown(boost::beast::role_type role, SendLatch<Next>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, SendLatch<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using Transport = SendLatch<boost::beast::tcp_stream>;

// The first non-empty buffers of a sequence, as many as one socket call passes on, held by
// value: the operation given them keeps its own copy. A *_some operation may transfer less
// than it is given, so what does not fit here waits for the next one.
template <class Buffer>
class BufferRun {
 public:
  static constexpr std::size_t max_buffers = 64;

  template <class Buffers>
  explicit BufferRun(const Buffers& buffers) {
    const auto end = asio::buffer_sequence_end(buffers);
    for (auto it = asio::buffer_sequence_begin(buffers); it != end && count_ < max_buffers; ++it) {
      const Buffer buffer(*it);
      if (buffer.size() != 0) buffers_[count_++] = buffer;
    }
  }

  const Buffer* begin() const noexcept { return buffers_.data(); }
  const Buffer* end() const noexcept { return buffers_.data() + count_; }

 private:
  std::array<Buffer, max_buffers> buffers_{};
  std::size_t count_ = 0;
};

// What the WebSocket runs on: the stream of one connection, plain or under TLS. Reads and
// writes reach the held stream through one virtual call each, with the buffers in a fixed
// form and the handler erased.
class ByteStream {
 public:
  using error_code = boost::system::error_code;
  using executor_type = asio::any_io_executor;
  // An erased handler keeps its executor as a full executor: the held streams post to it,
  // which the erased handler's own executor type does not allow.
  template <class Signature>
  using Erased = asio::executor_binder<asio::any_completion_handler<Signature>, executor_type>;
  using IoSignature = void(error_code, std::size_t);
  using IoHandler = Erased<IoSignature>;
  using TeardownHandler = Erased<void(error_code)>;
  template <class Token, class Signature>
  using Result = typename asio::async_result<std::decay_t<Token>, Signature>::return_type;

  // One kind of stream.
  class Layer {
   public:
    virtual ~Layer() = default;
    virtual Transport& transport() = 0;
    // Runs on the connected socket before the upgrade; the error text when it fails.
    virtual Task<std::optional<std::string>> secure(const WsUrl& url) = 0;
    virtual void read_some(BufferRun<asio::mutable_buffer> buffers, IoHandler handler) = 0;
    virtual void write_some(BufferRun<asio::const_buffer> buffers, IoHandler handler) = 0;
    virtual void async_tear_down(boost::beast::role_type role, TeardownHandler handler) = 0;
  };

  explicit ByteStream(std::unique_ptr<Layer> layer) : layer_(std::move(layer)) {}

  executor_type get_executor() noexcept { return layer_->transport().get_executor(); }
  // The latch on the TCP stream, under TLS or not.
  Transport& transport() { return layer_->transport(); }
  Task<std::optional<std::string>> secure(const WsUrl& url) { return layer_->secure(url); }

  // The result types are spelled out: Beast's stream traits ask for them with stand-in
  // handlers that the bodies do not take.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) -> Result<Token, IoSignature> {
    return transfer(&Layer::read_some, BufferRun<asio::mutable_buffer>(buffers), std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) -> Result<Token, IoSignature> {
    return transfer(&Layer::write_some, BufferRun<asio::const_buffer>(buffers), std::forward<Token>(token));
  }

  // The WebSocket's closing handshake tears down the held stream: under TLS the TLS shutdown,
  // then the TCP one.
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, ByteStream& stream, Handler&& handler) {
    stream.layer_->async_tear_down(role, stream.erase<void(error_code)>(std::forward<Handler>(handler)));
  }

  // A WebSocket that times out or fails closes the socket.
  friend void beast_close_socket(ByteStream& stream) {
    error_code ignored;
    stream.transport().next_layer().socket().close(ignored);
  }

 private:
  template <class Buffer, class Token>
  auto transfer(void (Layer::*operation)(BufferRun<Buffer>, IoHandler), BufferRun<Buffer> buffers, Token&& token)
      -> Result<Token, IoSignature> {
    return asio::async_initiate<Token, IoSignature>(
        [this, operation](auto handler, BufferRun<Buffer> run) {
          (layer_.get()->*operation)(std::move(run), erase<IoSignature>(std::move(handler)));
        },
        token, std::move(buffers));
  }

  template <class Signature, class Handler>
  Erased<Signature> erase(Handler&& handler) {
    executor_type executor = asio::get_associated_executor(handler, get_executor());
    return Erased<Signature>(asio::executor_arg, std::move(executor), std::forward<Handler>(handler));
  }

  std::unique_ptr<Layer> layer_;
};

// The stream of a ws:// connection.
std::unique_ptr<ByteStream::Layer> plain_layer(const asio::any_io_executor& executor);
// The stream of a wss:// connection, its TLS settings and roots from `context`, which
// outlives it.
std::unique_ptr<ByteStream::Layer> tls_layer(const asio::any_io_executor& executor, asio::ssl::context& context);

}  // namespace kw::relay
