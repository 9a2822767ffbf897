// What a person sees of a part of the screen, frame by frame: the rectangle read through
// MIT-SHM every millisecond or two, as fast as the server gives it.
//   screen_frames grab X Y W H OUT.ppm
//     one frame of the rectangle, as a binary PPM
//   screen_frames watch X Y W H LIKE.ppm MS CLOSEST.ppm
//     prints "ready" once it reads frames, then for MS milliseconds compares every frame that
//     differs from the one before with LIKE.ppm; prints "frames N" (the distinct frames seen)
//     and "closest D" (the fewest pixels by which one of them differs from LIKE), and writes
//     that frame to CLOSEST.ppm. A pixel differs when a channel differs by more than 24.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr int channel_tolerance = 24;

[[noreturn]] void die(const std::string& why) {
  std::cerr << "screen_frames: " << why << "\n";
  std::exit(2);
}

struct Area {
  int x, y, width, height;
};

// 8-bit RGB, row after row.
using Frame = std::vector<std::uint8_t>;

class Screen {
 public:
  explicit Screen(const Area& area) : area_(area) {
    conn_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn_)) die("no display");
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    if (screen_->root_depth != 24) die("the screen's depth is not 24");
    const std::size_t bytes = static_cast<std::size_t>(area.width) * area.height * 4;
    id_ = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id_ < 0) die("no shared memory");
    memory_ = static_cast<std::uint8_t*>(shmat(id_, nullptr, 0));
    segment_ = xcb_generate_id(conn_);
    xcb_generic_error_t* error = xcb_request_check(conn_, xcb_shm_attach_checked(conn_, segment_, id_, 0));
    shmctl(id_, IPC_RMID, nullptr);
    if (error) die("the server did not attach the segment");
  }
  ~Screen() {
    xcb_shm_detach(conn_, segment_);
    xcb_disconnect(conn_);
    shmdt(memory_);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  Frame read() {
    auto* reply = xcb_shm_get_image_reply(
        conn_,
        xcb_shm_get_image(conn_, screen_->root, static_cast<std::int16_t>(area_.x), static_cast<std::int16_t>(area_.y),
                          static_cast<std::uint16_t>(area_.width), static_cast<std::uint16_t>(area_.height),
                          ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
        nullptr);
    if (!reply) die("the image could not be read");
    std::free(reply);
    const std::size_t pixels = static_cast<std::size_t>(area_.width) * area_.height;
    Frame frame(pixels * 3);
    // 32 bits per pixel, little-endian BGRX.
    for (std::size_t i = 0; i < pixels; ++i) {
      frame[i * 3] = memory_[i * 4 + 2];
      frame[i * 3 + 1] = memory_[i * 4 + 1];
      frame[i * 3 + 2] = memory_[i * 4];
    }
    return frame;
  }

 private:
  Area area_;
  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  int id_ = -1;
  std::uint8_t* memory_ = nullptr;
  xcb_shm_seg_t segment_ = 0;
};

void write_ppm(const std::string& path, const Area& area, const Frame& frame) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << area.width << " " << area.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
  if (!out) die("cannot write " + path);
}

Frame read_ppm(const std::string& path, const Area& area) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int width = 0, height = 0, max = 0;
  in >> magic >> width >> height >> max;
  in.get();
  if (magic != "P6" || width != area.width || height != area.height || max != 255) die(path + " is no PPM of the area's size");
  Frame frame(static_cast<std::size_t>(width) * height * 3);
  in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
  if (!in) die(path + " is cut short");
  return frame;
}

std::size_t differing_pixels(const Frame& a, const Frame& b) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); i += 3)
    for (std::size_t c = 0; c < 3; ++c)
      if (std::abs(int{a[i + c]} - int{b[i + c]}) > channel_tolerance) {
        ++n;
        break;
      }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 6) die("usage: grab X Y W H OUT.ppm | watch X Y W H LIKE.ppm MS CLOSEST.ppm");
  const Area area{std::stoi(args[1]), std::stoi(args[2]), std::stoi(args[3]), std::stoi(args[4])};
  Screen screen(area);
  if (args[0] == "grab") {
    write_ppm(args[5], area, screen.read());
    return 0;
  }
  if (args[0] != "watch" || args.size() != 8) die("usage: watch X Y W H LIKE.ppm MS CLOSEST.ppm");
  const Frame like = read_ppm(args[5], area);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(args[6]));
  Frame last = screen.read();
  Frame closest = last;
  std::size_t fewest = differing_pixels(last, like), frames = 1;
  std::cout << "ready" << std::endl;
  while (std::chrono::steady_clock::now() < until) {
    Frame frame = screen.read();
    if (frame == last) continue;
    ++frames;
    if (const std::size_t d = differing_pixels(frame, like); d < fewest) {
      fewest = d;
      closest = frame;
    }
    last = std::move(frame);
  }
  write_ppm(args[7], area, closest);
  std::cout << "frames " << frames << "\nclosest " << fewest << std::endl;
  return 0;
}
