#pragma once
// The fake service: an in-process loopback HTTP/1.1 server on a free port, scripted per
// test. It records every request (method, target, raw headers in order, body) and
// answers each with the reply scripted for its method and path. Every reply carries a
// reason phrase no standard uses, so that tests show the client's own phrase table.
// The stand-in service (tools/stand-in) runs on it too, with standard phrases, a port of
// its choice and no records.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kw::test {

inline constexpr std::string_view fake_reason = "Scripted By Fake";

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
  std::string body;

  // The first header of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
};

// Opens once, for every reply waiting on it.
class Gate {
 public:
  void open() { open_ = true; }
  bool is_open() const { return open_; }

 private:
  std::atomic<bool> open_{false};
};

// A streamed body that the test drives: pushed pieces go out at once as chunks, nothing
// goes out while the test pushes nothing (a stall), and `end` sends the last chunk. It
// notes when the client closes the connection.
class LiveStream {
 public:
  // How a stream can break off instead of ending: the server closes the connection (a FIN)
  // or resets it (SO_LINGER 0: an RST, and what it still had to send thrown away).
  enum class Cut { none, close, reset };

  void push(std::string piece);
  void end();
  // Sends what was pushed, then `tail` as it stands (unframed: a chunk begun and not
  // finished), and breaks the connection off without the last chunk.
  void cut(Cut how, std::string tail = {});
  // The status line went out.
  bool wait_started(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // The client closed the connection before the stream ended.
  bool closed_by_client() const { return closed_.load(); }
  bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // The server side.
  struct Take {
    std::vector<std::string> pieces;
    bool ended = false;
    Cut cut = Cut::none;
    std::string tail;
  };
  Take take();
  void mark_started() { started_ = true; }
  void mark_closed() { closed_ = true; }

 private:
  std::mutex mutex_;
  std::vector<std::string> pieces_;
  bool ended_ = false;
  Cut cut_ = Cut::none;
  std::string tail_;
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
};

// "data: {json}" and a blank line, as the service writes each event.
std::string sse(std::string_view json);

class Reply {
 public:
  enum class Kind { whole, raw, chunked, live, never, close, segments };

  static Reply json(std::uint16_t status, std::string body);
  static Reply text(std::uint16_t status, std::string body, std::string content_type = "text/plain");
  static Reply empty(std::uint16_t status);
  // Written exactly as given; the connection closes afterwards.
  static Reply raw(std::string bytes);
  // Announces `declared_length` bytes, sends `body` and closes.
  static Reply truncated(std::uint16_t status, std::string body, std::size_t declared_length);
  // A chunked body, one write per chunk, `pace` apart; without `finish` the last chunk
  // never comes and the connection stays open.
  static Reply chunked(std::uint16_t status, std::vector<std::string> chunks,
                       std::chrono::milliseconds pace = std::chrono::milliseconds(0), bool finish = true);
  // A chunked body driven by the test.
  static Reply live(std::uint16_t status, std::shared_ptr<LiveStream> stream);
  static Reply never();  // no reply; the connection stays open
  static Reply close();  // the connection closes before any status
  // Written piece by piece, each in a segment of its own: a piece goes out once the client
  // (in this process) has read everything before it, and `pace` later. The connection
  // closes afterwards.
  static Reply segments(std::vector<std::string> pieces, std::chrono::milliseconds pace = std::chrono::milliseconds(0));

  Reply& header(std::string name, std::string value);
  // The reply waits until the gate opens.
  Reply& after(std::shared_ptr<Gate> gate);

  Kind kind = Kind::whole;
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::size_t> declared_length;
  std::vector<std::string> chunks;
  std::chrono::milliseconds pace{0};
  bool finish = true;
  std::shared_ptr<Gate> gate;
  std::shared_ptr<LiveStream> stream;
};

using Handler = std::function<Reply(const RecordedRequest&)>;

struct ServiceOptions {
  std::uint16_t port = 0;          // 0 takes a free one
  const char* address = "127.0.0.1";  // or "::1"
  bool standard_reasons = false;   // each status's own reason phrase instead of `fake_reason`
  bool record = true;              // keep every request for `requests` and `count`
};

class UpgradeTaker;

class FakeService {
 public:
  explicit FakeService(ServiceOptions options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>", or "http://[::1]:<port>"

  // Replaces what `method target` is answered with. An unscripted request gets 404.
  void on(std::string method, std::string target, Reply reply);
  void on(std::string method, std::string target, Handler handler);
  // What a request that no route takes is answered with (404 "no route" without it).
  void otherwise(Handler handler);
  // Answers every request to `method target` with a new live stream of `status`.
  void on_live(std::string method, std::string target, std::uint16_t status = 200);
  // The live stream of the `n`-th such request (from 0), waiting until it has come.
  std::shared_ptr<LiveStream> live(std::string_view method, std::string_view target, std::size_t n) const;

  std::vector<RecordedRequest> requests() const;
  std::size_t count(std::string_view method, std::string_view target) const;
  std::size_t connections_accepted() const;

  // Waits (up to a generous limit) until `count(method, target)` reaches `n`.
  bool wait_for(std::string_view method, std::string_view target, std::size_t n) const;

  // Hands every WebSocket upgrade request to `taker` (the fake relay) instead of a route.
  void take_upgrades(std::shared_ptr<UpgradeTaker> taker);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kw::test
