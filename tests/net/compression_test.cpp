/*
 * Tests response compression in three parts. Negotiate picks a coding from Accept-Encoding against
 * what the server offers. WriteCompressed writes a body through a recorder with that coding and a
 * Vary header. SplicedBody joins plain text with pieces deflated ahead into one gzip stream. The
 * writeCompressed helper runs one request in its own event loop and returns code, sent headers and
 * body, which the tests decode with the support helpers and compare to the plain text; size
 * thresholds come from kLargeJSON.
 */
#include "net/compression.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/workers.hpp"
#include "net/recorder.hpp"
#include "support/decode_body.hpp"
#include "support/loop.hpp"

namespace murlow::net {
namespace {

TEST(CompressionTest, NegotiatesTheCodingOfTheAnswer) {
  struct Case {
    const char* accept;
    Coding want;
    Offered offered = {};
  };
  // A default Offered covers both gzip and brotli, as the "br" and "gzip" rows show. Worked
  // example: "br;q=0.2, gzip;q=0.3, identity;q=0.1" gives gzip, the highest weight. In "*, br;q=0"
  // the wildcard gives gzip weight 1 while brotli is explicitly refused, so gzip wins.
  const Case cases[] = {
      {"", Coding::kIdentity},
      {"identity", Coding::kIdentity},
      {"gzip", Coding::kGzip},
      {"GZIP", Coding::kGzip},
      {"x-gzip", Coding::kGzip},
      {"br", Coding::kBrotli},
      {"gzip, deflate, br, zstd", Coding::kBrotli},  // a browser's list; ties go to brotli
      {"gzip;q=1.0, br;q=0.5", Coding::kGzip},
      {"br;q=0.2, gzip;q=0.3, identity;q=0.1", Coding::kGzip},
      {"gzip;q=0.5", Coding::kIdentity},  // identity is unlisted, so still weighs 1
      {"gzip;q=0.5, identity;q=1", Coding::kIdentity},
      {"br;q=0", Coding::kIdentity},
      {"gzip;q=0, br;q=0", Coding::kIdentity},
      {"*", Coding::kBrotli},
      {"*;q=0.5, gzip", Coding::kGzip},
      {"*;q=0", Coding::kIdentity},  // nothing acceptable: identity all the same
      {"*, br;q=0", Coding::kGzip},
      {"deflate, compress, zstd", Coding::kIdentity},  // unknown or not offered
      {"gzip;q=2", Coding::kIdentity},                 // malformed weights drop the entry
      {"gzip;q=0.1234", Coding::kIdentity},
      {"gzip;q=", Coding::kIdentity},
      {"gzip;level=1", Coding::kGzip},  // other parameters are passed over
      {"gzip;q", Coding::kIdentity},
      {"gzip;level=1;q=0.7, identity;q=0.5", Coding::kGzip},
      {" , ,gzip ,", Coding::kGzip},
      {"br", Coding::kIdentity, {.gzip = true, .brotli = false}},
      {"br, gzip", Coding::kGzip, {.gzip = true, .brotli = false}},
      {"gzip", Coding::kIdentity, {.gzip = false, .brotli = true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Negotiate(c.accept, c.offered), c.want) << c.accept;
  }
}

// Appends small objects until the text reaches at least `bytes` characters, then replaces the last
// trailing comma with the closing bracket. The repetition makes it compress well, which the size
// checks rely on.
std::string jsonOf(std::size_t bytes) {
  std::string body = "[";
  for (int i = 0; body.size() < bytes; ++i)
    body += "{\"name\":\"emote" + std::to_string(i) + "\"},";
  body.back() = ']';
  return body;
}

// What the recorder captured after the write: status code, headers as sent, and body bytes.
struct written {
  int code = 0;
  Headers header;
  std::string body;
};

template <class Body>
written writeCompressed(std::vector<std::string> accept, Body body, const CompressOptions& options,
                        std::string_view vary = {}) {
  // Each accept entry becomes a separate Accept-Encoding header line. A non-empty vary presets the
  // route's own Vary before compression adds to it.
  written out;
  testing::RunLoop([&](Executor ex) -> Task<void> {
    core::Scope scope(ex);
    Request r = NewRequest(scope, "GET", "/api/x");
    for (const auto& a : accept) r.Header().Add("Accept-Encoding", a);
    ResponseRecorder w;
    if (!vary.empty()) w.Header().Set("Vary", vary);
    co_await WriteCompressed(w, r, 200, std::move(body), options);
    (void)co_await w.Finish();
    out = {w.Code(), w.SentHeader(), w.Body()};
  });
  return out;
}

TEST(CompressionTest, LargeAnswersLeaveCompressedAndDecodeToTheBody) {
  core::Workers workers(1);
  CompressOptions on_workers = kLargeJSON;
  on_workers.workers = &workers;
  // Every case with an accept list expects compression, so this size must be at or above
  // kLargeJSON's threshold.
  const std::string body = jsonOf(64 * 1024);
  struct Case {
    std::vector<std::string> accept;
    std::string_view coding;
    const CompressOptions* options;
  };
  // The br;q=0.1 row loses brotli to gzip at its implicit weight of 1. The empty list sends no
  // Accept-Encoding: the body goes out as is with no Content-Encoding, yet Vary is still set.
  const Case cases[] = {
      {{"gzip, br"}, "br", &kLargeJSON},
      {{"gzip"}, "gzip", &kLargeJSON},
      {{"identity;q=0.5", "gzip"}, "gzip", &on_workers},  // two header lines make one list
      {{"br;q=0.1", "gzip"}, "gzip", &on_workers},
      {{}, "", &kLargeJSON},
  };
  for (const auto& c : cases) {
    written got = writeCompressed(c.accept, body, *c.options);
    SCOPED_TRACE(c.coding);
    EXPECT_EQ(got.code, 200);
    EXPECT_EQ(got.header.Get("Vary"), "Accept-Encoding");
    EXPECT_EQ(got.header.Get("Content-Encoding"), c.coding);
    // The identity case compares the raw body. The decoders yield nullopt on bad input, which the
    // ASSERT_TRUE catches.
    std::optional<std::string> decoded = got.body;
    if (c.coding == "gzip") decoded = testing::Gunzip(got.body);
    if (c.coding == "br") decoded = testing::Unbrotli(got.body);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, body);
    if (!c.coding.empty()) {
      // Repetitive JSON must shrink below a quarter, so a coding label without real compression
      // fails here.
      EXPECT_LT(got.body.size(), body.size() / 4);
    }
  }
}

TEST(CompressionTest, SmallAnswersStayAsTheyAreButStillVary) {
  // Starts 100 bytes under the threshold. jsonOf overshoots by less than one object, far shorter
  // than 100 bytes, so the body stays below min_bytes.
  const std::string body = jsonOf(kLargeJSON.min_bytes - 100);
  written got = writeCompressed({"br, gzip"}, body, kLargeJSON, "Origin");
  EXPECT_EQ(got.body, body);
  EXPECT_FALSE(got.header.Has("Content-Encoding"));
  // Joined to what the route already varies on, never twice.
  EXPECT_EQ(got.header.Values("Vary"),
            (std::vector<std::string_view>{"Origin", "Accept-Encoding"}));
  // A name already present, here lowercased inside one comma list, is not added again, leaving a
  // single Vary value.
  got = writeCompressed({"br"}, body, kLargeJSON, "origin, accept-encoding");
  EXPECT_EQ(got.header.Values("Vary").size(), 1u);
}

TEST(CompressionTest, EncodersRoundTrip) {
  // The empty and one-byte inputs exercise streams that hold little more than framing; 300 KiB
  // spans many blocks.
  for (std::string data : {std::string(), std::string("a"), jsonOf(300 * 1024)}) {
    EXPECT_EQ(testing::Gunzip(GzipEncode(data, 6)), data);
    EXPECT_EQ(testing::Unbrotli(BrotliEncode(data, 5, 20)), data);
  }
}

// Wraps DeflateAhead in a shared const pointer, the form SplicedBody pieces take, so one piece can
// appear several times.
std::shared_ptr<const Deflated> ahead(std::string text, int level = 4) {
  return std::make_shared<const Deflated>(DeflateAhead(std::move(text), level));
}

// Pieces compressed ahead join the text compressed now into one gzip stream that zlib reads
// back, CRC and length checked, as the plain body: wherever the pieces stand.
TEST(CompressionTest, SplicedBodiesDecodeToTheirPlainText) {
  // Pieces made at different levels must still join into one stream.
  const auto big = ahead(jsonOf(300 * 1024), 9);
  const auto small = ahead("[1,2]", 1);
  const auto empty = ahead("");
  struct Case {
    std::string_view name;
    SplicedBody body;
    std::string plain;
  };
  // Offsets index into this glue: 5 falls just after {"a": and 10 just after ,"b":, as the
  // expected text of the second case shows.
  const std::string glue = R"({"a":,"b":,"c":})";
  // Pieces at the same offset keep their listed order. In "xy", big then small at 0, empty at 1,
  // and small then big at 2 give big, [1,2], x, y, [1,2], big.
  const Case cases[] = {
      {"no pieces", {glue, {}}, glue},
      {"between texts",
       {glue, {{5, small}, {10, big}}},
       R"({"a":[1,2],"b":)" + big->text + R"(,"c":})"},
      {"first, last and side by side",
       {"xy", {{0, big}, {0, small}, {1, empty}, {2, small}, {2, big}}},
       big->text + "[1,2]x" + "y[1,2]" + big->text},
      {"pieces alone", {"", {{0, small}, {0, big}}}, "[1,2]" + big->text},
      {"nothing at all", {"", {{0, empty}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.body.Plain(), c.plain);
    EXPECT_EQ(c.body.Size(), c.plain.size());
    EXPECT_EQ(testing::Gunzip(c.body.Gzip(1)), c.plain);
  }
}

TEST(CompressionTest, SplicedAnswersGoAsGzipWhenAccepted) {
  const auto piece = ahead(jsonOf(64 * 1024));
  // One piece at offset 1, between the opening bracket and ",1]\n".
  const SplicedBody body{"[,1]\n", {{1, piece}}};
  const std::string plain = body.Plain();
  struct Case {
    std::vector<std::string> accept;
    std::string_view coding;
  };
  // With gzip refused by q=0, brotli is chosen and the spliced body is compressed anew as br.
  const Case cases[] = {
      {{"gzip, deflate, br"}, "gzip"},  // joining beats compressing anew
      {{"br"}, "br"},
      {{"br, gzip;q=0"}, "br"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coding);
    written got = writeCompressed(c.accept, body, kLargeJSON);
    EXPECT_EQ(got.header.Get("Vary"), "Accept-Encoding");
    EXPECT_EQ(got.header.Get("Content-Encoding"), c.coding);
    std::optional<std::string> decoded = got.body;
    if (c.coding == "gzip") decoded = testing::Gunzip(got.body);
    if (c.coding == "br") decoded = testing::Unbrotli(got.body);
    EXPECT_EQ(decoded, plain);
  }
  // Below the size threshold a spliced body goes out as its plain joined text, with no
  // Content-Encoding but still with Vary.
  const SplicedBody tiny{"[,1]", {{1, ahead("2")}}};
  written got = writeCompressed({"gzip"}, tiny, kLargeJSON);
  EXPECT_EQ(got.body, "[2,1]");
  EXPECT_FALSE(got.header.Has("Content-Encoding"));
  EXPECT_EQ(got.header.Get("Vary"), "Accept-Encoding");
}

}  // namespace
}  // namespace murlow::net
