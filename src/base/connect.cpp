#include "base/connect.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kw {

boost::system::error_code open_close_on_exec(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& endpoint) {
  boost::system::error_code error;
  socket.close(error);
  const auto protocol = endpoint.protocol();
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return {errno, boost::system::system_category()};
  socket.assign(protocol, fd, error);
  if (error) ::close(fd);
  return error;
}

}  // namespace kw
