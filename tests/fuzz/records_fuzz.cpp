// Every reader of the service's replies, and the page's profile argument, on the same bytes.
#include "core/records.hpp"
#include "fuzz.hpp"

using namespace kw;
using namespace kw::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = fuzz::text_of(data, size);
  (void)read_auth_response(body);
  (void)read_start_response(body);
  (void)read_heartbeat_response(body);
  (void)read_me_response(body);
  (void)read_profile_response(body);
  (void)read_directions(body);
  (void)read_api_error(body);
  (void)read_sse_event(body);
  if (const auto value = json::parse(body)) (void)read_profile_dto(*value);
  return 0;
}
