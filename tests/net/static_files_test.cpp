#include "net/static_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "net/http_date.hpp"
#include "net/recorder.hpp"
#include "net/router.hpp"
#include "support/loop.hpp"
#include "support/raw_client.hpp"
#include "support/serving.hpp"
#include "support/temp_dir.hpp"

namespace murlow::net {
namespace {

namespace fs = std::filesystem;
using testing::RunLoop;

constexpr std::string_view kSecret = "TOP-SECRET-OUTSIDE-THE-ROOT";

void writeFile(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// root/ with a front end, a data file and links; a secret beside root/.
class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base_ / "root";
    fs::create_directories(root_ / "sub");
    fs::create_directories(root_ / "empty");
    writeFile(root_ / "index.html", "<p>front</p>");
    writeFile(root_ / "app.js", "console.log(1)");
    writeFile(root_ / "sub" / "index.html", "<p>sub</p>");
    for (int i = 0; i < 1000; ++i) data_ += static_cast<char>('a' + i % 26);
    writeFile(root_ / "data.bin", data_);
    writeFile(base_ / "secret.txt", kSecret);
    fs::create_symlink("../secret.txt", root_ / "link");
    fs::create_symlink("..", root_ / "up");
    fs::create_symlink("app.js", root_ / "inside");
  }

  struct Answer {
    int code = 0;
    Headers header;
    std::string body;
    int flushes = 0;
  };

  Answer get(std::string_view target, std::vector<std::pair<std::string, std::string>> headers = {},
             std::string_view method = "GET", core::Workers* workers = nullptr) {
    Handler files = FileServer(root_.string(), {.workers = workers});
    Answer out;
    RunLoop([&](Executor ex) -> Task<void> {
      core::Scope root(ex);
      Request r = NewRequest(root, method, target);
      for (const auto& [k, v] : headers) r.Header().Set(k, v);
      ResponseRecorder w;
      co_await files(w, r);
      (void)co_await w.Finish();
      out = {w.Code(), w.SentHeader(), w.Body(), w.Flushes()};
    });
    return out;
  }

  testing::TempDir dir_{"murlow-static"};
  fs::path base_{dir_.path()}, root_;
  std::string data_;
};

TEST_F(StaticFilesTest, ServesFilesAndDirectoryIndexes) {
  auto index = get("/");
  EXPECT_EQ(index.code, 200);
  EXPECT_EQ(index.body, "<p>front</p>");
  EXPECT_EQ(index.header.Get("Content-Type"), "text/html; charset=utf-8");

  auto js = get("/app.js");
  EXPECT_EQ(js.body, "console.log(1)");
  EXPECT_EQ(js.header.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.header.Get("Content-Length"), "14");
  EXPECT_EQ(js.header.Get("Accept-Ranges"), "bytes");
  EXPECT_TRUE(ParseHTTPDate(js.header.Get("Last-Modified")));

  EXPECT_EQ(get("/sub/").body, "<p>sub</p>");
  auto dir = get("/sub?x=1");
  EXPECT_EQ(dir.code, 301);
  EXPECT_EQ(dir.header.Get("Location"), "sub/?x=1");
  auto named_index = get("/sub/index.html");
  EXPECT_EQ(named_index.code, 301);
  EXPECT_EQ(named_index.header.Get("Location"), "./");

  auto missing = get("/missing.js");
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(get("/empty/").code, 404);  // no listing
  EXPECT_EQ(get("/app.js/x").code, 404);
  EXPECT_EQ(get("/app.js", {}, "POST").code, 405);

  auto head = get("/app.js", {}, "HEAD");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.header.Get("Content-Length"), "14");
  EXPECT_EQ(head.body, "");

  EXPECT_EQ(ContentTypeByName("a.WOFF2"), "font/woff2");
  EXPECT_EQ(ContentTypeByName("noext"), "application/octet-stream");
  EXPECT_EQ(ContentTypeByName("x.map"), "application/json");
}

TEST_F(StaticFilesTest, NeverServesAByteFromOutsideTheRoot) {
  struct Case {
    const char* target;
    int code;
  };
  const std::vector<Case> cases = {
      {"/../secret.txt", 400},
      {"/sub/../../secret.txt", 400},
      {"/%2e%2e/secret.txt", 400},
      {"/%2E%2E/secret.txt", 400},
      {"/sub/..%2f..%2fsecret.txt", 400},
      {"/..%2Fsecret.txt", 400},
      {"/..%5csecret.txt", 400},
      {"/sub\\..\\..\\secret.txt", 400},
      {"/secret.txt%00.js", 400},
      {"/link", 404},
      {"/up/secret.txt", 404},
      {"/inside", 404},
  };
  for (const Case& c : cases) {
    auto got = get(c.target);
    EXPECT_EQ(got.code, c.code) << c.target;
    EXPECT_EQ(got.body.find(kSecret), std::string::npos) << c.target;
  }
}

TEST_F(StaticFilesTest, TraversalThroughTheServerAndRouter) {
  Router router;
  router.Handle("/", FileServer(root_.string()));
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    testing::Serving serving(root, router);
    for (const char* target : {"/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt", "/link",
                               "/up/secret.txt", "/sub/./../../secret.txt"}) {
      auto client = co_await testing::RawClient::Dial(root, serving.Address());
      CO_ASSERT(client);
      CO_ASSERT(co_await client->Send(testing::RawRequest("GET", target, "Connection: close\r\n")));
      std::string all = co_await client->ReadUntilClosed();
      EXPECT_EQ(all.find(kSecret), std::string::npos) << target;
      EXPECT_FALSE(all.starts_with("HTTP/1.1 200")) << target;
    }
    (void)co_await serving.Stop();
  });
}

TEST_F(StaticFilesTest, RangeRequests) {
  struct Case {
    const char* range;
    int code;
    std::string body;
    const char* content_range;
  };
  const std::vector<Case> cases = {
      {"bytes=0-9", 206, data_.substr(0, 10), "bytes 0-9/1000"},
      {"bytes=990-", 206, data_.substr(990), "bytes 990-999/1000"},
      {"bytes=-5", 206, data_.substr(995), "bytes 995-999/1000"},
      {"bytes=995-5000", 206, data_.substr(995), "bytes 995-999/1000"},
      {"bytes=0-1,5-6", 200, data_, ""},
      {"bytes=1000-", 416, "invalid range: failed to overlap\n", "bytes */1000"},
      {"bytes=5-2", 416, "invalid range\n", ""},
      {"items=0-1", 416, "invalid range\n", ""},
  };
  for (const Case& c : cases) {
    auto got = get("/data.bin", {{"Range", c.range}});
    EXPECT_EQ(got.code, c.code) << c.range;
    EXPECT_EQ(got.body, c.body) << c.range;
    EXPECT_EQ(got.header.Get("Content-Range"), c.content_range) << c.range;
    if (c.code == 206) {
      EXPECT_EQ(got.header.Get("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

TEST_F(StaticFilesTest, ConditionalRequests) {
  auto first = get("/data.bin");
  std::string modified(first.header.Get("Last-Modified"));
  ASSERT_FALSE(modified.empty());
  std::string earlier = FormatHTTPDate(*ParseHTTPDate(modified) - std::chrono::hours(1));

  auto same = get("/data.bin", {{"If-Modified-Since", modified}});
  EXPECT_EQ(same.code, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_FALSE(same.header.Has("Content-Type"));
  EXPECT_FALSE(same.header.Has("Content-Length"));
  EXPECT_EQ(get("/data.bin", {{"If-Modified-Since", earlier}}).code, 200);
  EXPECT_EQ(get("/data.bin", {{"If-Unmodified-Since", earlier}}).code, 412);
  // If-Range: the range only while the file is the one the client saw.
  EXPECT_EQ(get("/data.bin", {{"Range", "bytes=0-0"}, {"If-Range", modified}}).code, 206);
  auto changed = get("/data.bin", {{"Range", "bytes=0-0"}, {"If-Range", earlier}});
  EXPECT_EQ(changed.code, 200);
  EXPECT_EQ(changed.body, data_);
}

TEST_F(StaticFilesTest, ServeContentOfAFileSection) {
  // An upload-like file: a 1024-byte header, then the payload served on its own.
  std::string payload(150 * 1024, 'p');
  payload[0] = 'P';
  writeFile(base_ / "upload", std::string(1024, ' ') + payload);
  int fd = ::open((base_ / "upload").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  core::Workers workers(1);
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    Content section{.fd = fd,
                    .offset = 1024,
                    .size = payload.size(),
                    .content_type = "image/png",
                    .etag = "\"v1\""};
    struct Case {
      std::vector<std::pair<std::string, std::string>> headers;
      int code;
      std::string body;
    };
    const std::vector<Case> cases = {
        {{}, 200, payload},
        {{{"Range", "bytes=0-3"}}, 206, "Pppp"},
        {{{"If-None-Match", "W/\"v1\", \"other\""}}, 304, ""},
        {{{"If-Match", "\"other\""}}, 412, ""},
        {{{"Range", "bytes=0-0"}, {"If-Range", "\"v1\""}}, 206, "P"},
        {{{"Range", "bytes=0-0"}, {"If-Range", "\"v0\""}}, 200, payload},
    };
    for (const auto& c : cases) {
      Request r = NewRequest(root, "GET", "/uploads/x");
      for (const auto& [k, v] : c.headers) r.Header().Set(k, v);
      ResponseRecorder w;
      auto served = co_await ServeContent(w, r, section, &workers);
      EXPECT_TRUE(served);
      EXPECT_EQ(w.Code(), c.code);
      EXPECT_EQ(w.Body(), c.body);
      if (c.code == 200) {
        EXPECT_EQ(w.SentHeader().Get("Content-Type"), "image/png");
        EXPECT_EQ(w.SentHeader().Get("Etag"), "\"v1\"");
        EXPECT_GE(w.Flushes(), 3);  // read and sent in pieces
      }
    }
    // A client that went away stops the copy with the write error.
    Request r = NewRequest(root, "GET", "/uploads/x");
    ResponseRecorder gone;
    gone.FailWrites(core::Error("write response: Broken pipe"));
    EXPECT_FALSE(co_await ServeContent(gone, r, section));
  });
  ::close(fd);
}

}  // namespace
}  // namespace murlow::net
