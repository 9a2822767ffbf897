// The HTTP client reading a reply over loopback. A peer on 127.0.0.1 answers one request with
// the input's reply bytes, written in pieces with a pause between them, and closes; the
// client reads the head, then the body piece by piece to its end, whatever came.
//
// Input: one byte whose value modulo 4 is the number of cuts, two bytes per cut (a big-endian
// offset into the reply, modulo its length), then the reply.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/http/client.hpp"
#include "fuzz.hpp"

using namespace kw;
using namespace std::chrono_literals;

namespace {

// One listening socket for the whole run; each input is one connection.
class Peer {
 public:
  Peer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool listening = listener_ >= 0 &&
                           ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           ::listen(listener_, 16) == 0 &&
                           ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    fuzz::check(listening, "a loopback port to listen on");
    port_ = ntohs(address.sin_port);
  }

  std::uint16_t port() const { return port_; }

  // Takes one connection, reads the request's head, writes the pieces and closes. Gives up
  // when nobody connects: the client refused the request before sending it.
  void answer_one(const std::vector<std::string_view>& pieces) const {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 5000) != 1) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const timeval bound{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    read_head(fd);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // The pause lets the client take a piece by itself before the next one arrives.
      if (i > 0) std::this_thread::sleep_for(200us);
      if (!send_all(fd, pieces[i])) break;
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

 private:
  static void read_head(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
  }

  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  int listener_;
  std::uint16_t port_ = 0;
};

// The reply and where it is cut, as the input gives them.
std::vector<std::string_view> pieces_of(std::string_view input) {
  if (input.empty()) return {};
  const std::size_t cuts = static_cast<unsigned char>(input[0]) % 4;
  if (input.size() < 1 + 2 * cuts) return {input};
  const std::string_view reply = input.substr(1 + 2 * cuts);
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < cuts && !reply.empty(); ++i) {
    const auto hi = static_cast<unsigned char>(input[1 + 2 * i]), lo = static_cast<unsigned char>(input[2 + 2 * i]);
    at.push_back((std::size_t{hi} << 8 | lo) % reply.size());
  }
  std::ranges::sort(at);
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (const std::size_t cut : at) {
    if (cut > from) pieces.push_back(reply.substr(from, cut - from));
    from = std::max(from, cut);
  }
  pieces.push_back(reply.substr(from));
  return pieces;
}

Task<> read_reply(std::string url) {
  // Bounds well past a loopback exchange; the peer closes after its reply in any case.
  auto client = core::http::Client::create({.user_agent = "kestrowl", .timeouts = {.reply = 5s, .between_bytes = 5s}});
  core::http::Request request{"GET", std::move(url), {}, {}};
  auto response = co_await client->send(std::move(request));
  if (!response) co_return;
  (void)response->status();
  (void)response->headers();
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk || !*chunk) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Peer peer;
  const auto pieces = pieces_of(fuzz::text_of(data, size));
  std::thread answering([&] { peer.answer_one(pieces); });
  runtime().block_on(read_reply("http://127.0.0.1:" + std::to_string(peer.port()) + "/reply"));
  answering.join();
  return 0;
}
