/*
 * Looks up host names without blocking the calling coroutine and opens sockets that started
 * programs do not inherit. resolve posts the current look-up to the blocking pool and awaits its
 * answer over a channel. The installed look-up is shared state behind look_up_mutex, while
 * open_close_on_exec touches only the socket it is given.
 */
#include "base/connect.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>

#include <cerrno>
#include <mutex>

#include "base/channel.hpp"

namespace kw {

namespace {

using boost::system::error_code;
using LookedUp = std::expected<Endpoints, error_code>;

LookedUp system_look_up(const std::string& host, const std::string& port) {
  asio::io_context unused;  // the resolver needs one, though a synchronous look-up runs nothing on it
  asio::ip::tcp::resolver resolver(unused);
  error_code error;
  auto endpoints = resolver.resolve(host, port, error);
  if (error) return std::unexpected(error);
  return endpoints;
}

std::mutex look_up_mutex;
NameLookUp installed_look_up;

// Returns a copy, so the look-up itself runs without the mutex and a later use_name_look_up does
// not affect one already posted.
NameLookUp current_look_up() {
  std::lock_guard lock(look_up_mutex);
  return installed_look_up ? installed_look_up : NameLookUp(system_look_up);
}

}  // namespace

void use_name_look_up(NameLookUp look_up) {
  std::lock_guard lock(look_up_mutex);
  installed_look_up = std::move(look_up);
}

Task<LookedUp> resolve(std::string host, std::string port) {
  auto [sender, rx] = make_channel<LookedUp>();
  // The job owns everything it uses, so it can outlive this coroutine; its send then fails and the
  // result is dropped.
  runtime().blocking_pool().post([look_up = current_look_up(), tx = std::move(sender), host, port] {
    tx.send(look_up(host, port));
  });
  try {
    auto looked_up = co_await rx.recv();
    // A channel closed without an answer falls through to the same operation_aborted as a
    // cancellation.
    if (looked_up) co_return std::move(*looked_up);
  } catch (const boost::system::system_error&) {
    // Cancelled while it waited.
  }
  co_return std::unexpected(error_code(asio::error::operation_aborted));
}

error_code open_close_on_exec(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& endpoint) {
  error_code error;
  socket.close(error);
  const auto protocol = endpoint.protocol();
  // Setting the flag as the socket is created leaves no moment in which another thread could start
  // a program that inherits it.
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return {errno, boost::system::system_category()};
  socket.assign(protocol, fd, error);
  // The socket object owns the descriptor only after a successful assign; otherwise it would leak
  // here.
  if (error) ::close(fd);
  return error;
}

}  // namespace kw
