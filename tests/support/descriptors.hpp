#pragma once
// The test process's own descriptors, for checks that a program it started would not
// inherit them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kw::test {

// Every socket descriptor of this process.
inline std::vector<int> own_sockets() {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) found.push_back(fd);
  }
  return found;
}

// The TCP sockets whose peer is `port` on the loopback address: the client's side of its
// connections to a server in the same process.
inline std::vector<int> sockets_connected_to(std::uint16_t port) {
  std::vector<int> found;
  for (const int fd : own_sockets()) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) continue;
    if (ntohs(peer.sin_port) == port && ntohl(peer.sin_addr.s_addr) == INADDR_LOOPBACK) found.push_back(fd);
  }
  return found;
}

// The TCP socket of this process bound to `port` on the loopback address (either family),
// or -1: the client's side of a connection whose server side sees `port` as its peer's.
inline int socket_bound_to(std::uint16_t port) {
  for (const int fd : own_sockets()) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
    if (local.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(local);
      if (ntohs(v4.sin_port) == port && ntohl(v4.sin_addr.s_addr) == INADDR_LOOPBACK) return fd;
    } else if (local.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(local);
      if (ntohs(v6.sin6_port) == port && IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) return fd;
    }
  }
  return -1;
}

inline bool is_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

}  // namespace kw::test
