// The stand-in service as a program: `make run` starts it on a free loopback port and points
// the client at it; the end-to-end test runs it with its fault switches. It prints its base
// URL as the one line of standard output, writes its own lines to standard error, and runs
// until SIGTERM or SIGINT.
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/log.hpp"
#include "content.hpp"
#include "stand_in.hpp"
#include "transcription.hpp"
#include "support/fake_service.hpp"

namespace {

constexpr std::string_view usage =
    "usage: kw_stand_in [--port N] [--token-lifetime SECONDS] [--pace-ms MS]\n"
    "                   [--drop-relay-every SECONDS] [--hang-next PATH]... [--fail-next PATH]...\n"
    "  --port N               listen on 127.0.0.1:N (0, the default, picks a free port)\n"
    "  --token-lifetime S     access tokens expire S seconds after they are issued (600)\n"
    "  --pace-ms MS           time between the pieces of a streamed answer (40)\n"
    "  --drop-relay-every S   drops each relay connection S seconds after it opened\n"
    "  --hang-next PATH       the next request to PATH gets no reply (repeatable)\n"
    "  --fail-next PATH       the next request to PATH fails with 500 (repeatable)\n";

// Port 0 leaves the choice of port to the system, so the real one is known only from the service's
// base_url.
struct Flags {
  std::uint16_t port = 0;
  kw::stand_in::Options options;
};

// A whole decimal number within [low, high].
std::optional<long> number(std::string_view text, long low, long high) {
  // strtol reads nothing from an empty text and returns 0, which would pass as a valid number
  // wherever low is 0.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // The view need not end in a NUL, and strtol reads until one, so it gets a copy.
  const std::string s(text);
  const long v = std::strtol(s.c_str(), &end, 10);
  // Characters left over refuse the text, so "40ms" fails while "40" gives 40. A value too large
  // for long comes back as the largest long, which is above the limits passed here, and is refused
  // too.
  if (*end != '\0' || v < low || v > high) return std::nullopt;
  return v;
}

// Reads the arguments as pairs of flag and value. A repeated number flag keeps its last value,
// while the two path flags collect all of theirs; the first bad pair makes the whole command line
// invalid.
std::optional<Flags> parse(int argc, char** argv) {
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    // Every flag takes a value, so a last argument without one is refused before its name is
    // looked at.
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[++i];
    if (flag == "--port") {
      const auto v = number(value, 0, 65535);
      if (!v) return std::nullopt;
      flags.port = static_cast<std::uint16_t>(*v);
    } else if (flag == "--token-lifetime") {
      const auto v = number(value, 1, 365L * 24 * 3600);
      if (!v) return std::nullopt;
      flags.options.token_lifetime = std::chrono::seconds(*v);
    } else if (flag == "--pace-ms") {
      const auto v = number(value, 0, 60000);
      if (!v) return std::nullopt;
      flags.options.pace = std::chrono::milliseconds(*v);
    } else if (flag == "--drop-relay-every") {
      const auto v = number(value, 1, 24 * 3600);
      if (!v) return std::nullopt;
      flags.options.relay_drop_every = std::chrono::seconds(*v);
    } else if (flag == "--hang-next" && value.starts_with('/')) {
      flags.options.hang_next.emplace_back(value);
    } else if (flag == "--fail-next" && value.starts_with('/')) {
      flags.options.fail_next.emplace_back(value);
    } else {
      // Unknown flags end here, and so do the two path flags when the value lacks its leading
      // slash.
      return std::nullopt;
    }
  }
  return flags;
}

}  // namespace

int main(int argc, char** argv) {
  const auto flags = parse(argc, argv);
  if (!flags) {
    std::cerr << usage;
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the server's thread starts, so that only sigwait below takes them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  kw::stand_in::StandIn stand_in(flags->options, [](std::string_view line) { kw::log_line(line); });
  // Empty at first, so that the constructor's exception can be caught while the service outlives
  // the try block. Being declared after stand_in, it is destroyed first, and its handlers point
  // into stand_in.
  std::optional<kw::test::FakeService> service;
  try {
    service.emplace(kw::test::ServiceOptions{.port = flags->port, .standard_reasons = true, .record = false});
  } catch (const std::exception& e) {
    kw::log("[stand-in] cannot listen on 127.0.0.1:{}: {}", flags->port, e.what());
    return 1;
  }
  stand_in.install(*service);
  kw::log("[stand-in] listening on {}", service->base_url());
  kw::log("[stand-in] sign in as {} with the password {}", kw::stand_in::demo_email, kw::stand_in::demo_password);
  kw::log("[stand-in] {} is not confirmed yet; {} is throttled", kw::stand_in::unconfirmed_email,
          kw::stand_in::throttled_email);
  kw::log("[stand-in] access tokens last {} s; streams pace {} ms", flags->options.token_lifetime.count(),
          flags->options.pace.count());
  kw::log("[stand-in] it recognises no speech: each audio message whose level is above {1:.0f} dBFS counts whole as "
          "sound, and every {0} s of sound bring the next of the {2} lines of its scripted interview, whatever is said, "
          "until the last; every question gets the same canned answer",
          kw::stand_in::samples_per_line / 16000, 20 * std::log10(kw::stand_in::sound_threshold / 32768),
          kw::stand_in::interview_lines().size());
  // Written after install, so that whoever reads the URL finds the endpoints in place. The flush
  // of endl matters: main sleeps next, and a pipe would otherwise hold the line back.
  std::cout << service->base_url() << std::endl;

  int received = 0;
  sigwait(&stop, &received);
  kw::log("[stand-in] stopped");
  return 0;
}
