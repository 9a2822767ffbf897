#pragma once
// The part every test server shares: an acceptor on 127.0.0.1 (or another loopback address)
// at a free port (or the one asked for), its accept loop run by an io_context on a thread of
// its own. Throws when the port cannot be bound.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <thread>

namespace kw::test {

inline void start_on_loopback(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& acceptor,
                              boost::asio::awaitable<void> accept_loop, std::thread& thread,
                              std::uint16_t port = 0, const char* address = "127.0.0.1") {
  const boost::asio::ip::tcp::endpoint loopback(boost::asio::ip::make_address(address), port);
  acceptor.open(loopback.protocol());
  if (port != 0) acceptor.set_option(boost::asio::socket_base::reuse_address(true));
  acceptor.bind(loopback);
  acceptor.listen();
  boost::asio::co_spawn(io, std::move(accept_loop), boost::asio::detached);
  thread = std::thread([&io] { io.run(); });
}

inline void stop_loopback(boost::asio::io_context& io, std::thread& thread) {
  io.stop();
  thread.join();
}

}  // namespace kw::test
