#pragma once
// The bare reference of the streaming benchmarks: a plain Beast read of an event stream that
// only notes when each event (a line and the blank line after it) arrived.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <chrono>
#include <vector>

namespace kw::bench {

// Reads the reply's header, then its body as it comes, writing the arrival time of event k
// to at[k], until the body ends or `at` is full; the number of events seen.
template <class SyncReadStream>
std::size_t read_event_times(SyncReadStream& stream, boost::beast::flat_buffer& buffer,
                             std::vector<std::chrono::steady_clock::time_point>& at) {
  namespace http = boost::beast::http;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  http::read_header(stream, buffer, parser, ec);
  if (ec) return 0;
  std::array<char, 16 * 1024> chunk;
  std::size_t n = 0;
  char last = 0;
  while (!parser.is_done() && n < at.size()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    http::read_some(stream, buffer, parser, ec);
    if (ec && ec != http::error::need_buffer) break;
    const std::size_t got = chunk.size() - parser.get().body().size;
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < got; ++i) {
      if (chunk[i] == '\n' && last == '\n' && n < at.size()) at[n++] = now;
      last = chunk[i];
    }
  }
  return n;
}

}  // namespace kw::bench
