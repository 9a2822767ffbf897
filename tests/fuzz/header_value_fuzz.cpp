// Header values from outside (an access token in "Authorization", the stored device
// identifier, the computer's name): one the client accepts goes out as exactly one field
// that reads back as itself, so that it can never add a line of its own to a request.
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include <limits>
#include <sstream>

#include "base/header_value.hpp"
#include "fuzz.hpp"

using namespace kw;
namespace bhttp = boost::beast::http;

namespace {

// What a reader of the field gets: the value without spaces and tabs at either end.
std::string_view without_outer_blanks(std::string_view value) {
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = fuzz::text_of(data, size);
  if (!is_valid_header_value(value)) return 0;
  bhttp::request<bhttp::empty_body> request{bhttp::verb::get, "/", 11};
  request.insert("X-Probe", value);
  std::ostringstream wire;
  wire << request;
  const std::string bytes = wire.str();

  bhttp::request_parser<bhttp::empty_body> parser;
  parser.eager(true);
  // The length of a value is the server's to judge; this reader only looks at its lines.
  parser.header_limit(std::numeric_limits<std::uint32_t>::max());
  boost::system::error_code error;
  const auto used = parser.put(boost::asio::buffer(bytes), error);
  fuzz::check(!error && parser.is_done() && used == bytes.size(), "the request reads back whole");
  const auto& fields = parser.get();
  fuzz::check(std::distance(fields.begin(), fields.end()) == 1, "one field went out");
  fuzz::check(fields["X-Probe"] == without_outer_blanks(value), "the field reads back as its value");
  return 0;
}
