#pragma once
// TCP connections: the name look-up, and sockets that a program started later does not
// inherit. Asio opens its sockets without close-on-exec, so each attempt's socket is opened
// here instead.
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <expected>
#include <functional>
#include <string>

#include "base/runtime.hpp"

namespace kw {

using Endpoints = asio::ip::tcp::resolver::results_type;

// A name look-up that blocks its thread: getaddrinfo, unless a test put another in its place.
using NameLookUp =
    std::function<std::expected<Endpoints, boost::system::error_code>(const std::string& host, const std::string& port)>;

// Every later `resolve` uses `look_up`; an empty one brings back the system's.
void use_name_look_up(NameLookUp look_up);

// Looks `host` up on the blocking pool. A look-up cannot be interrupted (Asio's resolver
// waits for getaddrinfo even when cancelled), so the caller may stop waiting for this one,
// by cancelling it or racing it against a deadline, and it then ends on its own, its
// result unread. Cancelled: operation_aborted.
Task<std::expected<Endpoints, boost::system::error_code>> resolve(std::string host, std::string port);

// Closes `socket` and opens it afresh, close-on-exec, for the endpoint's protocol.
boost::system::error_code open_close_on_exec(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& endpoint);

// Tries the endpoints in order, as asio's range connect does, each on a socket opened by
// open_close_on_exec: `attempt(endpoint)` connects the open socket and yields its error. The
// error of the last attempt when none connected.
template <class Attempt>
Task<boost::system::error_code> connect_first(asio::ip::tcp::socket& socket, const Endpoints& endpoints,
                                              Attempt attempt) {
  boost::system::error_code error = asio::error::not_found;
  for (const auto& entry : endpoints) {
    error = open_close_on_exec(socket, entry.endpoint());
    if (!error) error = co_await attempt(entry.endpoint());
    if (!error) break;
  }
  co_return error;
}

}  // namespace kw
