// Re-encoding uploads beside the libraries' own command-line tools, in the same run: a
// 4000 x 4000 photo as JPEG and a 2000 x 2000 screenshot as PNG, each also in the form that
// needs the whole image (progressive, interlaced).
//
// Time is wall-clock time (the tools run as child processes). Memory: for our codec the peak
// of heap bytes in use during the call beyond what was in use before it (the upload is already
// in memory and the output buffer reserved), counted by the malloc family below; for the tools
// the largest resident set of either child. The tools go through a PPM file in /dev/shm.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "inputs.hpp"
#include "uploads/image.hpp"

// Heap accounting: every allocation of the process passes here, libpng's and libjpeg's too.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t align, std::size_t size);
void __libc_free(void* p);
}

namespace {

std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};

void note(std::int64_t delta) {
  std::int64_t now = live.fetch_add(delta, std::memory_order_relaxed) + delta;
  std::int64_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

std::int64_t usable(void* p) {
  return p ? static_cast<std::int64_t>(malloc_usable_size(p)) : 0;
}

}  // namespace

extern "C" {
void* malloc(std::size_t size) noexcept {
  void* p = __libc_malloc(size);
  note(usable(p));
  return p;
}
void* calloc(std::size_t n, std::size_t size) noexcept {
  void* p = __libc_calloc(n, size);
  note(usable(p));
  return p;
}
void* realloc(void* old, std::size_t size) noexcept {
  std::int64_t before = usable(old);
  void* p = __libc_realloc(old, size);
  if (p != nullptr || size == 0) note(usable(p) - before);
  return p;
}
void free(void* p) noexcept {
  note(-usable(p));
  __libc_free(p);
}
void* memalign(std::size_t align, std::size_t size) noexcept {
  void* p = __libc_memalign(align, size);
  note(usable(p));
  return p;
}
void* aligned_alloc(std::size_t align, std::size_t size) noexcept {
  return memalign(align, size);
}
int posix_memalign(void** out, std::size_t align, std::size_t size) noexcept {
  *out = memalign(align, size);
  return *out ? 0 : ENOMEM;
}
}

namespace {

using murlow::bench::photo;
using murlow::bench::ppm;
using murlow::bench::readFile;
using murlow::bench::run;
using murlow::uploads::ImageFormat;

constexpr std::size_t kMaxBytes = 10 << 20;
constexpr std::uint64_t kMaxPixels = 16'000'000;

// Windows with title bars, flat panels and lines of glyph-like marks.
std::string screenshot(int w, int h) {
  std::vector<unsigned char> rgb(std::size_t(w) * h * 3, 236);
  auto fill = [&](int x0, int y0, int x1, int y1, unsigned char r, unsigned char g,
                  unsigned char b) {
    for (int y = std::max(0, y0); y < std::min(h, y1); ++y) {
      for (int x = std::max(0, x0); x < std::min(w, x1); ++x) {
        unsigned char* p = &rgb[(std::size_t(y) * w + x) * 3];
        p[0] = r, p[1] = g, p[2] = b;
      }
    }
  };
  std::uint32_t seed = 7;
  auto next = [&] { return (seed = seed * 1103515245 + 12345) >> 16; };
  for (int win = 0; win < 6; ++win) {
    int x0 = int(next() % (w - 600)), y0 = int(next() % (h - 600));
    int x1 = x0 + 400 + int(next() % 500), y1 = y0 + 300 + int(next() % 500);
    fill(x0, y0, x1, y1, 255, 255, 255);
    for (int x = x0; x < x1; ++x) {
      auto shade = static_cast<unsigned char>(90 + 100 * (x - x0) / (x1 - x0));
      fill(x, y0, x + 1, y0 + 28, 40, 70, shade);
    }
    // A picture inside the window: smooth colour, thousands of distinct values.
    for (int y = y0 + 40; y < y0 + 200 && y < y1; ++y) {
      for (int x = x1 - 260; x < x1 - 20; ++x) {
        fill(x, y, x + 1, y + 1, static_cast<unsigned char>(x * 7 + y),
             static_cast<unsigned char>(y * 3), static_cast<unsigned char>(x ^ y));
      }
    }
    for (int line = y0 + 40; line + 12 < y1; line += 18) {
      for (int x = x0 + 10; x + 8 < x1 - 10; x += 8) {
        std::uint32_t glyph = next();
        if (glyph % 9 == 0) continue;
        for (int gy = 0; gy < 10; ++gy) {
          for (int gx = 0; gx < 6; ++gx) {
            if ((glyph >> ((gy * 6 + gx) % 15)) & 1)
              fill(x + gx, line + gy, x + gx + 1, line + gy + 1, 30, 30, 30);
          }
        }
      }
    }
  }
  return ppm(w, h, rgb);
}

// Runs a tool under GNU time and answers its peak resident set in KiB. The tool must be a
// grandchild: a process started from this one inherits this one's peak through exec.
long measured(const std::string& dir, std::vector<std::string> args, const std::string& out) {
  std::string report = dir + "/rss";
  args.insert(args.begin(), {"/usr/bin/time", "-f", "%M", "-o", report});
  run(args, out);
  return std::stol(readFile(report));
}

struct Inputs {
  std::string dir;
  std::string photo_jpeg, progressive_jpeg, screenshot_png, interlaced_png;

  Inputs() {
    char pattern[] = "/dev/shm/murlow-bench-XXXXXX";
    dir = mkdtemp(pattern);
    std::ofstream(dir + "/photo.ppm", std::ios::binary) << photo(4000, 4000);
    std::ofstream(dir + "/screen.ppm", std::ios::binary) << screenshot(2000, 2000);
    run({"cjpeg", "-quality", "90", "-outfile", dir + "/photo.jpg", dir + "/photo.ppm"});
    run({"cjpeg", "-quality", "90", "-progressive", "-outfile", dir + "/progressive.jpg",
         dir + "/photo.ppm"});
    run({"pnmtopng", dir + "/screen.ppm"}, dir + "/screen.png");
    run({"pnmtopng", "-interlace", dir + "/screen.ppm"}, dir + "/interlaced.png");
    photo_jpeg = readFile(dir + "/photo.jpg");
    progressive_jpeg = readFile(dir + "/progressive.jpg");
    screenshot_png = readFile(dir + "/screen.png");
    interlaced_png = readFile(dir + "/interlaced.png");
  }
  ~Inputs() { std::filesystem::remove_all(dir); }
};

Inputs& inputs() {
  static Inputs in;
  return in;
}

void reencode(benchmark::State& state, const std::string& data, ImageFormat format, int side) {
  std::int64_t beyond = 0;
  std::size_t written = 0;
  for (auto _ : state) {
    std::string out;
    out.reserve(kMaxBytes);
    peak = live.load();
    std::int64_t before = live.load();
    auto done = murlow::uploads::Reencode(data, format, kMaxPixels, kMaxBytes, out);
    beyond = std::max(beyond, peak.load() - before);
    if (!done) state.SkipWithError(done.error().Text().c_str());
    written = out.size();
  }
  double pixels = double(side) * side;
  state.counters["input_KiB"] = double(data.size()) / 1024;
  state.counters["output_KiB"] = double(written) / 1024;
  state.counters["peak_beyond_KiB"] = double(beyond) / 1024;
  state.counters["bytes_per_pixel"] = double(beyond) / pixels;
}

void tools(benchmark::State& state, const std::vector<std::vector<std::string>>& steps,
           const std::vector<std::string>& outs) {
  long rss = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      rss = std::max(rss, measured(inputs().dir, steps[i], outs[i]));
    }
  }
  state.counters["peak_rss_KiB"] = double(rss);
}

void BM_Reencode_PhotoJpeg(benchmark::State& state) {
  reencode(state, inputs().photo_jpeg, ImageFormat::kJpeg, 4000);
}
void BM_Tools_PhotoJpeg(benchmark::State& state) {
  const std::string& d = inputs().dir;
  tools(state,
        {{"djpeg", "-outfile", d + "/t.ppm", d + "/photo.jpg"},
         {"cjpeg", "-quality", "90", "-outfile", d + "/t.jpg", d + "/t.ppm"}},
        {"", ""});
}
void BM_Reencode_ProgressiveJpeg(benchmark::State& state) {
  reencode(state, inputs().progressive_jpeg, ImageFormat::kJpeg, 4000);
}
void BM_Tools_ProgressiveJpeg(benchmark::State& state) {
  const std::string& d = inputs().dir;
  tools(state,
        {{"djpeg", "-outfile", d + "/t.ppm", d + "/progressive.jpg"},
         {"cjpeg", "-quality", "90", "-outfile", d + "/t.jpg", d + "/t.ppm"}},
        {"", ""});
}
void BM_Reencode_ScreenshotPng(benchmark::State& state) {
  reencode(state, inputs().screenshot_png, ImageFormat::kPng, 2000);
}
void BM_Tools_ScreenshotPng(benchmark::State& state) {
  const std::string& d = inputs().dir;
  tools(state, {{"pngtopnm", d + "/screen.png"}, {"pnmtopng", d + "/t.pnm"}},
        {d + "/t.pnm", d + "/t.png"});
}
void BM_Reencode_InterlacedPng(benchmark::State& state) {
  reencode(state, inputs().interlaced_png, ImageFormat::kPng, 2000);
}
void BM_Tools_InterlacedPng(benchmark::State& state) {
  const std::string& d = inputs().dir;
  tools(state, {{"pngtopnm", d + "/interlaced.png"}, {"pnmtopng", d + "/t.pnm"}},
        {d + "/t.pnm", d + "/t.png"});
}

}  // namespace

BENCHMARK(BM_Reencode_PhotoJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tools_PhotoJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Reencode_ProgressiveJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tools_ProgressiveJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Reencode_ScreenshotPng)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tools_ScreenshotPng)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Reencode_InterlacedPng)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tools_InterlacedPng)->Unit(benchmark::kMillisecond)->UseRealTime();
