/*
 * Tests Sanitize, which re-encodes an uploaded PNG or JPEG under a pixel and byte limit: corpus
 * files against their expected verdicts, exact pixel round trips, malformed PNGs that must not
 * crash, and targeted cases for type mismatch, size limits, trailing data, chunk CRCs, JPEG kinds,
 * CMYK and scan counts. Every case goes through the local sanitize helper, which fixes the pixel
 * limit and by default the byte limit, and reference decoders then confirm what came out.
 */
#include "uploads/image.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "uploads/images.hpp"

namespace murlow::uploads {
namespace {

using testing::CorpusPath;
using testing::DecodeJpeg;
using testing::DecodePng;
using testing::MakeJpeg;
using testing::MakePng;
using testing::ReadFile;

constexpr std::uint64_t kMaxPixels = 16'000'000;
// 5 << 20 is 5,242,880 bytes, the same default the upload fixtures give the store.
constexpr std::size_t kMaxBytes = 5 << 20;

std::string_view mimeFor(const std::string& name) {
  // Any name not ending in .png is treated as JPEG.
  return name.ends_with(".png") ? "image/png" : "image/jpeg";
}

core::Result<std::string> sanitize(std::string_view data, std::string_view mime,
                                   std::size_t max_bytes = kMaxBytes) {
  std::string out;
  // Sanitize fills `out` and reports success or failure apart; the helper folds both into one
  // Result, always with the pixel limit kMaxPixels.
  if (auto done = Sanitize(data, mime, kMaxPixels, max_bytes, out); !done) return done.error();
  return out;
}

// The output must be a clean file of the declared type: our reference decoders read it whole.
void expectDecodes(const std::string& out, std::string_view mime) {
  if (mime == "image/png") {
    // Checked apart from decoding, so an output of the wrong type and one that does not decode
    // give different messages.
    EXPECT_TRUE(out.starts_with("\x89PNG")) << "not a PNG";
    EXPECT_TRUE(DecodePng(out)) << "output does not decode";
  } else {
    EXPECT_TRUE(out.starts_with("\xff\xd8")) << "not a JPEG";
    EXPECT_TRUE(DecodeJpeg(out)) << "output does not decode";
  }
}

TEST(ImageCorpus, GeneratedFilesMeetTheirVerdicts) {
  std::ifstream tsv(CorpusPath("generated/EXPECTED.tsv"));
  ASSERT_TRUE(tsv.good());
  std::string line;
  int cases = 0;
  while (std::getline(tsv, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::string name = line.substr(0, line.find('\t'));
    std::string verdict =
        line.substr(name.size() + 1, line.find('\t', name.size() + 1) - name.size() - 1);
    SCOPED_TRACE(name + " " + verdict);
    ++cases;
    std::string data = ReadFile(CorpusPath("generated/" + name));
    auto out = sanitize(data, mimeFor(name));
    // Tested before plain REJECT, whose prefix it shares; such files may be refused, but whatever
    // is accepted must still decode.
    if (verdict.starts_with("REJECT_OR")) {
      if (out) expectDecodes(*out, mimeFor(name));
    } else if (verdict.starts_with("REJECT")) {
      EXPECT_FALSE(out) << "accepted";
    } else {
      ASSERT_TRUE(out) << out.error().Text();
      expectDecodes(*out, mimeFor(name));
      // Metadata never survives re-encoding.
      EXPECT_EQ(out->find("Exif"), std::string::npos);
    }
  }
  // A fixed count catches a manifest that lost or gained lines.
  EXPECT_EQ(cases, 32);
}

// Every valid PngSuite image comes back with exactly its pixels (palette, grey depths, 16 bits
// cut to 8, transparency, interlacing); the 14 broken ones (x*) are refused.
TEST(ImageCorpus, PngSuiteRoundTripsExactly) {
  int accepted = 0, refused = 0;
  for (const auto& entry : std::filesystem::directory_iterator(CorpusPath("pngsuite/png"))) {
    std::string name = entry.path().filename();
    SCOPED_TRACE(name);
    std::string data = ReadFile(entry.path());
    auto out = sanitize(data, "image/png");
    if (name.starts_with("x")) {
      EXPECT_FALSE(out) << "accepted";
      // Counted only when actually refused, so the final 14 checks refusals rather than files
      // seen.
      refused += !out;
      continue;
    }
    ASSERT_TRUE(out) << out.error().Text();
    ++accepted;
    auto before = DecodePng(data);
    auto after = DecodePng(*out);
    ASSERT_TRUE(before && after);
    EXPECT_EQ(before->width, after->width);
    EXPECT_EQ(before->height, after->height);
    EXPECT_TRUE(before->data == after->data) << "pixels changed";
    // find equal to rfind means the output holds at most one IDAT chunk.
    EXPECT_EQ(out->find("IDAT"), out->rfind("IDAT")) << "small images fit one IDAT";
  }
  // 161 plus 14 means the directory must hold 175 files; any extra file not starting with x would
  // land among the accepted ones.
  EXPECT_EQ(accepted, 161);
  EXPECT_EQ(refused, 14);
}

TEST(ImageCorpus, LibpngCrashersNeverCrash) {
  for (const auto& entry : std::filesystem::directory_iterator(CorpusPath("libpng-crashers"))) {
    std::string name = entry.path().filename();
    if (!name.ends_with(".png")) continue;
    SCOPED_TRACE(name);
    // Only a clean return is required here; an accepted file must still decode.
    auto out = sanitize(ReadFile(entry.path()), "image/png");
    if (out) expectDecodes(*out, "image/png");
  }
}

// The libjpeg-turbo samples: one picture as baseline, progressive and arithmetic-coded JPEG,
// compared with its reference pixels; the 12-bit sample is refused.
TEST(ImageCorpus, LibjpegSamplesKeepTheirPicture) {
  std::string ppm = ReadFile(CorpusPath("libjpeg-turbo/testorig.ppm"));
  // P6 227 149 255, then RGB samples.
  testing::Pixels reference{227, 149, 3, {}};
  // Takes the last 227 * 149 * 3 = 101,469 bytes, the samples after the PPM header, so the header
  // never needs parsing.
  reference.data.assign(ppm.end() - 227 * 149 * 3, ppm.end());
  for (const char* name : {"testorig.jpg", "testimgint.jpg", "testimgari.jpg"}) {
    SCOPED_TRACE(name);
    auto out = sanitize(ReadFile(CorpusPath(std::string("libjpeg-turbo/") + name)), "image/jpeg");
    ASSERT_TRUE(out) << out.error().Text();
    auto pixels = DecodeJpeg(*out);
    ASSERT_TRUE(pixels);
    // Lossy recoding allows no exact match; a mean difference under 4 per sample is the bar.
    EXPECT_LT(testing::MeanDifference(*pixels, reference), 4.0);
  }
  auto twelve = sanitize(ReadFile(CorpusPath("libjpeg-turbo/monkey12.jpg")), "image/jpeg");
  EXPECT_FALSE(twelve);
}

TEST(Sanitize, RefusesBeforeDecoding) {
  std::string png = testing::RampPng(8, 8);
  std::string jpeg = MakeJpeg({.width = 8, .height = 8}, testing::PhotoPixels(8, 8));
  // 4001 x 4000 is 16,004,000 pixels and 16,000,001 x 1 is one over kMaxPixels; a 1-bit grey row
  // of 16,000,001 pixels takes 2,000,001 bytes.
  struct Case {
    const char* what;
    std::string data;
    std::string_view mime;
  } cases[] = {
      {"PNG labelled JPEG", png, "image/jpeg"},
      {"JPEG labelled PNG", jpeg, "image/png"},
      {"neither format", "GIF89a", "image/png"},
      {"PNG 0 x 0", ReadFile(CorpusPath("generated/png_ihdr_0x0.png")), "image/png"},
      {"JPEG 0 x 0", ReadFile(CorpusPath("generated/jpg_sof_0x0.jpg")), "image/jpeg"},
      {"4001 x 4000", testing::GreyPng(4001, 4000), "image/png"},
      {"16000001 x 1",
       MakePng({.width = 16'000'001, .height = 1, .color = PNG_COLOR_TYPE_GRAY, .depth = 1},
               std::string(2'000'001, '\0')),
       "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = sanitize(c.data, c.mime);
    ASSERT_FALSE(out);
    // Type mismatch, unknown format, zero size and pixel count all give this one message.
    EXPECT_EQ(out.error().Text(), "invalid image or dimension limit exceeded");
  }
}

TEST(Sanitize, AcceptsTheLargestImageAndDropsTrailingData) {
  // 4000 x 4000 is exactly 16,000,000 pixels, right on kMaxPixels, and is accepted.
  auto big = sanitize(testing::GreyPng(4000, 4000), "image/png");
  ASSERT_TRUE(big) << big.error().Text();
  auto pixels = DecodePng(*big);
  ASSERT_TRUE(pixels);
  EXPECT_EQ(pixels->width, 4000u);
  EXPECT_EQ(pixels->height, 4000u);

  std::string png = testing::RampPng(16, 16);
  auto clean = sanitize(png, "image/png");
  auto tailed = sanitize(png + "<script>alert(1)</script>", "image/png");
  ASSERT_TRUE(clean && tailed);
  // Equal outputs show that bytes after the image's end never reach the result.
  EXPECT_EQ(*clean, *tailed);

  std::string jpeg = MakeJpeg({.width = 16, .height = 16}, testing::PhotoPixels(16, 16));
  auto clean_jpeg = sanitize(jpeg, "image/jpeg");
  auto tailed_jpeg = sanitize(jpeg + "<html>", "image/jpeg");
  ASSERT_TRUE(clean_jpeg && tailed_jpeg);
  EXPECT_EQ(*clean_jpeg, *tailed_jpeg);
}

// A side over 65535 passes the pixel rule but no decoder takes it.
TEST(Sanitize, RefusesSidesBeyondTheDecoders) {
  // 65536 x 1 is 65,536 pixels, far under kMaxPixels, so only the decoders refuse it, with the
  // shorter message.
  std::string wide =
      MakePng({.width = 65536, .height = 1, .color = PNG_COLOR_TYPE_GRAY, .depth = 1},
              std::string(8193, '\0'));
  auto out = sanitize(wide, "image/png");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "invalid image");
}

TEST(Sanitize, BadAncillaryCrcIsRefused) {
  std::string png = testing::RampPng(4, 4);
  // A tEXt chunk after IHDR (8 + 25 bytes) whose CRC is wrong.
  std::string text("\0\0\0\x04tEXtab\0c\xde\xad\xbe\xef", 16);
  ASSERT_TRUE(sanitize(png, "image/png"));
  // The 33 bytes are the 8-byte signature plus IHDR's 4-byte length, 4-byte type, 13 data bytes
  // and 4-byte CRC; the inserted 16-byte chunk is given its length explicitly because it holds
  // NULs.
  auto out = sanitize(png.substr(0, 33) + text + png.substr(33), "image/png");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "invalid image");
}

TEST(Sanitize, OutputNeverPassesTheLimit) {
  for (std::string_view mime : {"image/png", "image/jpeg"}) {
    SCOPED_TRACE(mime);
    std::string data = mime == "image/png"
                           ? testing::RampPng(64, 64)
                           : MakeJpeg({.width = 64, .height = 64}, testing::PhotoPixels(64, 64));
    auto full = sanitize(data, mime);
    ASSERT_TRUE(full);
    // A limit equal to the output's own size still passes, so the bound is inclusive.
    auto exact = sanitize(data, mime, full->size());
    ASSERT_TRUE(exact);
    EXPECT_EQ(*exact, *full);
    std::string out = "kept";
    // Called directly so `out` can be seen untouched after a refusal one byte below the output's
    // size.
    auto over = Sanitize(data, mime, kMaxPixels, full->size() - 1, out);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().Text(), "encoded image exceeds upload size limit");
    EXPECT_EQ(out, "kept");
  }
}

// Every kind of JPEG comes out as a baseline, Huffman-coded file at quality 90 showing the same
// picture.
TEST(Sanitize, JpegKindsBecomeBaselineQuality90) {
  constexpr std::uint32_t w = 48, h = 32;
  std::string rgb = testing::PhotoPixels(w, h);
  std::string grey(w * h, '\0');
  // Each grey sample is the red sample of the matching RGB pixel.
  for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = rgb[i * 3];
  struct Case {
    const char* what;
    testing::JpegSpec spec;
    const std::string& pixels;
  } cases[] = {
      {"baseline", {.width = w, .height = h}, rgb},
      {"progressive", {.width = w, .height = h, .progressive = true}, rgb},
      {"arithmetic", {.width = w, .height = h, .arithmetic = true}, rgb},
      {"stored as RGB", {.width = w, .height = h, .stored = JCS_RGB}, rgb},
      {"grey", {.width = w, .height = h, .input = JCS_GRAYSCALE}, grey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string input = MakeJpeg(c.spec, c.pixels);
    auto out = sanitize(input, "image/jpeg");
    ASSERT_TRUE(out) << out.error().Text();
    auto before = DecodeJpeg(input);
    auto after = DecodeJpeg(*out);
    ASSERT_TRUE(before && after);
    // Compared with the decoded input rather than the source pixels, so only the recoding's own
    // loss is measured.
    EXPECT_LT(testing::MeanDifference(*before, *after), 3.0);
    EXPECT_TRUE(testing::IsBaselineQuality(*out, 90));
  }
}

// Adobe's CMYK (inks stored inverted) and YCCK files become RGB showing the same colour.
TEST(Sanitize, CmykBecomesRgb) {
  constexpr std::uint32_t w = 16, h = 16;
  // Stored inverted: full cyan-less, magenta, yellow... here pure red: C=0 M=255 Y=255 K=0,
  // inverted to 255, 0, 0, 255.
  std::string red;
  // Each pixel is four bytes, written with an explicit length because of the zero bytes.
  for (std::uint32_t i = 0; i < w * h; ++i) red += std::string("\xff\x00\x00\xff", 4);
  for (J_COLOR_SPACE stored : {JCS_CMYK, JCS_YCCK}) {
    SCOPED_TRACE(stored == JCS_CMYK ? "CMYK" : "YCCK");
    std::string input =
        MakeJpeg({.width = w, .height = h, .input = JCS_CMYK, .stored = stored}, red);
    auto out = sanitize(input, "image/jpeg");
    ASSERT_TRUE(out) << out.error().Text();
    auto pixels = DecodeJpeg(*out);
    ASSERT_TRUE(pixels);
    ASSERT_EQ(pixels->channels, 3);
    // Red high and green and blue low, with room for JPEG loss.
    EXPECT_GT(pixels->data[0], 240);
    EXPECT_LT(pixels->data[1], 15);
    EXPECT_LT(pixels->data[2], 15);
  }
}

// A progressive file may not make the decoder revisit every block more than 100 times.
TEST(Sanitize, RefusesJpegWithTooManyScans) {
  constexpr std::uint32_t w = 16, h = 16;
  std::string rgb = testing::PhotoPixels(w, h);
  auto scans = [&](bool split_chroma) {
    return MakeJpeg({.width = w, .height = h, .scans = testing::BandScans(split_chroma)}, rgb);
  };
  // 66 scans are accepted while 190 are refused, so the scan limit lies between them.
  auto fine = sanitize(scans(false), "image/jpeg");  // 1 + 63 + 2 scans
  EXPECT_TRUE(fine) << fine.error().Text();
  auto many = sanitize(scans(true), "image/jpeg");  // 1 + 3 * 63 scans
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Text(), "invalid image");
}

}  // namespace
}  // namespace murlow::uploads
