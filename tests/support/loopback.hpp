#pragma once
// The part every test server shares: an acceptor on 127.0.0.1 at a free port, its accept
// loop run by an io_context on a thread of its own.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <thread>

namespace kw::test {

inline void start_on_loopback(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& acceptor,
                              boost::asio::awaitable<void> accept_loop, std::thread& thread) {
  const boost::asio::ip::tcp::endpoint loopback(boost::asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(loopback.protocol());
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
