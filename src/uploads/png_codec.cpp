// PNG re-encoding on libpng: rows stream from reader to writer unless the image is interlaced.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "uploads/codec.hpp"

namespace murlow::uploads {
namespace {

// Everything the libpng calls touch; plain data, so a longjmp across them skips nothing.
struct pngJob {
  std::jmp_buf env;
  const unsigned char* in;
  std::size_t in_size;
  std::size_t in_pos;
  encodeSink* sink;
  std::uint64_t max_pixels;
  png_structp rd;
  png_infop rinfo;
  png_structp wr;
  png_infop winfo;
  unsigned char* pixels;  // one row, or the whole image when interlaced
  bool writer_failed;
  char message[kCodecMessage];
};

pngJob* jobOf(png_structp png) {
  return static_cast<pngJob*>(png_get_error_ptr(png));
}

[[noreturn]] void fail(pngJob* job, bool writer, const char* message) {
  job->writer_failed = writer;
  std::snprintf(job->message, sizeof job->message, "%s", message);
  std::longjmp(job->env, 1);
}

[[noreturn]] void onError(png_structp png, png_const_charp message) {
  pngJob* job = jobOf(png);
  fail(job, png == job->wr, message);
}

// Warnings concern what is skipped or repaired; the pixels that come out are checked anyway.
void onWarning(png_structp, png_const_charp) {}

void readInput(png_structp png, png_bytep data, std::size_t length) {
  pngJob* job = static_cast<pngJob*>(png_get_io_ptr(png));
  if (length > job->in_size - job->in_pos) png_error(png, "truncated image");
  std::memcpy(data, job->in + job->in_pos, length);
  job->in_pos += length;
}

void writeOutput(png_structp png, png_bytep data, std::size_t length) {
  pngJob* job = static_cast<pngJob*>(png_get_io_ptr(png));
  if (!sinkAppend(job->sink, data, length)) png_error(png, "output limit");
}

void flushOutput(png_structp) {}

// Runs every libpng call. No C++ object lives in this frame.
void transcode(pngJob* job) {
  job->rd = png_create_read_struct(PNG_LIBPNG_VER_STRING, job, onError, onWarning);
  if (job->rd == nullptr) fail(job, false, "cannot create PNG reader");
  job->rinfo = png_create_info_struct(job->rd);
  if (job->rinfo == nullptr) png_error(job->rd, "out of memory");
  png_structp rd = job->rd;
  png_infop ri = job->rinfo;
  png_set_read_fn(rd, job, readInput);
  png_set_user_limits(rd, kMaxSide, kMaxSide);
  // Only what makes the pixels is read; every other chunk is skipped unread (its CRC is still
  // checked, and a bad one is an error as for critical chunks).
  png_set_keep_unknown_chunks(rd, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_crc_action(rd, PNG_CRC_DEFAULT, PNG_CRC_ERROR_QUIT);
  png_read_info(rd, ri);

  png_uint_32 width = png_get_image_width(rd, ri);
  png_uint_32 height = png_get_image_height(rd, ri);
  if (width == 0 || height == 0 || width > job->max_pixels / height) {
    png_error(rd, "dimension limit exceeded");
  }
  int color = png_get_color_type(rd, ri);
  int depth = png_get_bit_depth(rd, ri);
  bool palette = color == PNG_COLOR_TYPE_PALETTE;
  bool transparent = png_get_valid(rd, ri, PNG_INFO_tRNS) != 0;
  // Palette indices and greys below 8 bits travel one a byte and are packed again at their
  // own depth; greys with a transparent value become grey and alpha.
  int out_depth = 8;
  if (palette || (color == PNG_COLOR_TYPE_GRAY && depth < 8 && !transparent)) {
    png_set_packing(rd);
    out_depth = depth;
  }
  if (!palette && transparent) png_set_tRNS_to_alpha(rd);
  if (depth == 16) png_set_scale_16(rd);
  int passes = png_set_interlace_handling(rd);
  png_read_update_info(rd, ri);
  std::size_t rowbytes = png_get_rowbytes(rd, ri);
  int out_color = png_get_color_type(rd, ri);

  job->wr = png_create_write_struct(PNG_LIBPNG_VER_STRING, job, onError, onWarning);
  if (job->wr == nullptr) fail(job, true, "cannot create PNG writer");
  job->winfo = png_create_info_struct(job->wr);
  if (job->winfo == nullptr) png_error(job->wr, "out of memory");
  png_structp wr = job->wr;
  png_infop wi = job->winfo;
  png_set_write_fn(wr, job, writeOutput, flushOutput);
  png_set_IHDR(wr, wi, width, height, out_depth, out_color, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (palette) {
    png_colorp colors = nullptr;
    int count = 0;
    if (png_get_PLTE(rd, ri, &colors, &count) == 0) png_error(rd, "missing palette");
    png_set_PLTE(wr, wi, colors, count);
    png_bytep alpha = nullptr;
    int alphas = 0;
    if (png_get_tRNS(rd, ri, &alpha, &alphas, nullptr) != 0 && alphas > 0) {
      png_set_tRNS(wr, wi, alpha, alphas, nullptr);
    }
  }
  png_write_info(wr, wi);
  if (out_depth < 8) png_set_packing(wr);

  if (passes == 1) {
    job->pixels = static_cast<unsigned char*>(std::malloc(rowbytes));
    if (job->pixels == nullptr) png_error(rd, "out of memory");
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(rd, job->pixels, nullptr);
      png_write_row(wr, job->pixels);
    }
  } else {
    // Rows of later passes land between those of earlier ones: the image is held whole, at
    // most 4 bytes a pixel, and addressed row by row so no table of row pointers is needed.
    job->pixels = static_cast<unsigned char*>(std::malloc(rowbytes * height));
    if (job->pixels == nullptr) png_error(rd, "out of memory");
    for (int pass = 0; pass < passes; ++pass) {
      for (png_uint_32 y = 0; y < height; ++y)
        png_read_row(rd, job->pixels + y * rowbytes, nullptr);
    }
    for (png_uint_32 y = 0; y < height; ++y) png_write_row(wr, job->pixels + y * rowbytes);
  }
  png_read_end(rd, nullptr);  // the chunks after the pixels, up to IEND, CRCs included
  png_write_end(wr, nullptr);
}

// The jump point. Returns false when libpng reported an error.
bool run(pngJob* job) {
  if (setjmp(job->env) != 0) return false;
  transcode(job);
  return true;
}

}  // namespace

core::Result<void> reencodePng(std::string_view data, std::uint64_t max_pixels, encodeSink& sink) {
  pngJob job{};
  job.in = reinterpret_cast<const unsigned char*>(data.data());
  job.in_size = data.size();
  job.sink = &sink;
  job.max_pixels = max_pixels;
  bool ok = run(&job);
  png_destroy_read_struct(&job.rd, &job.rinfo, nullptr);
  png_destroy_write_struct(&job.wr, &job.winfo);
  std::free(job.pixels);
  if (ok) return core::Ok();
  if (sink.full) return ErrEncodedTooLarge;
  if (job.writer_failed) return core::Errorf("encode PNG: {}", job.message);
  return ErrInvalidImage;
}

}  // namespace murlow::uploads
