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

std::string jsonOf(std::size_t bytes) {
  std::string body = "[";
  for (int i = 0; body.size() < bytes; ++i)
    body += "{\"name\":\"emote" + std::to_string(i) + "\"},";
  body.back() = ']';
  return body;
}

struct written {
  int code = 0;
  Headers header;
  std::string body;
};

written writeCompressed(std::vector<std::string> accept, std::string body,
                        const CompressOptions& options, std::string_view vary = {}) {
  written out;
  testing::RunLoop([&](Executor ex) -> Task<void> {
    core::Scope scope(ex);
    Request r = NewRequest(scope, "GET", "/api/x");
    for (const auto& a : accept) r.Header().Add("Accept-Encoding", a);
    ResponseRecorder w;
    if (!vary.empty()) w.Header().Set("Vary", vary);
    co_await WriteCompressed(w, r, 200, body, options);
    (void)co_await w.Finish();
    out = {w.Code(), w.SentHeader(), w.Body()};
  });
  return out;
}

TEST(CompressionTest, LargeAnswersLeaveCompressedAndDecodeToTheBody) {
  core::Workers workers(1);
  CompressOptions on_workers = kLargeJSON;
  on_workers.workers = &workers;
  const std::string body = jsonOf(64 * 1024);
  struct Case {
    std::vector<std::string> accept;
    std::string_view coding;
    const CompressOptions* options;
  };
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
    std::optional<std::string> decoded = got.body;
    if (c.coding == "gzip") decoded = testing::Gunzip(got.body);
    if (c.coding == "br") decoded = testing::Unbrotli(got.body);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, body);
    if (!c.coding.empty()) {
      EXPECT_LT(got.body.size(), body.size() / 4);
    }
  }
}

TEST(CompressionTest, SmallAnswersStayAsTheyAreButStillVary) {
  const std::string body = jsonOf(kLargeJSON.min_bytes - 100);
  written got = writeCompressed({"br, gzip"}, body, kLargeJSON, "Origin");
  EXPECT_EQ(got.body, body);
  EXPECT_FALSE(got.header.Has("Content-Encoding"));
  // Joined to what the route already varies on, never twice.
  EXPECT_EQ(got.header.Values("Vary"),
            (std::vector<std::string_view>{"Origin", "Accept-Encoding"}));
  got = writeCompressed({"br"}, body, kLargeJSON, "origin, accept-encoding");
  EXPECT_EQ(got.header.Values("Vary").size(), 1u);
}

TEST(CompressionTest, EncodersRoundTrip) {
  for (std::string data : {std::string(), std::string("a"), jsonOf(300 * 1024)}) {
    EXPECT_EQ(testing::Gunzip(GzipEncode(data, 6)), data);
    EXPECT_EQ(testing::Unbrotli(BrotliEncode(data, 5, 20)), data);
  }
}

}  // namespace
}  // namespace murlow::net
