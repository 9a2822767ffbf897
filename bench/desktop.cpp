#include "bench/desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

extern char** environ;

namespace kw::bench {

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

std::string title_of(Display* dpy, Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(dpy, window, XInternAtom(dpy, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(dpy, "UTF8_STRING", False), &type, &format, &items, &after, &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), items);
    XFree(data);
    if (!title.empty()) return title;
  }
  char* name = nullptr;
  if (XFetchName(dpy, window, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

namespace {

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) out.push_back(child);
  }
  return out;
}

std::vector<pid_t> with_descendants(pid_t root) {
  std::vector<pid_t> all{root};
  for (std::size_t i = 0; i < all.size(); ++i)
    for (pid_t child : children_of(all[i])) all.push_back(child);
  return all;
}

// Gone, or a zombie that nobody has reaped yet.
bool gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

double pss_kb(pid_t pid) {
  std::istringstream rollup(read_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  for (std::string line; std::getline(rollup, line);)
    if (line.starts_with("Pss:")) return std::strtod(line.c_str() + 4, nullptr);
  return 0;
}

std::string command_of(pid_t pid) {
  auto name = read_text("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Adds the frames of the resident pages of every mapping of `pid` that has any to `frames`;
// false when the frames cannot be seen.
bool add_page_frames(pid_t pid, std::vector<std::uint64_t>& frames) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const int pagemap = ::open((dir + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (pagemap < 0) return false;
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::uint64_t present = 1ull << 63, frame_bits = (1ull << 55) - 1;
  bool visible = false;
  unsigned long start = 0, end = 0;
  std::vector<std::uint64_t> entries(4096);
  std::ifstream smaps(dir + "/smaps");
  for (std::string line; std::getline(smaps, line);) {
    // A mapping's line begins with its address range; its fields begin with a capital.
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && !std::isupper(static_cast<unsigned char>(line[0]))) {
      std::sscanf(line.c_str(), "%lx-%lx", &start, &end);
      continue;
    }
    if (!line.starts_with("Rss:") || std::strtoull(line.c_str() + 4, nullptr, 10) == 0) continue;
    for (std::uint64_t at = start / page; at < end / page;) {
      const std::size_t count = std::min<std::uint64_t>(entries.size(), end / page - at);
      const auto got = ::pread(pagemap, entries.data(), count * 8, static_cast<off_t>(at * 8));
      if (got <= 0) break;
      for (std::size_t i = 0; i < static_cast<std::size_t>(got) / 8; ++i) {
        if (!(entries[i] & present)) continue;
        const auto frame = entries[i] & frame_bits;
        visible = visible || frame != 0;  // all zero without the capability
        frames.push_back(frame);
      }
      at += static_cast<std::uint64_t>(got) / 8;
    }
  }
  ::close(pagemap);
  return visible;
}

std::optional<Window> find_titled(Display* dpy, Window window, std::string_view title) {
  if (title_of(dpy, window) == title) return window;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(dpy, window, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) found = find_titled(dpy, children[i], title);
  if (children) XFree(children);
  return found;
}

bool viewable(Display* dpy, Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(dpy, window, &attributes) && attributes.map_state == IsViewable;
}

// The window shows a view of its page: its pixels hold several colours. An empty window, the
// display server's fill of a newly mapped or newly grown window, or a page that has painted
// only its background holds one or two.
constexpr std::size_t view_colours = 8;

bool shows_a_view(Display* dpy, Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(dpy, window, &attributes) || attributes.map_state != IsViewable) return false;
  XImage* image = XGetImage(dpy, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (!image) return false;
  std::vector<unsigned long> colours;
  for (int y = 0; y < image->height && colours.size() < view_colours; ++y)
    for (int x = 0; x < image->width && colours.size() < view_colours; ++x)
      if (const auto pixel = XGetPixel(image, x, y); std::find(colours.begin(), colours.end(), pixel) == colours.end())
        colours.push_back(pixel);
  XDestroyImage(image);
  return colours.size() >= view_colours;
}

// A display connection that ignores X errors (a window may go while it is looked at).
struct Connection {
  Display* dpy = XOpenDisplay(nullptr);
  XErrorHandler previous = dpy ? XSetErrorHandler(ignore_x_error) : nullptr;
  ~Connection() {
    if (!dpy) return;
    XSetErrorHandler(previous);
    XCloseDisplay(dpy);
  }
};

// The pixels of colour `rgb` in `image`. A look must be short beside what it times: the
// usual 32-bit pixels are read straight from the image's rows, not one call each.
std::size_t count_colour(const XImage& image, std::uint32_t rgb) {
  std::size_t seen = 0;
  if (image.bits_per_pixel == 32 && image.byte_order == LSBFirst) {
    for (int y = 0; y < image.height; ++y) {
      const char* row = image.data + static_cast<std::ptrdiff_t>(y) * image.bytes_per_line;
      for (int x = 0; x < image.width; ++x) {
        std::uint32_t pixel;
        std::memcpy(&pixel, row + static_cast<std::ptrdiff_t>(x) * 4, sizeof pixel);
        seen += (pixel & 0xffffff) == rgb;
      }
    }
    return seen;
  }
  auto& any = const_cast<XImage&>(image);
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) seen += (XGetPixel(&any, x, y) & 0xffffff) == rgb;
  return seen;
}

}  // namespace

Program::Program(std::vector<std::string> argv, const Env& env) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    if (std::none_of(env.begin(), env.end(), [&](const auto& v) { return v.first == name; })) environment.emplace_back(entry);
  }
  for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  started_ = Clock::now();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    return;
  }
  ::setpgid(pid_, pid_);  // also here, so that it holds before the child runs
  reader_ = std::thread([this, fd = fds[0]] { read_output(fd); });
}

Program::~Program() { stop(); }

void Program::read_output(int fd) {
  std::string partial;
  char buffer[4096];
  for (;;) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    const auto now = Clock::now();
    partial.append(buffer, static_cast<std::size_t>(n));
    std::lock_guard lock(mutex_);
    for (auto end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
      lines_.push_back({partial.substr(0, end), now});
      partial.erase(0, end + 1);
    }
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

std::optional<Program::Line> Program::wait_line(std::string_view prefix, std::chrono::milliseconds limit,
                                                std::size_t from) {
  std::unique_lock lock(mutex_);
  const auto end = Clock::now() + limit;
  for (std::size_t i = from;;) {
    for (; i < lines_.size(); ++i)
      if (lines_[i].text.starts_with(prefix)) return lines_[i];
    if (closed_ || changed_.wait_until(lock, end) == std::cv_status::timeout) break;
  }
  return std::nullopt;
}

std::size_t Program::lines() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

std::string Program::output() const {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const auto& line : lines_) text += line.text + "\n";
  return text;
}

void Program::stop() {
  if (pid_ <= 0) return;
  const auto all = with_descendants(pid_);
  ::kill(-pid_, SIGTERM);
  for (pid_t p : all) ::kill(p, SIGTERM);  // also those that left the group
  const auto wait_until = [&](auto done, std::chrono::milliseconds limit) {
    for (const auto end = Clock::now() + limit; !done() && Clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  const auto all_gone = [&] {
    ::waitpid(pid_, nullptr, WNOHANG);
    return std::all_of(all.begin(), all.end(), gone);
  };
  if (!wait_until(all_gone, std::chrono::seconds(5))) {
    ::kill(-pid_, SIGKILL);
    for (pid_t p : all) ::kill(p, SIGKILL);
    wait_until(all_gone, std::chrono::seconds(5));
  }
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
}

std::string page_script(const std::filesystem::path& script, const std::vector<std::string>& parts) {
  std::ofstream out(script);
  for (const auto& part : parts) out << std::ifstream(part).rdbuf() << "\n";
  return script.string();
}

Resident resident(pid_t pid) {
  Resident r;
  bool unnamed = false;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  for (std::string line; std::getline(smaps, line);) {
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && !std::isupper(static_cast<unsigned char>(line[0]))) {
      // "<range> <perms> <offset> <device> <inode>", then the name when it has one.
      std::istringstream fields(line);
      std::string field, name;
      for (int i = 0; i < 5; ++i) fields >> field;
      fields >> name;
      unnamed = name.empty();
      continue;
    }
    if (!line.starts_with("Rss:")) continue;
    const double mb = std::strtod(line.c_str() + 4, nullptr) / 1024;
    r.rss_mb += mb;
    if (unnamed) r.unnamed_anonymous_mb += mb;
  }
  return r;
}

Footprint footprint(pid_t root) {
  Footprint f;
  std::vector<std::uint64_t> frames;
  bool frames_seen = true;
  for (pid_t p : with_descendants(root)) {
    const double mb = pss_kb(p) / 1024.0;
    f.pss_mb += mb;
    auto& usage = f.by_command[command_of(p)];
    usage.processes += 1;
    usage.pss_mb += mb;
    frames_seen = frames_seen && add_page_frames(p, frames);
  }
  if (frames_seen) {
    std::sort(frames.begin(), frames.end());
    const auto distinct = std::unique(frames.begin(), frames.end()) - frames.begin();
    f.alone_mb = static_cast<double>(distinct) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
  }
  return f;
}

Shown wait_shown(std::string_view title, std::chrono::milliseconds limit) {
  Shown shown;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return shown;
  auto* previous = XSetErrorHandler(ignore_x_error);
  std::optional<Window> window;
  auto next_look = Clock::now();
  for (const auto end = Clock::now() + limit; !shown.painted && Clock::now() < end;) {
    // The tree is walked only until the window is there, and its pixels are read every few
    // milliseconds: the display server is left to the program being timed.
    if (!window) window = find_titled(dpy, DefaultRootWindow(dpy), title);
    if (window && !shown.mapped && viewable(dpy, *window)) shown.mapped = Clock::now();
    if (shown.mapped && Clock::now() >= next_look) {
      next_look = Clock::now() + std::chrono::milliseconds(4);
      if (shows_a_view(dpy, *window)) shown.painted = Clock::now();
    }
    if (!shown.painted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  XSetErrorHandler(previous);
  XCloseDisplay(dpy);
  return shown;
}

std::optional<Window> find_window(std::string_view title) {
  Connection x;
  if (!x.dpy) return std::nullopt;
  return find_titled(x.dpy, DefaultRootWindow(x.dpy), title);
}

bool wait_unviewable(Window window, std::chrono::milliseconds limit) {
  Connection x;
  if (!x.dpy) return false;
  for (const auto end = Clock::now() + limit; Clock::now() < end;) {
    if (!viewable(x.dpy, window)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

std::optional<Clock::time_point> wait_colour(Window window, std::uint32_t rgb, std::size_t count, unsigned rows,
                                             std::chrono::milliseconds limit) {
  Connection x;
  if (!x.dpy) return std::nullopt;
  for (const auto end = Clock::now() + limit; Clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(x.dpy, window, &attributes) || attributes.map_state != IsViewable) continue;
    const auto height = std::min<unsigned>(rows, static_cast<unsigned>(attributes.height));
    XImage* image = XGetImage(x.dpy, window, 0, 0, static_cast<unsigned>(attributes.width), height, AllPlanes, ZPixmap);
    if (!image) continue;
    const std::size_t seen = count_colour(*image, rgb);
    XDestroyImage(image);
    if (seen >= count) return Clock::now();
  }
  return std::nullopt;
}

}  // namespace kw::bench
