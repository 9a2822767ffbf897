// The program as it ships, with one thing added for the interview memory benchmark: on
// SIGUSR2 it writes the live bytes of its C heap, in every arena, as "[bench] live heap
// <bytes>": what only the process itself can count. (SIGUSR1 is JavaScriptCore's, which stops
// its threads with it for garbage collection.)
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "base/log.hpp"
#include "config/updater.hpp"
#include "program_backend.hpp"

namespace {

int asked[2] = {-1, -1};  // the signal's handler writes a byte, the reporting thread reads it

void on_report_signal(int) {
  const char byte = 0;
  (void)!::write(asked[1], &byte, 1);
}

}  // namespace

int main() {
  if (::pipe2(asked, O_CLOEXEC) == 0) {
    std::thread([] {
      for (char byte; ::read(asked[0], &byte, 1) == 1;) {
        const struct mallinfo2 heap = mallinfo2();
        kw::log("[bench] live heap {}", heap.uordblks + heap.hblkhd);
      }
    }).detach();
    struct sigaction report{};
    report.sa_handler = on_report_signal;
    report.sa_flags = SA_RESTART;
    sigemptyset(&report.sa_mask);
    sigaction(SIGUSR2, &report, nullptr);
  }
  kw::lib::executable_main(kw::program_backend(kw::config::updater_settings()));
}
