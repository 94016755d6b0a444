// JPEG re-encoding on libjpeg(-turbo): rows stream from decompressor to compressor.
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

// The compressor at quality 90 for the decoder's image as `components` samples of `space`;
// with `raw` it takes the decoder's component planes as they are, sampling included.
void startCompress(jpegJob* job, J_COLOR_SPACE space, int components, bool raw) {
  j_decompress_ptr d = &job->d;
  j_compress_ptr c = &job->c;
  c->err = &job->err;
  c->client_data = job;
  jpeg_create_compress(c);
  job->dest.init_destination = initDestination;
  job->dest.empty_output_buffer = emptyDestination;
  job->dest.term_destination = termDestination;
  c->dest = &job->dest;
  c->image_width = d->image_width;
  c->image_height = d->image_height;
  c->input_components = components;
  c->in_color_space = space;
  jpeg_set_defaults(c);
  if (raw) {
    c->raw_data_in = TRUE;
    for (int i = 0; i < c->num_components; ++i) {
      c->comp_info[i].h_samp_factor = d->comp_info[i].h_samp_factor;
      c->comp_info[i].v_samp_factor = d->comp_info[i].v_samp_factor;
    }
  }
  jpeg_set_quality(c, kQuality, TRUE);
  jpeg_start_compress(c, TRUE);
}

// Component planes go straight from the decoder's inverse DCT to the encoder's forward DCT,
// one row of blocks at a time: no colour conversion, no resampling.
void copyPlanes(jpegJob* job) {
  j_decompress_ptr d = &job->d;
  j_compress_ptr c = &job->c;
  JSAMPROW rows[MAX_COMPONENTS][4 * DCTSIZE];
  JSAMPARRAY planes[MAX_COMPONENTS];
  std::size_t total = 0;
  for (int i = 0; i < d->num_components; ++i) {
    const jpeg_component_info& comp = d->comp_info[i];
    total += std::size_t{comp.width_in_blocks} * DCTSIZE * comp.v_samp_factor * DCTSIZE;
  }
  job->rows = static_cast<unsigned char*>(std::malloc(total));
  if (job->rows == nullptr) fail(job, false, "out of memory");
  unsigned char* next = job->rows;
  for (int i = 0; i < d->num_components; ++i) {
    const jpeg_component_info& comp = d->comp_info[i];
    std::size_t stride = std::size_t{comp.width_in_blocks} * DCTSIZE;
    for (int y = 0; y < comp.v_samp_factor * DCTSIZE; ++y, next += stride) rows[i][y] = next;
    planes[i] = rows[i];
  }
  auto lines = static_cast<JDIMENSION>(d->max_v_samp_factor * DCTSIZE);
  while (d->output_scanline < d->output_height) {
    if (jpeg_read_raw_data(d, planes, lines) != lines) fail(job, false, "short row of blocks");
    if (jpeg_write_raw_data(c, planes, lines) != lines) fail(job, true, "rows not accepted");
  }
}

// Scanlines through a colour conversion: RGB files stay RGB, CMYK and YCCK become RGB.
void copyScanlines(jpegJob* job, bool cmyk) {
  j_decompress_ptr d = &job->d;
  j_compress_ptr c = &job->c;
  int rec = d->rec_outbuf_height;
  if (rec < 1 || rec > kMaxRows) fail(job, false, "unsupported row group");
  std::size_t stride = std::size_t{d->output_width} * d->output_components;
  std::size_t out_stride = std::size_t{d->output_width} * 3;
  job->rows = static_cast<unsigned char*>(std::malloc(stride * rec));
  if (job->rows == nullptr) fail(job, false, "out of memory");
  if (cmyk) {
    job->rgb = static_cast<unsigned char*>(std::malloc(out_stride * rec));
    if (job->rgb == nullptr) fail(job, false, "out of memory");
  }
  JSAMPROW in_rows[kMaxRows];
  JSAMPROW out_rows[kMaxRows];
  for (int i = 0; i < rec; ++i) {
    in_rows[i] = job->rows + i * stride;
    out_rows[i] = cmyk ? job->rgb + i * out_stride : in_rows[i];
  }
  while (d->output_scanline < d->output_height) {
    JDIMENSION n = jpeg_read_scanlines(d, in_rows, rec);
    if (cmyk)
      cmykToRgb(job->rows, job->rgb, std::size_t{d->output_width} * n, d->saw_Adobe_marker != 0);
    if (jpeg_write_scanlines(c, out_rows, n) != n) fail(job, true, "scanlines not accepted");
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
  J_COLOR_SPACE space = d->jpeg_color_space;
  bool raw = space == JCS_YCbCr || space == JCS_GRAYSCALE;
  bool cmyk = space == JCS_CMYK || space == JCS_YCCK;
  if (!raw && !cmyk && space != JCS_RGB) fail(job, false, "unsupported colour space");
  d->raw_data_out = raw;
  d->out_color_space = cmyk ? JCS_CMYK : space;
  // At most 2 bytes per coefficient of 4 full-resolution components, held only when the file
  // has several scans; a decoder that would need more refuses rather than grows.
  d->mem->max_memory_to_use = static_cast<long>(8 * std::uint64_t{width} * height + (8 << 20));
  job->progress.progress_monitor = onProgress;
  d->progress = &job->progress;
  jpeg_start_decompress(d);
  startCompress(job, cmyk ? JCS_RGB : space, cmyk ? 3 : d->num_components, raw);
  if (raw) {
    copyPlanes(job);
  } else {
    copyScanlines(job, cmyk);
  }
  jpeg_finish_decompress(d);  // reads on to EOI: a truncated tail is an error too
  jpeg_finish_compress(&job->c);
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
