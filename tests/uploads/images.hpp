// Test images: PNG and JPEG files made to measure with libpng and libjpeg, independent reference
// decoders to check what the store wrote, and the outside corpus of hostile images.
#pragma once

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>
// clang-format off
#include <jpeglib.h>
// clang-format on

namespace murlow::uploads::testing {

inline std::string CorpusPath(std::string_view name) {
  return std::string(MURLOW_CORPORA_DIR) + "/images/" + std::string(name);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

struct PngSpec {
  std::uint32_t width;
  std::uint32_t height;
  int color = PNG_COLOR_TYPE_RGB;
  int depth = 8;
  bool interlaced = false;
  int level = 1;  // zlib level: fixtures favour speed
};

inline void appendPng(png_structp png, png_bytep data, std::size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}

// `rows` holds the packed rows libpng expects (big-endian samples for 16 bits). Fixtures are
// always valid, so libpng's default error handling (abort) never triggers.
inline std::string MakePng(const PngSpec& spec, std::string_view rows) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, appendPng, nullptr);
  png_set_compression_level(png, spec.level);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_IHDR(png, info, spec.width, spec.height, spec.depth, spec.color,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::size_t rowbytes = png_get_rowbytes(png, info);
  int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < spec.height; ++y) {
      png_write_row(png, reinterpret_cast<png_const_bytep>(rows.data() + y * rowbytes));
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A width x height RGB PNG of smooth colour ramps.
inline std::string RampPng(std::uint32_t width, std::uint32_t height, bool interlaced = false) {
  std::string rows(std::size_t{width} * height * 3, '\0');
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      char* p = rows.data() + (std::size_t{y} * width + x) * 3;
      p[0] = static_cast<char>(x * 255 / width);
      p[1] = static_cast<char>(y * 255 / height);
      p[2] = static_cast<char>((x + y) & 0xff);
    }
  }
  return MakePng({.width = width, .height = height, .interlaced = interlaced}, rows);
}

// A one-colour 8-bit grey PNG: large sizes stay small on disk.
inline std::string GreyPng(std::uint32_t width, std::uint32_t height) {
  std::string rows(std::size_t{width} * height, '\x80');
  return MakePng({.width = width, .height = height, .color = PNG_COLOR_TYPE_GRAY, .level = 9},
                 rows);
}

struct JpegSpec {
  std::uint32_t width;
  std::uint32_t height;
  J_COLOR_SPACE input = JCS_RGB;       // JCS_GRAYSCALE, JCS_RGB or JCS_CMYK
  J_COLOR_SPACE stored = JCS_UNKNOWN;  // the file's colour space; unknown: libjpeg's default
  bool progressive = false;
  bool arithmetic = false;
  int quality = 95;
  std::vector<jpeg_scan_info> scans{};  // a scan script of our own
};

// `pixels` holds width * height * components samples of `spec.input`.
inline std::string MakeJpeg(const JpegSpec& spec, std::string_view pixels) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = spec.width;
  c.image_height = spec.height;
  c.input_components = spec.input == JCS_GRAYSCALE ? 1 : spec.input == JCS_CMYK ? 4 : 3;
  c.in_color_space = spec.input;
  jpeg_set_defaults(&c);
  if (spec.stored != JCS_UNKNOWN) jpeg_set_colorspace(&c, spec.stored);
  jpeg_set_quality(&c, spec.quality, TRUE);
  if (spec.progressive) jpeg_simple_progression(&c);
  if (!spec.scans.empty()) {
    c.scan_info = spec.scans.data();
    c.num_scans = static_cast<int>(spec.scans.size());
  }
  c.arith_code = spec.arithmetic ? TRUE : FALSE;
  jpeg_start_compress(&c, TRUE);
  std::size_t stride = std::size_t{spec.width} * c.input_components;
  while (c.next_scanline < c.image_height) {
    auto row =
        reinterpret_cast<JSAMPROW>(const_cast<char*>(pixels.data()) + c.next_scanline * stride);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  return out;
}

// A valid progressive script of YCbCr: one DC scan, then one scan per AC coefficient of luma
// and, with `split_chroma`, of both chroma components too (else one scan each).
inline std::vector<jpeg_scan_info> BandScans(bool split_chroma) {
  std::vector<jpeg_scan_info> scans{{3, {0, 1, 2, 0}, 0, 0, 0, 0}};
  for (int component = 0; component < 3; ++component) {
    if (component > 0 && !split_chroma) {
      scans.push_back({1, {component, 0, 0, 0}, 1, 63, 0, 0});
      continue;
    }
    for (int k = 1; k < 64; ++k) scans.push_back({1, {component, 0, 0, 0}, k, k, 0, 0});
  }
  return scans;
}

// A photo-like RGB picture: ramps with fine detail.
inline std::string PhotoPixels(std::uint32_t width, std::uint32_t height) {
  std::string px(std::size_t{width} * height * 3, '\0');
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < px.size(); ++i) {
    noise = noise * 1103515245 + 12345;
    std::size_t pixel = i / 3;
    std::uint32_t x = pixel % width, y = pixel / width;
    int base = i % 3 == 0 ? x * 255 / width : i % 3 == 1 ? y * 255 / height : 128;
    int grain = static_cast<int>((noise >> 16) & 7) - 4;
    px[i] = static_cast<char>(std::clamp(base + grain, 0, 255));
  }
  return px;
}

// Decoded pixels: RGBA for PNG (every type expanded, 16 bits cut to 8, no gamma applied), RGB
// or grey for JPEG.
struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;
  std::vector<std::uint8_t> data;
};

namespace detail {

struct decodeJob {
  const unsigned char* in;
  std::size_t size;
  std::size_t pos;
  png_structp png;
  png_infop info;
  unsigned char* data;  // malloc'd
  std::uint32_t width, height;
  jmp_buf jpeg_env;
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  int channels;
};

inline void readPng(png_structp png, png_bytep data, std::size_t n) {
  auto* job = static_cast<decodeJob*>(png_get_io_ptr(png));
  if (n > job->size - job->pos) png_error(png, "truncated");
  std::memcpy(data, job->in + job->pos, n);
  job->pos += n;
}

inline void quiet(png_structp, png_const_charp) {}

// Plain data only between setjmp and the libpng calls.
inline bool decodePng(decodeJob* job) {
  if (setjmp(png_jmpbuf(job->png)) != 0) return false;
  png_set_read_fn(job->png, job, readPng);
  png_read_info(job->png, job->info);
  png_set_expand(job->png);
  png_set_scale_16(job->png);
  png_set_gray_to_rgb(job->png);
  png_set_add_alpha(job->png, 0xff, PNG_FILLER_AFTER);
  int passes = png_set_interlace_handling(job->png);
  png_read_update_info(job->png, job->info);
  job->width = png_get_image_width(job->png, job->info);
  job->height = png_get_image_height(job->png, job->info);
  std::size_t rowbytes = png_get_rowbytes(job->png, job->info);
  job->data = static_cast<unsigned char*>(std::malloc(rowbytes * job->height));
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < job->height; ++y) {
      png_read_row(job->png, job->data + y * rowbytes, nullptr);
    }
  }
  png_read_end(job->png, nullptr);
  return true;
}

[[noreturn]] inline void jpegFail(j_common_ptr cinfo) {
  longjmp(static_cast<decodeJob*>(cinfo->client_data)->jpeg_env, 1);
}

inline bool decodeJpeg(decodeJob* job) {
  if (setjmp(job->jpeg_env) != 0) return false;
  jpeg_create_decompress(&job->d);
  jpeg_mem_src(&job->d, job->in, job->size);
  jpeg_read_header(&job->d, TRUE);
  jpeg_start_decompress(&job->d);
  job->width = job->d.output_width;
  job->height = job->d.output_height;
  job->channels = job->d.output_components;
  std::size_t stride = std::size_t{job->width} * job->channels;
  job->data = static_cast<unsigned char*>(std::malloc(stride * job->height));
  while (job->d.output_scanline < job->d.output_height) {
    JSAMPROW row = job->data + job->d.output_scanline * stride;
    jpeg_read_scanlines(&job->d, &row, 1);
  }
  jpeg_finish_decompress(&job->d);
  return true;
}

}  // namespace detail

inline std::optional<Pixels> DecodePng(std::string_view file) {
  detail::decodeJob job{};
  job.in = reinterpret_cast<const unsigned char*>(file.data());
  job.size = file.size();
  job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, detail::quiet);
  job.info = png_create_info_struct(job.png);
  bool ok = detail::decodePng(&job);
  png_destroy_read_struct(&job.png, &job.info, nullptr);
  std::optional<Pixels> out;
  if (ok) {
    out = Pixels{
        job.width, job.height, 4, {job.data, job.data + std::size_t{job.width} * job.height * 4}};
  }
  std::free(job.data);
  return out;
}

inline std::optional<Pixels> DecodeJpeg(std::string_view file) {
  auto job = std::make_unique<detail::decodeJob>();
  job->in = reinterpret_cast<const unsigned char*>(file.data());
  job->size = file.size();
  job->d.err = jpeg_std_error(&job->err);
  job->err.error_exit = detail::jpegFail;
  job->d.client_data = job.get();
  bool ok = detail::decodeJpeg(job.get());
  jpeg_destroy_decompress(&job->d);
  std::optional<Pixels> out;
  if (ok) {
    std::size_t n = std::size_t{job->width} * job->height * job->channels;
    out = Pixels{job->width, job->height, job->channels, {job->data, job->data + n}};
  }
  std::free(job->data);
  return out;
}

// The frame marker (0xc0 for baseline, 0xc2 progressive, ...) found before the first scan.
inline int FrameMarker(std::string_view file) {
  std::size_t at = 2;
  while (at + 4 <= file.size() && static_cast<unsigned char>(file[at]) == 0xff) {
    int marker = static_cast<unsigned char>(file[at + 1]);
    if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
      return marker;
    }
    if (marker == 0xda) break;
    at += 2 + (static_cast<unsigned char>(file[at + 2]) << 8 |
               static_cast<unsigned char>(file[at + 3]));
  }
  return 0;
}

// A baseline (SOF0) file whose luma table is libjpeg's for `quality`.
inline bool IsBaselineQuality(std::string_view file, int quality) {
  jpeg_compress_struct c{};
  jpeg_error_mgr cerr{};
  c.err = jpeg_std_error(&cerr);
  jpeg_create_compress(&c);
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  std::vector<UINT16> expected(c.quant_tbl_ptrs[0]->quantval, c.quant_tbl_ptrs[0]->quantval + 64);
  jpeg_destroy_compress(&c);

  jpeg_decompress_struct d{};
  jpeg_error_mgr derr{};
  d.err = jpeg_std_error(&derr);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(file.data()), file.size());
  jpeg_read_header(&d, TRUE);  // our own output: a failure here aborts the test loudly
  bool ok = FrameMarker(file) == 0xc0 && d.quant_tbl_ptrs[0] &&
            std::equal(expected.begin(), expected.end(), d.quant_tbl_ptrs[0]->quantval);
  jpeg_destroy_decompress(&d);
  return ok;
}

// Mean absolute difference per sample; the pictures must have the same shape.
inline double MeanDifference(const Pixels& a, const Pixels& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.channels, b.channels);
  if (a.data.size() != b.data.size() || a.data.empty()) return 255;
  double sum = 0;
  for (std::size_t i = 0; i < a.data.size(); ++i) sum += std::abs(int{a.data[i]} - int{b.data[i]});
  return sum / static_cast<double>(a.data.size());
}

}  // namespace murlow::uploads::testing
