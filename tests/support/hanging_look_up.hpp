#pragma once
// A name look-up that hangs until the test ends, as getaddrinfo does when a name server never
// answers: nothing cancels it. Installed for every connection while it lives.
#include <atomic>
#include <memory>

#include "base/connect.hpp"
#include "support/latch.hpp"

namespace kw::test {

class HangingLookUp {
 public:
  HangingLookUp() {
    use_name_look_up([state = state_](const std::string&, const std::string&)
                         -> std::expected<Endpoints, boost::system::error_code> {
      ++state->started;
      state->latch.arrive_and_wait();
      return std::unexpected(boost::system::error_code(asio::error::host_not_found));
    });
  }
  ~HangingLookUp() {
    use_name_look_up(nullptr);
    state_->latch.release();
  }
  HangingLookUp(const HangingLookUp&) = delete;
  HangingLookUp& operator=(const HangingLookUp&) = delete;

  // Look-ups begun so far.
  int started() const { return state_->started; }

 private:
  struct State {
    Latch latch;
    std::atomic<int> started{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kw::test
