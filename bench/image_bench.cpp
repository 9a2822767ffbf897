// A 4K screen's pixels to the queued 1600×900 PNG and its 240×135 thumbnail: ours beside
// libvips and ImageMagick doing the same work. Each gets the same pixels in memory, makes the
// scaled image once and keeps it in memory for both PNGs (Lanczos3 for the full image, a
// triangle for the thumbnail), writes PNG at zlib level 1 with the filter of each row chosen
// adaptively and no metadata (libvips still adds its 21-byte pHYs), and runs with the same
// thread count: one, and the count ours uses by default. The scaling and the PNG of the
// scaled image are also timed alone. The rounds are interleaved; every row prints min /
// median / max and the ratio ours / reference. Before the table the run checks that the
// outputs have the same sizes and that our bytes do not depend on the thread count.
#include <sys/resource.h>
#include <vips/vips.h>

#include <Magick++.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

#include "bench/compare.hpp"
#include "core/images.hpp"
#include "core/screens.hpp"

using namespace kw::core;
using images::Image;

namespace {

constexpr std::uint32_t width = 3840, height = 2160, full_side = 1600, thumb_side = 240;
constexpr int rounds = 12;

// Something like a desktop: flat panels, gradients, and text-like noisy strips.
const Image& screen() {
  static const Image image = [] {
    Image img{width, height, 3, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
    std::mt19937 random(11);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        auto* p = &img.pixels[(std::size_t{y} * width + x) * 3];
        const bool text = (y / 24) % 3 == 1 && (x / 400) % 2 == 0 && random() % 4 == 0;
        const std::uint8_t base = static_cast<std::uint8_t>(x < 600 ? 40 : 235 - y / 40);
        p[0] = text ? 20 : base;
        p[1] = text ? 20 : static_cast<std::uint8_t>(base - (x / 64) % 8);
        p[2] = text ? 30 : static_cast<std::uint8_t>(base + (y / 128) % 16);
      }
    }
    return img;
  }();
  return image;
}

struct Output {
  Bytes full;
  Bytes thumb;  // empty for a case that only scales or only encodes
};

Output ours(unsigned threads) {
  auto shot = shot_images_of_capture(screen(), full_side, thumb_side, threads);
  if (!shot) {
    std::fprintf(stderr, "ours failed: %s\n", shot.error().c_str());
    std::exit(1);
  }
  return {std::move(shot->full), std::move(shot->thumb)};
}

// ---- libvips ----

struct VipsUnref {
  void operator()(void* p) const { g_object_unref(p); }
};
using VipsPtr = std::unique_ptr<VipsImage, VipsUnref>;

[[noreturn]] void vips_failed(const char* what) {
  std::fprintf(stderr, "libvips %s failed: %s\n", what, vips_error_buffer());
  std::exit(1);
}

VipsPtr vips_screen() {
  VipsPtr in(vips_image_new_from_memory(screen().pixels.data(), screen().pixels.size(), width, height, 3,
                                        VIPS_FORMAT_UCHAR));
  if (!in) vips_failed("new_from_memory");
  return in;
}

// Resized and rendered into memory, so that it is computed once whatever reads it.
VipsPtr vips_fitted(VipsImage* in, double scale, VipsKernel kernel) {
  VipsImage* lazy = nullptr;
  if (vips_resize(in, &lazy, scale, "kernel", kernel, nullptr)) vips_failed("resize");
  VipsPtr lazy_owner(lazy);
  VipsPtr rendered(vips_image_copy_memory(lazy));
  if (!rendered) vips_failed("copy_memory");
  return rendered;
}

Bytes vips_png(VipsImage* image) {
  void* buffer = nullptr;
  std::size_t length = 0;
  if (vips_pngsave_buffer(image, &buffer, &length, "compression", 1, "filter", VIPS_FOREIGN_PNG_FILTER_ALL,
                          "interlace", FALSE, "strip", TRUE, nullptr))
    vips_failed("pngsave_buffer");
  Bytes out(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + length);
  g_free(buffer);
  return out;
}

Output vips(unsigned threads) {
  vips_concurrency_set(static_cast<int>(threads));
  const VipsPtr in = vips_screen();
  const VipsPtr scaled = vips_fitted(in.get(), static_cast<double>(full_side) / width, VIPS_KERNEL_LANCZOS3);
  Output out{vips_png(scaled.get()), {}};
  const VipsPtr small = vips_fitted(scaled.get(), static_cast<double>(thumb_side) / full_side, VIPS_KERNEL_LINEAR);
  out.thumb = vips_png(small.get());
  return out;
}

// ---- ImageMagick ----

Bytes magick_png(Magick::Image& image) {
  Magick::Blob blob;
  image.write(&blob);
  const auto* bytes = static_cast<const std::uint8_t*>(blob.data());
  return Bytes(bytes, bytes + blob.length());
}

Output magick(unsigned threads) {
  Magick::ResourceLimits::thread(threads);
  Magick::Image image(width, height, "RGB", Magick::CharPixel, screen().pixels.data());
  image.magick("PNG");
  image.quality(15);  // zlib level 1, the filter of each row chosen adaptively
  image.defineValue("png", "exclude-chunks", "all");
  image.filterType(Magick::LanczosFilter);
  image.resize(Magick::Geometry(full_side, full_side * height / width));
  Output out{magick_png(image), {}};
  image.filterType(Magick::TriangleFilter);
  image.resize(Magick::Geometry(thumb_side, thumb_side * height / width));
  out.thumb = magick_png(image);
  return out;
}

// ---- the parts alone, at the given thread count ----

const Image& our_scaled() {
  static const Image scaled = images::resize(screen(), full_side, 900, images::Filter::lanczos3, 1);
  return scaled;
}

Output our_resize(unsigned threads) {
  (void)images::resize(screen(), full_side, 900, images::Filter::lanczos3, threads);
  return {};
}

Output vips_resize_only(unsigned threads) {
  vips_concurrency_set(static_cast<int>(threads));
  const VipsPtr in = vips_screen();
  (void)vips_fitted(in.get(), static_cast<double>(full_side) / width, VIPS_KERNEL_LANCZOS3);
  return {};
}

Output our_png(unsigned threads) { return {*images::encode_adaptive_png(our_scaled(), threads), {}}; }

Output vips_png_only(unsigned threads) {
  vips_concurrency_set(static_cast<int>(threads));
  const Image& scaled = our_scaled();
  VipsPtr in(vips_image_new_from_memory(scaled.pixels.data(), scaled.pixels.size(), static_cast<int>(scaled.width),
                                        static_cast<int>(scaled.height), 3, VIPS_FORMAT_UCHAR));
  if (!in) vips_failed("new_from_memory");
  return {vips_png(in.get()), {}};
}

// ---- rounds ----

struct Case {
  Case(std::string name_, std::function<Output(unsigned)> run_, unsigned threads_)
      : name(std::move(name_)), run(std::move(run_)), threads(threads_) {}
  std::string name;
  std::function<Output(unsigned)> run;
  unsigned threads;
  std::vector<double> wall_ms;
  std::vector<double> cpu_ms;  // of the whole process: every thread the case used
  Output last;
};

double cpu_ms_now() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void run_once(Case& c) {
  const double cpu = cpu_ms_now();
  const auto start = std::chrono::steady_clock::now();
  c.last = c.run(c.threads);
  c.wall_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  c.cpu_ms.push_back(cpu_ms_now() - cpu);
}

std::pair<std::uint32_t, std::uint32_t> size_of(const Bytes& png) {
  const auto image = images::decode_png(png);
  return image ? std::pair{image->width, image->height} : std::pair{0u, 0u};
}

// Peak signal-to-noise ratio of two PNGs' pixels, in dB.
double psnr(const Bytes& a, const Bytes& b) {
  const auto x = images::decode_png(a), y = images::decode_png(b);
  if (!x || !y || x->pixels.size() != y->pixels.size()) return 0.0;
  double sum = 0;
  for (std::size_t i = 0; i < x->pixels.size(); ++i) {
    const double d = static_cast<double>(x->pixels[i]) - y->pixels[i];
    sum += d * d;
  }
  return sum == 0 ? INFINITY : 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(x->pixels.size()) / sum);
}

// Same sizes for all; our bytes the same at every thread count.
bool same_work(const std::vector<Case*>& whole, const Case& ours_one, const Case& ours_many) {
  bool ok = true;
  for (const Case* c : whole) {
    const auto full = size_of(c->last.full), thumb = size_of(c->last.thumb);
    std::printf("%-26s full %u×%u, %zu bytes; thumbnail %u×%u, %zu bytes; full vs ours %.1f dB\n", c->name.c_str(),
                full.first, full.second, c->last.full.size(), thumb.first, thumb.second, c->last.thumb.size(),
                psnr(c->last.full, ours_one.last.full));
    if (full != std::pair{full_side, 900u} || thumb != std::pair{thumb_side, 135u}) {
      std::printf("  sizes differ from 1600×900 and 240×135: not the same work\n");
      ok = false;
    }
  }
  if (ours_one.last.full != ours_many.last.full || ours_one.last.thumb != ours_many.last.thumb) {
    std::printf("our bytes differ between %u and %u threads\n", ours_one.threads, ours_many.threads);
    ok = false;
  }
  return ok;
}

}  // namespace

int main(int, char** argv) {
  if (VIPS_INIT(argv[0])) return 1;
  Magick::InitializeMagick(argv[0]);
  (void)screen();  // made once, before any timing
  (void)our_scaled();
  const unsigned many = images::default_image_threads();
  const std::string vips_is = "libvips " + std::string(vips_version_string());
  const std::string magick_is = "ImageMagick " + std::string(MagickLibVersionText);

  std::vector<unsigned> counts{1};
  if (many > 1) counts.push_back(many);
  std::vector<Case> cases;
  for (const unsigned threads : counts) {
    const std::string t = " " + std::to_string(threads);
    cases.emplace_back("ours" + t, ours, threads);
    cases.emplace_back("libvips" + t, vips, threads);
    cases.emplace_back("ImageMagick" + t, magick, threads);
    cases.emplace_back("ours resize" + t, our_resize, threads);
    cases.emplace_back("libvips resize" + t, vips_resize_only, threads);
    cases.emplace_back("ours png" + t, our_png, threads);
    cases.emplace_back("libvips png" + t, vips_png_only, threads);
  }

  for (int round = 0; round < rounds; ++round)
    for (std::size_t i = 0; i < cases.size(); ++i) run_once(cases[(i + static_cast<std::size_t>(round)) % cases.size()]);

  const auto find = [&](const std::string& name) -> Case& {
    return *std::find_if(cases.begin(), cases.end(), [&](const Case& c) { return c.name == name; });
  };
  std::vector<Case*> whole;
  for (const unsigned threads : counts)
    for (const char* name : {"ours ", "libvips ", "ImageMagick "}) whole.push_back(&find(name + std::to_string(threads)));
  const bool ok = same_work(whole, find("ours 1"), find("ours " + std::to_string(many)));

  std::vector<kw::bench::SampledComparison> rows;
  for (const unsigned count : counts) {
    const std::string t = " " + std::to_string(count);
    const std::string threads = count == 1 ? ", 1 thread" : "," + t + " threads";
    rows.push_back({"4K → 1600×900 PNG + thumbnail" + threads, find("ours" + t).wall_ms, find("libvips" + t).wall_ms,
                    "ms", vips_is});
    rows.push_back({"  the same, CPU time of all threads", find("ours" + t).cpu_ms, find("libvips" + t).cpu_ms, "ms",
                    vips_is});
    rows.push_back({"  the same beside ImageMagick", find("ours" + t).wall_ms, find("ImageMagick" + t).wall_ms, "ms",
                    magick_is});
    rows.push_back({"  Lanczos3 4K → 1600×900 alone", find("ours resize" + t).wall_ms,
                    find("libvips resize" + t).wall_ms, "ms", vips_is});
    rows.push_back({"  adaptive PNG of the 1600×900 image alone", find("ours png" + t).wall_ms,
                    find("libvips png" + t).wall_ms, "ms", vips_is});
  }
  std::printf("%d interleaved rounds\n", rounds);
  kw::bench::print_sampled_comparisons(rows);
  vips_shutdown();
  return ok ? 0 : 1;
}
