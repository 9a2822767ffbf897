#pragma once
// A listening session as the program runs one, for the memory test and benchmark of long
// interviews: scripted system sound and microphone, both captured, mixed and relayed to the
// fake relay, which transcribes them as the stand-in service does and drops the connection
// every few seconds; the relay's events go through the real page bridge into three web
// views. Needs a display (scripts/with-xvfb).
#include <chrono>
#include <cstdint>
#include <memory>

#include "shell/app_handle.hpp"

namespace kw::test {

// Bytes of the C heap in live allocations, in every arena: where GLib and WebKit allocate
// as well as operator new. Freed memory that the allocator keeps does not count.
std::int64_t live_heap_bytes();

// Three web views behind the page bridge, showing a page that counts the "transcript" events
// it is given. Main thread only, but for `handle`'s emissions.
class EventPages {
 public:
  EventPages();
  ~EventPages();
  EventPages(const EventPages&) = delete;
  EventPages& operator=(const EventPages&) = delete;

  // Runs the main loop until every page listens.
  bool ready();
  // Emits into every page, from any thread, as the program's shell does.
  shell::AppHandlePtr handle() const;
  // Runs the main loop until every page has been given every "transcript" event emitted so far.
  bool settle();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class ScriptedListening {
 public:
  // The relay emits through `app`; the peer drops the connection every `drop_every`.
  explicit ScriptedListening(shell::AppHandlePtr app, std::chrono::milliseconds drop_every = std::chrono::seconds(5));
  ~ScriptedListening();  // stops the capture and waits for the relay to end
  ScriptedListening(const ScriptedListening&) = delete;
  ScriptedListening& operator=(const ScriptedListening&) = delete;

  // Plays `audio` more of speech-loud tones on both sources, as fast as the relay carries
  // it, and returns once the relay's peer has heard it and the relay has emitted every
  // transcript frame it answered. Any thread but the main one, whose loop delivers the
  // events meanwhile.
  bool play(std::chrono::seconds audio);
  // Characters of the live transcript's final text.
  std::size_t transcript_chars() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Plays `audio` on another thread while the main loop delivers the events, then waits until
// the pages have been given every one.
bool listen_for(EventPages& pages, ScriptedListening& listening, std::chrono::seconds audio);

}  // namespace kw::test
