#pragma once
// TCP connections whose sockets a program started later does not inherit. Asio opens its
// sockets without close-on-exec, so each attempt's socket is opened here instead.
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "base/runtime.hpp"

namespace kw {

// Closes `socket` and opens it afresh, close-on-exec, for the endpoint's protocol.
boost::system::error_code open_close_on_exec(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& endpoint);

// Tries the endpoints in order, as asio's range connect does, each on a socket opened by
// open_close_on_exec: `attempt(endpoint)` connects the open socket and yields its error. The
// error of the last attempt when none connected.
template <class Attempt>
Task<boost::system::error_code> connect_first(asio::ip::tcp::socket& socket,
                                              const asio::ip::tcp::resolver::results_type& endpoints, Attempt attempt) {
  boost::system::error_code error = asio::error::not_found;
  for (const auto& entry : endpoints) {
    error = open_close_on_exec(socket, entry.endpoint());
    if (!error) error = co_await attempt(entry.endpoint());
    if (!error) break;
  }
  co_return error;
}

}  // namespace kw
