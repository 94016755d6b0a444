// JPEG re-encoding on libjpeg(-turbo): scanlines stream from decompressor to compressor.
#include <cstdio>  // jpeglib.h needs FILE
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <csetjmp>
#include <cstdlib>
#include <memory>

#include "uploads/codec.hpp"

namespace murlow::uploads {
namespace {

// Real encoders write a few dozen scans at most; many more only make a small file expensive
// to decode (each scan revisits every block).
constexpr int kMaxScans = 100;
// Rows handed over per call: libjpeg answers at most rec_outbuf_height (at most 4) at a time.
constexpr int kMaxRows = 16;
constexpr int kQuality = 90;

// Everything the libjpeg calls touch; plain data, so a longjmp across them skips nothing.
struct jpegJob {
  std::jmp_buf env;
  jpeg_error_mgr err;
  jpeg_progress_mgr progress;
  jpeg_destination_mgr dest;
  jpeg_decompress_struct d;
  jpeg_compress_struct c;
  const unsigned char* in;
  std::size_t in_size;
  encodeSink* sink;
  std::uint64_t max_pixels;
  unsigned char* rows;  // decoded scanlines
  unsigned char* rgb;   // the same converted from CMYK
  bool writer_failed;
  char message[kCodecMessage];
  unsigned char staging[16384];
};

jpegJob* jobOf(j_common_ptr cinfo) {
  return static_cast<jpegJob*>(cinfo->client_data);
}

[[noreturn]] void fail(jpegJob* job, bool writer, const char* message) {
  job->writer_failed = writer;
  std::snprintf(job->message, sizeof job->message, "%s", message);
  std::longjmp(job->env, 1);
}

[[noreturn]] void onError(j_common_ptr cinfo) {
  char message[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, message);
  fail(jobOf(cinfo), !cinfo->is_decompressor, message);
}

// A warning means corrupt or truncated data that libjpeg would paper over: refuse instead.
void onMessage(j_common_ptr cinfo, int level) {
  if (level < 0) onError(cinfo);
}

void onOutput(j_common_ptr) {}

void onProgress(j_common_ptr cinfo) {
  if (cinfo->is_decompressor &&
      reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans) {
    fail(jobOf(cinfo), false, "too many scans");
  }
}

void initDestination(j_compress_ptr c) {
  jpegJob* job = jobOf(reinterpret_cast<j_common_ptr>(c));
  c->dest->next_output_byte = job->staging;
  c->dest->free_in_buffer = sizeof job->staging;
}

boolean emptyDestination(j_compress_ptr c) {
  jpegJob* job = jobOf(reinterpret_cast<j_common_ptr>(c));
  if (!sinkAppend(job->sink, job->staging, sizeof job->staging)) fail(job, true, "output limit");
  initDestination(c);
  return TRUE;
}

void termDestination(j_compress_ptr c) {
  jpegJob* job = jobOf(reinterpret_cast<j_common_ptr>(c));
  std::size_t n = sizeof job->staging - c->dest->free_in_buffer;
  if (!sinkAppend(job->sink, job->staging, n)) fail(job, true, "output limit");
}

// Creates the decompressor and reads the markers up to the first scan.
void readHeader(jpegJob* job) {
  job->d.err = jpeg_std_error(&job->err);
  job->err.error_exit = onError;
  job->err.emit_message = onMessage;
  job->err.output_message = onOutput;
  job->d.client_data = job;
  jpeg_create_decompress(&job->d);
  jpeg_mem_src(&job->d, job->in, job->in_size);
  jpeg_read_header(&job->d, TRUE);
}

// Adobe's CMYK JPEGs store inverted inks; others store them plainly.
void cmykToRgb(const unsigned char* cmyk, unsigned char* rgb, std::size_t pixels, bool inverted) {
  for (std::size_t i = 0; i < pixels; ++i, cmyk += 4, rgb += 3) {
    unsigned k = inverted ? cmyk[3] : 255u - cmyk[3];
    for (int ch = 0; ch < 3; ++ch) {
      unsigned ink = inverted ? cmyk[ch] : 255u - cmyk[ch];
      rgb[ch] = static_cast<unsigned char>((ink * k + 127) / 255);
    }
  }
}

// Runs every libjpeg call of a re-encoding. No C++ object lives in this frame.
void transcode(jpegJob* job) {
  readHeader(job);
  j_decompress_ptr d = &job->d;
  JDIMENSION width = d->image_width;
  JDIMENSION height = d->image_height;
  if (width == 0 || height == 0 || width > job->max_pixels / height) {
    fail(job, false, "dimension limit exceeded");
  }
  J_COLOR_SPACE encode_space;
  bool cmyk = false;
  switch (d->jpeg_color_space) {
    case JCS_GRAYSCALE:
    case JCS_RGB:
      encode_space = d->out_color_space = d->jpeg_color_space;
      break;
    case JCS_YCbCr:
      // Kept as YCbCr: no colour conversion on either side.
      encode_space = d->out_color_space = JCS_YCbCr;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      d->out_color_space = JCS_CMYK;
      encode_space = JCS_RGB;
      cmyk = true;
      break;
    default:
      fail(job, false, "unsupported colour space");
  }
  // At most 2 bytes per coefficient of 4 full-resolution components, held only when the file
  // has several scans; a decoder that would need more refuses rather than grows.
  d->mem->max_memory_to_use = static_cast<long>(8 * std::uint64_t{width} * height + (8 << 20));
  job->progress.progress_monitor = onProgress;
  d->progress = &job->progress;
  jpeg_start_decompress(d);
  int rec = d->rec_outbuf_height;
  if (rec < 1 || rec > kMaxRows) fail(job, false, "unsupported row group");
  std::size_t stride = std::size_t{d->output_width} * d->output_components;
  job->rows = static_cast<unsigned char*>(std::malloc(stride * rec));
  if (job->rows == nullptr) fail(job, false, "out of memory");
  JSAMPROW in_rows[kMaxRows];
  JSAMPROW out_rows[kMaxRows];
  std::size_t out_stride = stride;
  if (cmyk) {
    out_stride = std::size_t{width} * 3;
    job->rgb = static_cast<unsigned char*>(std::malloc(out_stride * rec));
    if (job->rgb == nullptr) fail(job, false, "out of memory");
  }
  for (int i = 0; i < rec; ++i) {
    in_rows[i] = job->rows + i * stride;
    out_rows[i] = cmyk ? job->rgb + i * out_stride : in_rows[i];
  }

  j_compress_ptr c = &job->c;
  c->err = &job->err;
  c->client_data = job;
  jpeg_create_compress(c);
  job->dest.init_destination = initDestination;
  job->dest.empty_output_buffer = emptyDestination;
  job->dest.term_destination = termDestination;
  c->dest = &job->dest;
  c->image_width = width;
  c->image_height = height;
  c->input_components = encode_space == JCS_GRAYSCALE ? 1 : 3;
  c->in_color_space = encode_space;
  jpeg_set_defaults(c);
  jpeg_set_quality(c, kQuality, TRUE);
  jpeg_start_compress(c, TRUE);

  while (d->output_scanline < d->output_height) {
    JDIMENSION n = jpeg_read_scanlines(d, in_rows, rec);
    if (cmyk) cmykToRgb(job->rows, job->rgb, std::size_t{width} * n, d->saw_Adobe_marker != 0);
    if (jpeg_write_scanlines(c, out_rows, n) != n) fail(job, true, "scanlines not accepted");
  }
  jpeg_finish_decompress(d);  // reads on to EOI: a truncated tail is an error too
  jpeg_finish_compress(c);
}

void header(jpegJob* job) {
  readHeader(job);
}

// The jump point. Returns false when libjpeg (or a check above) reported an error.
bool run(jpegJob* job, void (*steps)(jpegJob*)) {
  if (setjmp(job->env) != 0) return false;
  steps(job);
  return true;
}

// Releases what a job holds, whether it finished or jumped out.
void release(jpegJob& job) {
  jpeg_destroy_compress(&job.c);
  jpeg_destroy_decompress(&job.d);
  std::free(job.rows);
  std::free(job.rgb);
}

}  // namespace

core::Result<ImageHeader> readJpegHeader(std::string_view data) {
  auto job = std::make_unique<jpegJob>();
  job->in = reinterpret_cast<const unsigned char*>(data.data());
  job->in_size = data.size();
  bool ok = run(job.get(), header);
  ImageHeader out{ImageFormat::kJpeg, job->d.image_width, job->d.image_height};
  release(*job);
  if (!ok) return ErrUnknownImage;
  return out;
}

core::Result<void> reencodeJpeg(std::string_view data, std::uint64_t max_pixels, encodeSink& sink) {
  auto job = std::make_unique<jpegJob>();
  job->in = reinterpret_cast<const unsigned char*>(data.data());
  job->in_size = data.size();
  job->sink = &sink;
  job->max_pixels = max_pixels;
  bool ok = run(job.get(), transcode);
  release(*job);
  if (ok) return core::Ok();
  if (sink.full) return ErrEncodedTooLarge;
  if (job->writer_failed) return core::Errorf("encode JPEG: {}", job->message);
  return ErrInvalidImage;
}

}  // namespace murlow::uploads
