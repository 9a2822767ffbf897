// A 4K screen's pixels to the queued 1600x900 PNG and its 240x135 thumbnail, beside libvips
// (vips_resize lanczos3 / linear, pngsave at level 1 with adaptive filters; one thread and
// the default) and ImageMagick (Lanczos / Triangle, PNG quality 15) on the same pixels.
// Output sizes are counters; the time and size ratios to our own path close the run.
#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <Magick++.h>

#include <cstdio>
#include <map>
#include <random>

#include "core/images.hpp"
#include "core/screens.hpp"

using namespace kw::core;
using images::Image;

namespace {

constexpr std::uint32_t width = 3840, height = 2160;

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

std::map<std::string, double> seconds;  // mean real time per run, by benchmark
std::map<std::string, std::pair<double, double>> sizes;  // full and thumbnail bytes

void note_sizes(benchmark::State& state, std::size_t full, std::size_t thumb) {
  state.counters["full_bytes"] = static_cast<double>(full);
  state.counters["thumb_bytes"] = static_cast<double>(thumb);
}

void BM_Ours(benchmark::State& state) {
  ShotImages shot;
  for (auto _ : state) {
    shot = *shot_images_of_capture(screen(), 1600, 240);
    benchmark::DoNotOptimize(shot.full.data());
  }
  note_sizes(state, shot.full.size(), shot.thumb.size());
}
BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OursResizeOnly(benchmark::State& state) {
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    auto out = images::resize(screen(), 1600, 900, images::Filter::lanczos3, threads);
    benchmark::DoNotOptimize(out.pixels.data());
  }
}
BENCHMARK(BM_OursResizeOnly)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The PNG writers on the scaled screen: adaptive (queue) and Sub on every row (capture).
void BM_OursEncode(benchmark::State& state) {
  static const Image scaled = images::resize(screen(), 1600, 900, images::Filter::lanczos3);
  for (auto _ : state) {
    auto png = state.range(0) ? images::encode_adaptive_png(scaled) : images::encode_capture_png(scaled);
    benchmark::DoNotOptimize(png->data());
  }
}
BENCHMARK(BM_OursEncode)->Arg(1)->Arg(0)->ArgName("adaptive")->Unit(benchmark::kMillisecond)->UseRealTime();

struct VipsUnref {
  void operator()(void* p) const { g_object_unref(p); }
};
using VipsPtr = std::unique_ptr<VipsImage, VipsUnref>;

std::vector<std::uint8_t> vips_png(VipsImage* image) {
  void* buffer = nullptr;
  std::size_t length = 0;
  if (vips_pngsave_buffer(image, &buffer, &length, "compression", 1, "filter", VIPS_FOREIGN_PNG_FILTER_ALL, nullptr))
    return {};
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + length);
  g_free(buffer);
  return out;
}

void BM_Vips(benchmark::State& state) {
  static const int default_threads = vips_concurrency_get();
  vips_concurrency_set(state.range(0) == 0 ? default_threads : static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> full, thumb;
  for (auto _ : state) {
    VipsPtr in(vips_image_new_from_memory(screen().pixels.data(), screen().pixels.size(), width, height, 3,
                                          VIPS_FORMAT_UCHAR));
    VipsImage* scaled = nullptr;
    VipsImage* small = nullptr;
    vips_resize(in.get(), &scaled, 1600.0 / width, "kernel", VIPS_KERNEL_LANCZOS3, nullptr);
    VipsPtr scaled_owner(scaled);
    full = vips_png(scaled);
    vips_resize(scaled, &small, 240.0 / 1600, "kernel", VIPS_KERNEL_LINEAR, nullptr);
    VipsPtr small_owner(small);
    thumb = vips_png(small);
  }
  note_sizes(state, full.size(), thumb.size());
}
BENCHMARK(BM_Vips)->Arg(1)->Arg(0)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Magick(benchmark::State& state) {
  Magick::Blob full, thumb;
  for (auto _ : state) {
    Magick::Image image(width, height, "RGB", Magick::CharPixel, screen().pixels.data());
    image.filterType(Magick::LanczosFilter);
    image.resize(Magick::Geometry(1600, 900));
    image.quality(15);  // zlib level 1, adaptive filters
    image.magick("PNG");
    image.write(&full);
    image.filterType(Magick::TriangleFilter);
    image.resize(Magick::Geometry(240, 135));
    image.write(&thumb);
  }
  note_sizes(state, full.length(), thumb.length());
}
BENCHMARK(BM_Magick)->Unit(benchmark::kMillisecond)->UseRealTime();

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      seconds[name] = run.real_accumulated_time / static_cast<double>(run.iterations);
      const auto full = run.counters.find("full_bytes"), thumb = run.counters.find("thumb_bytes");
      if (full != run.counters.end() && thumb != run.counters.end()) sizes[name] = {full->second, thumb->second};
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0])) return 1;
  vips_cache_set_max(0);
  Magick::InitializeMagick(argv[0]);
  benchmark::Initialize(&argc, argv);
  (void)screen();  // made once, before any timing
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ours = seconds.find("BM_Ours/real_time");
  const auto our_sizes = sizes.find("BM_Ours/real_time");
  if (ours != seconds.end() && our_sizes != sizes.end()) {
    std::printf("\n%-28s %10s %12s %12s\n", "reference / ours", "time", "full bytes", "thumb bytes");
    for (const auto& [name, time] : seconds) {
      if (!sizes.contains(name)) continue;
      std::printf("%-28s %9.2fx %11.2fx %11.2fx\n", name.c_str(), time / ours->second,
                  sizes[name].first / our_sizes->second.first, sizes[name].second / our_sizes->second.second);
    }
  }
  benchmark::Shutdown();
  vips_shutdown();
}
