/*
 * Drives the static file handler end to end inside a private event loop, checking status, headers
 * and body of recorded requests. Each test builds a fresh temporary tree: a root directory with
 * pages, a data file and symlinks, plus a secret file just outside it. StaticFilesTest's get()
 * builds a new FileServer per call, so no state carries between requests. CompressedFilesTest
 * keeps one handler and a manual clock across calls, so the tests can see the compressed forms,
 * one validator per coding, and when a changed or removed file is noticed. Traversal is checked
 * both against the handler directly and through a real listener and router.
 */
#include "net/static_files.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "net/compression.hpp"
#include "net/http_date.hpp"
#include "net/recorder.hpp"
#include "net/router.hpp"
#include "support/decode_body.hpp"
#include "support/loop.hpp"
#include "support/manual_clock.hpp"
#include "support/raw_client.hpp"
#include "support/serving.hpp"
#include "support/temp_dir.hpp"

namespace murlow::net {
namespace {

namespace fs = std::filesystem;
using testing::RunLoop;

// Content of the file placed beside root/. Every traversal test asserts that no response body
// holds this text, whatever its status code.
constexpr std::string_view kSecret = "TOP-SECRET-OUTSIDE-THE-ROOT";

// Writes text as the whole file, replacing earlier content; binary mode keeps the bytes as given.
// The stream is a temporary, so the file is closed before the call returns.
void writeFile(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// root/ with a front end, a data file and links; a secret beside root/.
class StaticFilesTest : public ::testing::Test {
 protected:
  // Runs before every test, so each one starts from the same tree. root/ holds index.html, app.js,
  // sub/index.html, an empty directory and data.bin; secret.txt sits in the parent, outside the
  // root.
  void SetUp() override {
    root_ = base_ / "root";
    fs::create_directories(root_ / "sub");
    fs::create_directories(root_ / "empty");
    writeFile(root_ / "index.html", "<p>front</p>");
    writeFile(root_ / "app.js", "console.log(1)");
    writeFile(root_ / "sub" / "index.html", "<p>sub</p>");
    // 1000 bytes cycling through the 26 lowercase letters, so a range taken at any offset has a
    // known content to compare with.
    for (int i = 0; i < 1000; ++i) data_ += static_cast<char>('a' + i % 26);
    writeFile(root_ / "data.bin", data_);
    writeFile(base_ / "secret.txt", kSecret);
    // Three symlinks: one to the secret file, one to the parent directory, and one to a file
    // inside the root. The traversal test expects 404 for all three, even the one that stays
    // inside.
    fs::create_symlink("../secret.txt", root_ / "link");
    fs::create_symlink("..", root_ / "up");
    fs::create_symlink("app.js", root_ / "inside");
  }

  // What one request produced, copied out of the recorder before its loop ends; flushes counts how
  // often the recorder was flushed.
  struct Answer {
    int code = 0;
    Headers header;
    std::string body;
    int flushes = 0;
  };

  // Runs one request to completion on its own loop with a new FileServer over root_, so no cache
  // survives between calls. The given headers are set before the handler runs, and workers goes
  // into the server options.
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
      // Copied inside the coroutine, because the recorder lives only in this frame. Finish ran
      // first, so SentHeader and Body hold everything the handler wrote.
      out = {w.Code(), w.SentHeader(), w.Body(), w.Flushes()};
    });
    return out;
  }

  // Must be declared before base_, which is initialised from dir_.path(); members are initialised
  // in declaration order. root_ is filled in by SetUp.
  testing::TempDir dir_{"murlow-static"};
  fs::path base_{dir_.path()}, root_;
  std::string data_;
};

TEST_F(StaticFilesTest, ServesFilesAndDirectoryIndexes) {
  auto index = get("/");
  EXPECT_EQ(index.code, 200);
  EXPECT_EQ(index.body, "<p>front</p>");
  // A request for the directory serves its index.html, with the type derived from the file name.
  EXPECT_EQ(index.header.Get("Content-Type"), "text/html; charset=utf-8");

  auto js = get("/app.js");
  EXPECT_EQ(js.body, "console.log(1)");
  EXPECT_EQ(js.header.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.header.Get("Content-Length"), "14");
  EXPECT_EQ(js.header.Get("Accept-Ranges"), "bytes");
  EXPECT_TRUE(ParseHTTPDate(js.header.Get("Last-Modified")));

  EXPECT_EQ(get("/sub/").body, "<p>sub</p>");
  // A directory named without a trailing slash is redirected to the slash form, relative and
  // keeping the query: /sub?x=1 goes to sub/?x=1.
  auto dir = get("/sub?x=1");
  EXPECT_EQ(dir.code, 301);
  EXPECT_EQ(dir.header.Get("Location"), "sub/?x=1");
  auto named_index = get("/sub/index.html");
  // Asking for index.html by name redirects to its directory as "./".
  EXPECT_EQ(named_index.code, 301);
  EXPECT_EQ(named_index.header.Get("Location"), "./");

  auto missing = get("/missing.js");
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  // A directory without index.html is not found.
  EXPECT_EQ(get("/empty/").code, 404);  // no listing
  // A path that treats a regular file as a directory is not found.
  EXPECT_EQ(get("/app.js/x").code, 404);
  // Only reading methods are served; POST gets 405.
  EXPECT_EQ(get("/app.js", {}, "POST").code, 405);

  // HEAD reports the same Content-Length as GET but sends no body.
  auto head = get("/app.js", {}, "HEAD");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.header.Get("Content-Length"), "14");
  EXPECT_EQ(head.body, "");

  // The extension lookup ignores case, and a name with no extension falls back to
  // application/octet-stream.
  EXPECT_EQ(ContentTypeByName("a.WOFF2"), "font/woff2");
  EXPECT_EQ(ContentTypeByName("noext"), "application/octet-stream");
  EXPECT_EQ(ContentTypeByName("x.map"), "application/json");
}

TEST_F(StaticFilesTest, NeverServesAByteFromOutsideTheRoot) {
  struct Case {
    const char* target;
    int code;
  };
  // Each escape attempt with its expected status. Dot segments, percent-encoded dots and slashes
  // in either case, backslashes and an encoded NUL are refused with 400. The symlinks only get
  // 404.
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
    // Holds for every case, including the ones that return an error page.
    EXPECT_EQ(got.body.find(kSecret), std::string::npos) << c.target;
  }
}

// Sends raw request lines through a real listener and the router, so each target is first parsed
// by the server itself. Only two things are required: the secret never appears and no answer is
// 200. No particular error code is demanded.
TEST_F(StaticFilesTest, TraversalThroughTheServerAndRouter) {
  Router router;
  router.Handle("/", FileServer(root_.string()));
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    testing::Serving serving(root, router);
    // One new connection per target, each with Connection: close, so ReadUntilClosed returns the
    // whole answer.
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
    // Content-Length of a partial answer counts only the bytes in range, for example 10 for
    // bytes=0-9.
    if (c.code == 206) {
      EXPECT_EQ(got.header.Get("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

TEST_F(StaticFilesTest, ConditionalRequests) {
  auto first = get("/data.bin");
  std::string modified(first.header.Get("Last-Modified"));
  ASSERT_FALSE(modified.empty());
  // An hour before the file's Last-Modified, for conditions that must see the file as changed
  // since then.
  std::string earlier = FormatHTTPDate(*ParseHTTPDate(modified) - std::chrono::hours(1));

  auto same = get("/data.bin", {{"If-Modified-Since", modified}});
  // An If-Modified-Since equal to Last-Modified gives 304 with no body and without the content
  // headers.
  EXPECT_EQ(same.code, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_FALSE(same.header.Has("Content-Type"));
  EXPECT_FALSE(same.header.Has("Content-Length"));
  EXPECT_EQ(get("/data.bin", {{"If-Modified-Since", earlier}}).code, 200);
  // If-Unmodified-Since set before the modification time fails the precondition with 412.
  EXPECT_EQ(get("/data.bin", {{"If-Unmodified-Since", earlier}}).code, 412);
  // If-Range: the range only while the file is the one the client saw.
  EXPECT_EQ(get("/data.bin", {{"Range", "bytes=0-0"}, {"If-Range", modified}}).code, 206);
  // An If-Range date that does not match makes the Range ignored, so all 1000 bytes come back with
  // 200.
  auto changed = get("/data.bin", {{"Range", "bytes=0-0"}, {"If-Range", earlier}});
  EXPECT_EQ(changed.code, 200);
  EXPECT_EQ(changed.body, data_);
}

TEST_F(StaticFilesTest, ServeContentOfAFileSection) {
  // An upload-like file: a 1024-byte header, then the payload served on its own.
  std::string payload(150 * 1024, 'p');
  // The capital first byte shows that the section starts exactly at offset 1024: bytes=0-3 must
  // read "Pppp".
  payload[0] = 'P';
  // 1024 spaces of header, then 150 KiB of payload; the size makes the copy take several flushes.
  writeFile(base_ / "upload", std::string(1024, ' ') + payload);
  int fd = ::open((base_ / "upload").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // One worker thread, passed to ServeContent for the main cases.
  core::Workers workers(1);
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    // Describes the payload as a window of the open descriptor, by offset and size, together with
    // the type and tag to answer with. The test closes fd itself after the loop.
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
    // If-None-Match compares weakly, so W/"v1" in a list matches v1 and gives 304. If-Match with
    // another tag gives 412. If-Range with the same tag keeps the range; with another tag the
    // whole payload is sent.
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
      // ServeContent reports success for each case, including 304 and 412, as long as the answer
      // was written.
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
    // Every write to this recorder fails with the given error, so ServeContent has to return an
    // error.
    gone.FailWrites(core::Error("write response: Broken pipe"));
    // Called without the worker pool, unlike the cases above.
    EXPECT_FALSE(co_await ServeContent(gone, r, section));
  });
  ::close(fd);
}

// One file server across requests, as the process has it, with a clock the test moves.
class CompressedFilesTest : public StaticFilesTest {
 protected:
  // Grows big.js past 20000 bytes of repetitive exports, so it compresses to well under a fifth of
  // its size. files_ is built once with the manual clock, so what it keeps lives across fetch
  // calls.
  void SetUp() override {
    StaticFilesTest::SetUp();
    for (int i = 0; script_.size() < 20000; ++i) {
      script_ += "export function f" + std::to_string(i) + "(x) { return x * " + std::to_string(i) +
                 "; }\n";
    }
    writeFile(root_ / "big.js", script_);
    files_ = FileServer(root_.string(), {.clock = clock_.clock()});
  }

  // Like get(), but every request goes to the shared files_ handler.
  Answer fetch(std::string_view target, std::vector<std::pair<std::string, std::string>> headers,
               std::string_view method = "GET") {
    Answer out;
    RunLoop([&](Executor ex) -> Task<void> {
      core::Scope root(ex);
      Request r = NewRequest(root, method, target);
      for (const auto& [k, v] : headers) r.Header().Set(k, v);
      ResponseRecorder w;
      co_await files_(w, r);
      (void)co_await w.Finish();
      out = {w.Code(), w.SentHeader(), w.Body(), w.Flushes()};
    });
    return out;
  }

  // Undoes the coding named by Content-Encoding. An unknown coding gives nullopt, so the
  // comparison with script_ fails.
  static std::optional<std::string> decode(const Answer& a) {
    std::string_view coding = a.header.Get("Content-Encoding");
    if (coding == "gzip") return testing::Gunzip(a.body);
    if (coding == "br") return testing::Unbrotli(a.body);
    if (coding.empty()) return a.body;
    return std::nullopt;
  }

  // Moved by the tests to age the handler's view of the files on disk.
  testing::ManualClock clock_;
  std::string script_;
  Handler files_;
};

TEST_F(CompressedFilesTest, EachCodingIsItsOwnRepresentation) {
  struct Case {
    const char* accept;
    std::string_view coding;
  };
  // The coding expected for each Accept-Encoding. br wins over gzip when both are offered, and q=0
  // rules a coding out. identity alone, an unknown coding, or "*;q=0" all still get the plain
  // bytes with 200.
  const Case cases[] = {
      {"gzip, deflate, br", "br"},
      {"gzip", "gzip"},
      {"br;q=0, gzip;q=0.5, identity;q=0.1", "gzip"},
      {"identity", ""},
      {"*;q=0", ""},
      {"compress", ""},
  };
  std::set<std::string> etags;
  for (const auto& c : cases) {
    Answer got = fetch("/big.js", {{"Accept-Encoding", c.accept}});
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(got.code, 200);
    EXPECT_EQ(got.header.Get("Content-Encoding"), c.coding);
    // Vary is present even on plain answers of this compressible file, because the choice depended
    // on the request header.
    EXPECT_EQ(got.header.Get("Vary"), "Accept-Encoding");
    EXPECT_EQ(got.header.Get("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(got.header.Get("Content-Length"), std::to_string(got.body.size()));
    EXPECT_EQ(decode(got), script_);
    if (!c.coding.empty()) {
      // A compressed form must be less than a fifth of the source size.
      EXPECT_LT(got.body.size(), script_.size() / 5);
    }
    // Six cases produce three forms (br, gzip and plain), so three distinct tags are expected.
    etags.insert(std::string(got.header.Get("Etag")));
  }
  EXPECT_EQ(etags.size(), 3u);  // one validator per coding, never shared

  // Bytes that do not shrink are sent as they are, with nothing to vary on.
  std::string noise;
  // Pseudo-random bytes from a linear congruential step, keeping the top eight bits. Such data
  // does not shrink, so it must be sent plain.
  for (std::uint32_t x = 1; noise.size() < 4096;) {
    x = x * 1103515245u + 12345u;
    noise += static_cast<char>(x >> 24);
  }
  writeFile(root_ / "noise.txt", noise);
  Answer plain = fetch("/noise.txt", {{"Accept-Encoding", "br, gzip"}});
  EXPECT_EQ(plain.body, noise);
  EXPECT_FALSE(plain.header.Has("Content-Encoding"));
  EXPECT_FALSE(plain.header.Has("Vary"));
  // data.bin is sent without Content-Encoding even to a gzip client.
  EXPECT_FALSE(fetch("/data.bin", {{"Accept-Encoding", "gzip"}}).header.Has("Content-Encoding"));
}

TEST_F(CompressedFilesTest, HeadAndRangesApplyToTheCompressedBytes) {
  Answer whole = fetch("/big.js", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(whole.header.Get("Content-Encoding"), "gzip");
  const std::string& gz = whole.body;

  // HEAD reports the gzip length and tag, matching what a GET with the same Accept-Encoding sends.
  Answer head = fetch("/big.js", {{"Accept-Encoding", "gzip"}}, "HEAD");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header.Get("Content-Length"), std::to_string(gz.size()));
  EXPECT_EQ(head.header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(head.header.Get("Etag"), whole.header.Get("Etag"));

  struct Case {
    std::string range;
    int code;
    std::string body;
    std::string content_range;
  };
  const std::string total = std::to_string(gz.size());
  // Ranges count bytes of the gzip body: bytes=-4 is its last four bytes, and a start equal to its
  // length gets 416.
  const std::vector<Case> cases = {
      {"bytes=0-9", 206, gz.substr(0, 10), "bytes 0-9/" + total},
      {"bytes=-4", 206, gz.substr(gz.size() - 4),
       fmt::format("bytes {}-{}/{}", gz.size() - 4, gz.size() - 1, total)},
      {"bytes=" + total + "-", 416, "invalid range: failed to overlap\n", "bytes */" + total},
  };
  for (const auto& c : cases) {
    Answer got = fetch("/big.js", {{"Accept-Encoding", "gzip"}, {"Range", c.range}});
    SCOPED_TRACE(c.range);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.header.Get("Content-Range"), c.content_range);
    // Only a 206 carries Content-Encoding; the 416 error text goes out plain.
    EXPECT_EQ(got.header.Get("Content-Encoding"), c.code == 206 ? "gzip" : "");
  }
  // A range validated against another coding's tag gets the whole answer.
  Answer br = fetch("/big.js", {{"Accept-Encoding", "br"}});
  // If-Range holds the brotli tag while gzip is chosen. The tags differ, so the whole gzip body
  // comes back with 200.
  Answer mixed = fetch("/big.js", {{"Accept-Encoding", "gzip"},
                                   {"Range", "bytes=0-0"},
                                   {"If-Range", std::string(br.header.Get("Etag"))}});
  EXPECT_EQ(mixed.code, 200);
  EXPECT_EQ(mixed.body, gz);
}

TEST_F(CompressedFilesTest, ConditionalRequestsAreAnsweredNotModified) {
  Answer first = fetch("/big.js", {{"Accept-Encoding", "br"}});
  const std::string etag(first.header.Get("Etag"));
  const std::string modified(first.header.Get("Last-Modified"));
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());
  const std::string earlier = FormatHTTPDate(*ParseHTTPDate(modified) - std::chrono::hours(1));
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int code;
  };
  // A tag listed among others or marked weak still matches, and "*" matches the current form. A
  // date match gives 304 for either coding.
  const std::vector<Case> cases = {
      {{{"Accept-Encoding", "br"}, {"If-None-Match", etag}}, 304},
      {{{"Accept-Encoding", "br"}, {"If-None-Match", "\"x\", W/" + etag}}, 304},
      {{{"Accept-Encoding", "br"}, {"If-None-Match", "*"}}, 304},
      {{{"Accept-Encoding", "br"}, {"If-Modified-Since", modified}}, 304},
      {{{"Accept-Encoding", "gzip"}, {"If-Modified-Since", modified}}, 304},
      // The tag names the brotli form; a client now asking for gzip gets it whole.
      {{{"Accept-Encoding", "gzip"}, {"If-None-Match", etag}}, 200},
      {{{"Accept-Encoding", "br"}, {"If-Modified-Since", earlier}}, 200},
      // If-None-Match decides when both are sent.
      {{{"Accept-Encoding", "br"}, {"If-None-Match", "\"x\""}, {"If-Modified-Since", modified}},
       200},
  };
  for (const auto& c : cases) {
    Answer got = fetch("/big.js", c.headers);
    // The last header's value is printed on failure, which tells the cases apart.
    EXPECT_EQ(got.code, c.code) << c.headers.back().second;
    if (c.code == 304) {
      EXPECT_EQ(got.body, "");
      EXPECT_FALSE(got.header.Has("Content-Encoding"));
      EXPECT_FALSE(got.header.Has("Content-Length"));
      // A 304 still carries Vary, since the form it validates was chosen by Accept-Encoding.
      EXPECT_EQ(got.header.Get("Vary"), "Accept-Encoding");
    }
  }
}

TEST_F(CompressedFilesTest, AChangedFileIsServedAfterTheNextLook) {
  Answer before = fetch("/big.js", {{"Accept-Encoding", "br"}});
  ASSERT_EQ(decode(before), script_);
  const std::string changed = script_ + "export const changed = true;\n";
  writeFile(root_ / "big.js", changed);
  // Within the second the memory copy stands.
  EXPECT_EQ(decode(fetch("/big.js", {{"Accept-Encoding", "br"}})), script_);
  // Two seconds on the manual clock let the handler look at the file again. It then serves the new
  // content under a new tag.
  clock_.Advance(std::chrono::seconds(2));
  Answer after = fetch("/big.js", {{"Accept-Encoding", "br"}});
  EXPECT_EQ(decode(after), changed);
  EXPECT_NE(after.header.Get("Etag"), before.header.Get("Etag"));
  // Other codings and the plain form follow the new bytes too.
  EXPECT_EQ(decode(fetch("/big.js", {{"Accept-Encoding", "gzip"}})), changed);
  EXPECT_EQ(fetch("/big.js", {}).body, changed);

  // A removed file is gone at the next look too; other spellings of a path share its entry.
  std::filesystem::remove(root_ / "big.js");
  // "//./big.js" names the same entry, so it still serves the removed file's last content until
  // the next look.
  EXPECT_EQ(fetch("//./big.js", {}).body, changed);
  clock_.Advance(std::chrono::seconds(2));
  // Once the clock has moved on, the next look finds the file gone and answers 404.
  EXPECT_EQ(fetch("/big.js", {}).code, 404);
}

}  // namespace
}  // namespace murlow::net
