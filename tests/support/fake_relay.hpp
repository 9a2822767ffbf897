#pragma once
// The WebSocket side of the fake service: /live/transcribe on the plain fake service or on
// the self-signed TLS server. It records every upgrade request (target, raw headers in
// order), every message and every ping, and is scripted per connection: the upgrade
// accepted, refused or never answered, then text frames to send, waits for audio or a gate,
// a peer that answers what it hears (the stand-in service's transcription), and how the
// connection ends (close frame, awaiting the answer or not, TCP half-close or close without one,
// reset, or a black hole
// that stops reading).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/fake_service.hpp"

namespace kw::test {

class SelfSignedTlsServer;

struct RelayMessage {
  bool binary = false;
  std::string payload;
};

// One connection as the fake relay saw it.
struct RelayConnection {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
  bool upgraded = false;
  std::vector<RelayMessage> messages;
  std::size_t pings = 0;
  std::size_t confirmed = 0;  // confirm steps whose pong came back
  std::optional<std::uint16_t> close_code;  // of the close frame the client sent
  bool ended = false;

  std::optional<std::string> header(std::string_view name) const;
  std::size_t binary_count() const;
  // The samples of every non-empty binary message, in order.
  std::vector<std::int16_t> audio() const;
  // Binary messages without payload (the end of audio).
  std::size_t empty_binaries() const;
};

// What a Serve step talks to: it hears every message the connection receives while the step
// lasts, and what it returns goes back as text frames.
class RelayPeer {
 public:
  virtual ~RelayPeer() = default;
  virtual std::vector<std::string> heard(const RelayMessage& message) = 0;
  // The connection has ended, on either side.
  virtual void ended() {}
};

class RelayScript {
 public:
  struct Send {
    std::string text;  // any bytes: invalid UTF-8 goes out as it stands
  };
  struct AwaitAudio {
    std::size_t messages;  // binary messages on this connection
  };
  struct AwaitGate {
    std::shared_ptr<Gate> gate;
  };
  struct Reach {
    std::shared_ptr<Gate> gate;  // opened when the script gets here
  };
  struct Confirm {};  // a ping, then its pong: everything sent before it has been read
  struct Close {
    std::uint16_t code;
    std::string reason;
    bool await_answer = true;  // false: the TCP connection is closed right after the frame
  };
  struct Drop {};       // TCP half-close without a close frame; reading (and the script) goes on until the peer closes
  struct HangUp {};     // TCP close at once without a close frame (with audio unread, a reset)
  struct Reset {};      // reset (SO_LINGER 0)
  struct BlackHole {};  // stops reading, keeps the socket open: pings go unanswered
  struct Stall {};      // stops reading after the message being read; sending goes on
  struct AwaitBacklog {};  // until unread bytes pile up and stop growing: the peer cannot send
  struct Pause {
    std::chrono::milliseconds time;
  };
  struct Repeat {
    std::function<std::string(std::size_t n)> text;  // the n-th frame, from 0
    std::chrono::milliseconds every;                  // until a send fails
  };
  struct Serve {
    std::shared_ptr<RelayPeer> peer;
    std::optional<std::chrono::milliseconds> time;  // until the connection ends without one
  };
  using Step = std::variant<Send, AwaitAudio, AwaitGate, Reach, Confirm, Close, Drop, HangUp, Reset, BlackHole, Stall,
                            AwaitBacklog, Pause, Repeat, Serve>;

  enum class Upgrade { accept, refuse, unanswered };

  static RelayScript refuse(std::uint16_t status = 403);
  static RelayScript unanswered();

  RelayScript& send(std::string text);
  RelayScript& await_audio(std::size_t messages);
  RelayScript& await_gate(std::shared_ptr<Gate> gate);
  RelayScript& reach(std::shared_ptr<Gate> gate);
  RelayScript& confirm();
  RelayScript& close(std::uint16_t code = 1000, std::string reason = {});
  // A close frame, then a TCP close at once (with audio unread, a reset).
  RelayScript& close_and_hang_up(std::uint16_t code, std::string reason = {});
  RelayScript& drop();
  RelayScript& hang_up();
  RelayScript& reset();
  RelayScript& black_hole();
  RelayScript& stall();
  RelayScript& await_backlog();
  RelayScript& pause(std::chrono::milliseconds time);
  RelayScript& repeat(std::function<std::string(std::size_t n)> text, std::chrono::milliseconds every);
  RelayScript& serve(std::shared_ptr<RelayPeer> peer, std::optional<std::chrono::milliseconds> time = std::nullopt);

  // The upgrade is answered once this opens (at once without one).
  RelayScript& upgrade_after(std::shared_ptr<Gate> gate);

  Upgrade upgrade = Upgrade::accept;
  std::uint16_t refuse_status = 403;
  std::shared_ptr<Gate> upgrade_gate;
  std::vector<Step> steps;
};

class FakeRelay {
 public:
  explicit FakeRelay(FakeService& service);
  explicit FakeRelay(SelfSignedTlsServer& server);
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  // The script of the next connection not yet scripted; connections beyond the scripts are
  // accepted and read until they end, or scripted by `script_each`.
  void script(RelayScript script);
  // Scripts every connection that `script` left unscripted, from its upgrade request.
  void script_each(std::function<RelayScript(const RelayConnection& request)> make);
  // Off: the records keep no messages, only the connections (a relay that runs for hours).
  void record_messages(bool on);

  std::vector<RelayConnection> connections() const;
  std::size_t connection_count() const;
  // Waits (up to a generous limit) until `done` holds for the connections.
  bool wait_until(const std::function<bool(const std::vector<RelayConnection>&)>& done) const;
  bool wait_for_connections(std::size_t n) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kw::test
