// The fake relay's WebSocket server: its scripts and records, and the plain connections.
// The TLS ones are served in fake_relay_tls.cpp.
#include "support/fake_relay.hpp"

#include <cctype>
#include <cstring>
#include <thread>

#include "support/fake_relay_impl.hpp"

namespace kw::test {

namespace {

// The four-iterator form returns false for names of different lengths instead of reading past the
// shorter one. The casts matter because tolower is undefined for a negative char.
bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

bool asks_for_websocket(const UpgradeRequest& request) { return websocket::is_upgrade(request); }

// Header names compare without regard to case; when a name was sent twice, the first value is
// returned.
std::optional<std::string> RelayConnection::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (same_name(n, name)) return v;
  return std::nullopt;
}

// Includes the empty messages, which add nothing to what audio() returns.
std::size_t RelayConnection::binary_count() const {
  return static_cast<std::size_t>(std::ranges::count_if(messages, &RelayMessage::binary));
}

std::vector<std::int16_t> RelayConnection::audio() const {
  std::vector<std::int16_t> samples;
  for (const auto& m : messages) {
    if (!m.binary) continue;
    const std::size_t at = samples.size();
    samples.resize(at + m.payload.size() / 2);
    // Payload bytes are copied as 16-bit samples in the host's byte order. An odd last byte is
    // left out: 5 bytes add 5 / 2 = 2 samples and copy 2 * 2 = 4 bytes.
    std::memcpy(samples.data() + at, m.payload.data(), m.payload.size() / 2 * 2);
  }
  return samples;
}

std::size_t RelayConnection::empty_binaries() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(messages, [](const RelayMessage& m) { return m.binary && m.payload.empty(); }));
}

// Steps added to a refusing script never run, because serve returns once the refusal is written.
RelayScript RelayScript::refuse(std::uint16_t status) {
  RelayScript s;
  s.upgrade = Upgrade::refuse;
  s.refuse_status = status;
  return s;
}

RelayScript RelayScript::unanswered() {
  RelayScript s;
  s.upgrade = Upgrade::unanswered;
  return s;
}

// The gate is waited for before the kind of upgrade is looked at, so it delays a refusal as well
// as an acceptance.
RelayScript& RelayScript::upgrade_after(std::shared_ptr<Gate> gate) {
  upgrade_gate = std::move(gate);
  return *this;
}
// Like the other step builders, appends one step and returns the script for chaining; the steps
// run in the order they were added.
RelayScript& RelayScript::send(std::string text) {
  steps.emplace_back(Send{std::move(text)});
  return *this;
}
// The count runs from the start of the connection, not from this step: await_audio(3) followed by
// await_audio(5) waits for two more messages.
RelayScript& RelayScript::await_audio(std::size_t messages) {
  steps.emplace_back(AwaitAudio{messages});
  return *this;
}
RelayScript& RelayScript::await_gate(std::shared_ptr<Gate> gate) {
  steps.emplace_back(AwaitGate{std::move(gate)});
  return *this;
}
RelayScript& RelayScript::reach(std::shared_ptr<Gate> gate) {
  steps.emplace_back(Reach{std::move(gate)});
  return *this;
}
RelayScript& RelayScript::confirm() {
  steps.emplace_back(Confirm{});
  return *this;
}
RelayScript& RelayScript::close(std::uint16_t code, std::string reason) {
  steps.emplace_back(Close{code, std::move(reason)});
  return *this;
}
// The false is `await_answer`, which makes the server write the frame itself and skip the closing
// handshake.
RelayScript& RelayScript::close_and_hang_up(std::uint16_t code, std::string reason) {
  steps.emplace_back(Close{code, std::move(reason), false});
  return *this;
}
RelayScript& RelayScript::drop() {
  steps.emplace_back(Drop{});
  return *this;
}
RelayScript& RelayScript::hang_up() {
  steps.emplace_back(HangUp{});
  return *this;
}
RelayScript& RelayScript::reset() {
  steps.emplace_back(Reset{});
  return *this;
}
RelayScript& RelayScript::black_hole() {
  steps.emplace_back(BlackHole{});
  return *this;
}
RelayScript& RelayScript::stall() {
  steps.emplace_back(Stall{});
  return *this;
}
RelayScript& RelayScript::await_backlog() {
  steps.emplace_back(AwaitBacklog{});
  return *this;
}
RelayScript& RelayScript::pause(std::chrono::milliseconds time) {
  steps.emplace_back(Pause{time});
  return *this;
}
RelayScript& RelayScript::repeat(std::function<std::string(std::size_t)> text, std::chrono::milliseconds every) {
  steps.emplace_back(Repeat{std::move(text), every});
  return *this;
}
RelayScript& RelayScript::serve(std::shared_ptr<RelayPeer> peer, std::optional<std::chrono::milliseconds> time) {
  steps.emplace_back(Serve{std::move(peer), time});
  return *this;
}

// The state is shared rather than owned outright, so a connection still being served can keep it
// alive after the FakeRelay is gone.
FakeRelay::FakeRelay(FakeService& service) : impl_(std::make_shared<Impl>()) { service.take_upgrades(impl_); }

FakeRelay::~FakeRelay() = default;

// Scripts are taken from the front, one for each upgrade request as it arrives, so queue them in
// the order the connections will be made.
void FakeRelay::script(RelayScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.push_back(std::move(script));
}

void FakeRelay::script_each(std::function<RelayScript(const RelayConnection&)> make) {
  std::lock_guard lock(impl_->mutex);
  impl_->make_script = std::move(make);
}

// Applies to messages read from now on. Turning it off does not affect await_audio or a Serve
// step, which use their own count and queue.
void FakeRelay::record_messages(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->recording = on;
}

// Returns a copy made under the lock, so the caller can inspect it while the server goes on
// recording.
std::vector<RelayConnection> FakeRelay::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

std::size_t FakeRelay::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

// Each poll hands `done` a fresh copy with the mutex released, so it may call back into the relay.
// It is tried before the limit is checked, and so runs at least once.
bool FakeRelay::wait_until(const std::function<bool(const std::vector<RelayConnection>&)>& done) const {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done(connections())) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Satisfied by n or more. Refused and unanswered connections count too, since a record is added
// before the upgrade is answered.
bool FakeRelay::wait_for_connections(std::size_t n) const {
  return wait_until([n](const auto& c) { return c.size() >= n; });
}

}  // namespace kw::test
