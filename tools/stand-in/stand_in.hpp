#pragma once
// The stand-in service: every endpoint of the service's HTTP API, the event streams and the
// transcription relay, so that the real client walks its whole road on one machine. One demo
// account; tokens that expire; profile, directions and sessions in memory. It checks what
// the client sends and reports each fault as one line.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "checks.hpp"
#include "support/fake_service.hpp"

namespace kw::test {
class FakeRelay;
}

namespace kw::stand_in {

inline constexpr std::string_view demo_email = "demo@kestrowl.test";
inline constexpr std::string_view demo_password = "kestrowl-demo";
inline constexpr std::string_view unconfirmed_email = "unconfirmed@kestrowl.test";
inline constexpr std::string_view throttled_email = "throttled@kestrowl.test";

struct Options {
  std::chrono::seconds token_lifetime{600};
  std::chrono::milliseconds pace{40};  // between the pieces of a stream
  std::chrono::seconds relay_drop_every{0};  // 0: relay connections are never dropped
  std::vector<std::string> hang_next{};  // paths whose next request gets no reply
  std::vector<std::string> fail_next{};  // paths whose next request fails with 500
};

// Where the stand-in's lines go ("[stand-in] …").
using Print = std::function<void(std::string_view line)>;

class StandIn {
 public:
  StandIn(Options options, Print print);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // Routes every endpoint of `service` here, the relay's WebSocket too.
  void install(test::FakeService& service);

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::unique_ptr<test::FakeRelay> relay_;
};

}  // namespace kw::stand_in
