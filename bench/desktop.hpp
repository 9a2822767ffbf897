#pragma once
// What the desktop benchmarks need to run whole programs: starting one in a process group of
// its own with its output read line by line as it comes, the memory of a program with all its
// processes, and the moments an X window is first mapped and first shows painted pixels.
#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kw::bench {

using Clock = std::chrono::steady_clock;

// A program and every process it starts; ended (the whole group) when this goes.
class Program {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // Standard output and standard error both come through one pipe.
  Program(std::vector<std::string> argv, const Env& env);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  // Taken just before the program was started.
  Clock::time_point started() const { return started_; }

  struct Line {
    std::string text;
    Clock::time_point at;  // when it was read
  };
  // The first line from `from` on that starts with `prefix`, waiting up to `limit`.
  std::optional<Line> wait_line(std::string_view prefix, std::chrono::milliseconds limit, std::size_t from = 0);
  std::size_t lines() const;
  std::string output() const;

  // Ends the program and every process of its group, and waits until they are gone.
  void stop();

 private:
  void read_output(int fd);

  pid_t pid_ = -1;
  Clock::time_point started_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Line> lines_;
  bool closed_ = false;
};

// The program, like the reference, runs one page script: the files `parts`, one after the
// other, written to `script`; its path.
std::string page_script(const std::filesystem::path& script, const std::vector<std::string>& parts);

// The memory of a process and all its descendants, in MB. `pss_mb` sums their proportional
// set sizes, which share a page with every process that maps it, other programs' too: on a
// busy machine that figure moves with what else runs. `alone_mb` counts every page that any
// of them has resident once (from the page frames in /proc/<pid>/pagemap): the PSS sum the
// same processes would have with no other program sharing their libraries. It needs
// CAP_SYS_ADMIN to see page frames; without, it is empty.
struct Footprint {
  struct Usage {
    int processes = 0;
    double pss_mb = 0;
  };
  double pss_mb = 0;
  std::optional<double> alone_mb;
  std::map<std::string, Usage> by_command;
};
Footprint footprint(pid_t root);

// The resident memory of one process alone, in MB: all of it, and the part in anonymous
// mappings without a name (neither file, heap nor stack), where the allocator's arenas for
// threads other than the first and its large blocks lie.
struct Resident {
  double rss_mb = 0;
  double unnamed_anonymous_mb = 0;
};
Resident resident(pid_t pid);

// The moments the window titled `title` first became viewable (mapped, and every window it
// lies in mapped too) and first showed a view of its page (its pixels hold several colours,
// which no fill or bare background has). Waits for both up to `limit`; a moment not seen by
// then is empty. Polls the map state about every millisecond, the pixels every 4 ms.
struct Shown {
  std::optional<Clock::time_point> mapped;
  std::optional<Clock::time_point> painted;
};
Shown wait_shown(std::string_view title, std::chrono::milliseconds limit);

// The window titled `title`, looked for once through the whole window tree: a walk of many
// round trips, so it is done before what is timed.
std::optional<Window> find_window(std::string_view title);

// Waits up to `limit` until `window` is not viewable; false when it still is.
bool wait_unviewable(Window window, std::chrono::milliseconds limit);

// The moment `window` first shows at least `count` pixels of the colour `rgb` (0xRRGGBB) in
// its top `rows` rows, looking every 2 ms up to `limit`; empty when not seen.
std::optional<Clock::time_point> wait_colour(Window window, std::uint32_t rgb, std::size_t count, unsigned rows,
                                             std::chrono::milliseconds limit);

// The window's title as the window manager shows it: _NET_WM_NAME (UTF-8), else WM_NAME.
std::string title_of(Display* dpy, Window window);
// An X error handler that ignores the error: windows may go while they are looked at.
int ignore_x_error(Display*, XErrorEvent*);

}  // namespace kw::bench
