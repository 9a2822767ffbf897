#pragma once
// A private PulseAudio daemon for one test process (scripts/test-pulseaudio): a null sink as
// the default sink, a pipe source as the microphone. PULSE_SERVER points at it while it runs.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kw::test {

class PrivatePulse {
 public:
  PrivatePulse() {
    char pattern[] = "/tmp/kw-pulse-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    started_ = run(script() + " start " + dir_.string() + " >/dev/null");
    if (started_) ::setenv("PULSE_SERVER", ("unix:" + (dir_ / "native").string()).c_str(), 1);
  }
  ~PrivatePulse() {
    run(script() + " stop " + dir_.string());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  bool started() const { return started_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path mic_fifo() const { return dir_ / "mic.fifo"; }

  // Runs a shell command line (with PULSE_SERVER set); true when it exited with 0.
  static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

 private:
  static std::string script() { return std::string(KW_SOURCE_DIR) + "/scripts/test-pulseaudio"; }

  std::filesystem::path dir_;
  bool started_ = false;
};

}  // namespace kw::test
