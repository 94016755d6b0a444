// The upload routes through the router, with an account check of the tests' own: the account
// named by the test is signed in, and writes also need the anti-forgery header.
#include <gtest/gtest.h>

#include "core/task_group.hpp"
#include "net/recorder.hpp"
#include "net/respond.hpp"
#include "net/router.hpp"
#include "support/fake_authorize.hpp"
#include "support/route_call.hpp"
#include "uploads/fixtures.hpp"
#include "uploads/store.hpp"

namespace murlow::uploads {
namespace {

using namespace std::chrono_literals;
using testing::ID;

using murlow::testing::Answer;
using murlow::testing::Call;

// Each test builds a store, then registers the upload routes on its own router mux_. The account
// check is a fake whose signed-in account comes from accounts_, so a test can sign out or switch
// accounts partway through one request.
class RoutesTest : public testing::StoreFixture {
 protected:
  // Who the check says is signed in, per call in turn (the last one repeats); "" refuses.
  std::vector<std::string> accounts_{"42"};
  // The fake check: tamper rewrites each call's account, and writes records for each check whether
  // it was made as a write.
  murlow::testing::FakeAuthorize fake_;

  // The fake counts its calls from 1, so the n-th check signs in accounts_[n - 1], and the last
  // entry repeats once the list runs out. With {"42", ""}, the first check sees "42" and every
  // later one sees "", which the fake refuses. accounts_ must not be empty, or size() - 1 wraps
  // around.
  net::Authorize Check() {
    // The hook captures this rather than copying the list, so assigning accounts_ after Build
    // still changes who the next check signs in.
    fake_.tamper = [this](std::size_t n, net::Request&, std::string& account) {
      account = accounts_[std::min(n - 1, accounts_.size() - 1)];
    };
    return fake_.authorize();
  }

  // Must run before Do or Upload. A default net::Authorize stands for no account check at all,
  // which makes every checked route answer 503.
  void Build(Config config = {}, bool with_check = true) {
    store_ = MustOpen(config);
    store_->Register(mux_, with_check ? Check() : net::Authorize());
  }

  // Serves one call to completion, on mux_ unless another router is passed.
  Answer Do(Call call, const net::Router* mux = nullptr) {
    return murlow::testing::ServeOnce(mux ? *mux : mux_, std::move(call));
  }

  // Every upload carries the anti-forgery header, because a write without it is refused with 403
  // before the store is reached.
  Answer Upload(const std::string& id, const std::string& data,
                const std::string& type = "image/png") {
    return Do(
        {"POST", "/api/uploads/" + id, data, {{"Content-Type", type}, {"X-CSRF-Token", "token"}}});
  }

  std::unique_ptr<Store> store_;
  net::Router mux_;
};

// The fields, their order and the absence of spaces must match the route's output exactly, because
// the tests compare bodies byte for byte.
std::string itemJson(const Item& item) {
  return fmt::format(R"({{"id":"{}","url":"{}","type":"{}","bytes":{},"expires":{}}})", item.id,
                     item.url, item.type, item.bytes, item.expires);
}

// 2h of retention shows up as 7200 seconds. The config route must never consult the account check,
// so the fake records no checks.
TEST_F(RoutesTest, ConfigSaysWhetherUploadsWork) {
  Build({.Retention = 2h});
  Answer a = Do({"GET", "/api/uploads/config"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            "{\"enabled\":true,\"maxBytes\":5242880,\"maxPixels\":16000000,"
            "\"retentionSeconds\":7200}\n");
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
  EXPECT_TRUE(fake_.writes.empty());
}

// Without an account check, or with the store off, the config says so and the checked routes
// answer 503 before any check.
TEST_F(RoutesTest, UnconfiguredRoutesAnswer503) {
  // Limits({}) gives no directory, so this store is off although its check is real. mux_ is built
  // the other way round: store on, no check.
  core::Workers workers(1);
  auto off = Store::New(testing::Limits({}), workers);
  ASSERT_TRUE(off);
  net::Router off_mux;
  (*off)->Register(off_mux, Check());
  Build({}, /*with_check=*/false);
  for (const net::Router* mux : {&mux_, &off_mux}) {
    EXPECT_NE(Do({"GET", "/api/uploads/config"}, mux).body.find("\"enabled\":false"),
              std::string::npos);
    // The POST even lacks the anti-forgery header, and it still gets 503. That shows the refusal
    // comes before the check and before the write rule.
    for (Call call :
         {Call{"GET", "/api/uploads"}, Call{"DELETE", "/api/uploads/" + ID(1)},
          Call{"POST", "/api/uploads/" + ID(1), "x", {{"Content-Type", "image/png"}}}}) {
      SCOPED_TRACE(call.method);
      Answer a = Do(call, mux);
      EXPECT_EQ(a.status, 503);
      EXPECT_EQ(a.body, "uploads are not configured\n");
    }
  }
  EXPECT_TRUE(fake_.writes.empty());
}

TEST_F(RoutesTest, UploadListAndDelete) {
  Build();
  EXPECT_EQ(Do({"GET", "/api/uploads"}).body, "{\"account\":\"42\",\"items\":[]}\n");

  Answer posted = Upload(ID(1), testing::RampPng(6, 6));
  ASSERT_EQ(posted.status, 201) << posted.body;
  // The first false comes from the earlier GET of the list, a read. The POST is then checked
  // twice, once before and once after its body.
  EXPECT_EQ(fake_.writes, (std::vector<bool>{false, true, true}));  // checked twice as a write
  auto items = store_->List("42");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(posted.body, "{\"account\":\"42\",\"item\":" + itemJson(items[0]) + "}\n");
  EXPECT_EQ(posted.header.Get("Content-Type"), "application/json");

  Answer listed = Do({"GET", "/api/uploads"});
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, "{\"account\":\"42\",\"items\":[" + itemJson(items[0]) + "]}\n");

  // Another account's delete of a real id gets the same 404 body as an unknown path, so the answer
  // does not show that the id exists.
  accounts_ = {"43"};
  Answer foreign = Do({"DELETE", "/api/uploads/" + ID(1), "", {{"X-CSRF-Token", "token"}}});
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, "404 page not found\n");
  accounts_ = {"42"};
  EXPECT_EQ(Do({"DELETE", "/api/uploads/" + ID(1)}).status, 403);  // a write without the token
  Answer deleted = Do({"DELETE", "/api/uploads/" + ID(1), "", {{"X-CSRF-Token", "token"}}});
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_TRUE(store_->List("42").empty());
}

// Each case is one upload that fails at a different point. The body must stay within MaxBytes
// (100'000 here), and one extra byte gives 413. The two-entry account lists make the second check,
// after the body, sign out or switch accounts. A wrong or parameterised type, or data that is not
// an image, gets the same 400 body.
TEST_F(RoutesTest, UploadRefusals) {
  Build({.MaxBytes = 100'000});
  std::string png = testing::RampPng(6, 6);
  const std::string rejected =
      "image upload rejected; check image limits, quota or storage availability\n";
  struct Case {
    const char* what;
    std::vector<std::string> accounts;
    std::string data;
    std::string type;
    int code;
    std::string body;
  } cases[] = {
      {"signed out", {""}, png, "image/png", 401, "login required\n"},
      {"body over MaxBytes",
       {"42"},
       std::string(100'001, 'x'),
       "image/png",
       413,
       "image body exceeds limit or upload interrupted\n"},
      {"signed out while sending", {"42", ""}, png, "image/png", 401, "login required\n"},
      {"account changed while sending", {"42", "43"}, png, "image/png", 401, "account changed\n"},
      {"PNG labelled JPEG", {"42"}, png, "image/jpeg", 400, rejected},
      {"type with parameter", {"42"}, png, "image/png; charset=binary", 400, rejected},
      {"not an image", {"42"}, "hello", "image/png", 400, rejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    accounts_ = c.accounts;
    // Each case starts with an empty record of checks.
    fake_.writes.clear();
    Answer a = Upload(ID(1), c.data, c.type);
    EXPECT_EQ(a.status, c.code);
    EXPECT_EQ(a.body, c.body);
  }
  // No refused case may leave an item behind for either account.
  EXPECT_TRUE(store_->List("42").empty());
  EXPECT_TRUE(store_->List("43").empty());
}

// Two uploads in progress hold both slots: a third is told to come back.
TEST_F(RoutesTest, ThirdConcurrentUploadIsBusy) {
  // Three uploads run together on one loop. The first two take both slots, so the third gets 429
  // with Retry-After 30. answers[i] holds the answer to the i-th spawned request.
  Build();
  std::vector<Answer> answers(3);
  murlow::testing::RunLoop([&](Executor ex) -> Task<void> {
    core::Scope scope(ex);
    core::TaskGroup group(scope);
    for (int i = 0; i < 3; ++i) {
      Call call{"POST",
                "/api/uploads/" + ID(i),
                testing::RampPng(6 + i, 6),
                {{"Content-Type", "image/png"}, {"X-CSRF-Token", "token"}}};
      // The coroutine lambda captures nothing, and its parameters are taken by value. A coroutine
      // copies value parameters into its frame, so they outlive this loop turn, whereas captures
      // would die with the lambda temporary. out stays a reference into answers, which outlives
      // the group.
      group.Spawn(
          [](const net::Router& mux, core::Scope scope, Call call, Answer& out) -> Task<void> {
            out = co_await murlow::testing::Serve(mux, scope, std::move(call));
          }(mux_, scope, std::move(call), answers[i]));
    }
    // All three requests must finish, and give back their slots, before the checks and the
    // follow-up upload.
    co_await group.Wait();
  });
  EXPECT_EQ(answers[0].status, 201);
  EXPECT_EQ(answers[1].status, 201);
  EXPECT_EQ(answers[2].status, 429);
  EXPECT_EQ(answers[2].body, "upload service busy; retry later\n");
  EXPECT_EQ(answers[2].header.Get("Retry-After"), "30");
  // The slots come back when the requests end.
  EXPECT_EQ(Upload(ID(2), testing::RampPng(8, 6)).status, 201);
}

// SetUp stores a 30 x 30 PNG as ID(1) with one hour of retention, and keeps in image_ the bytes
// the serve route must send.
class ServeTest : public RoutesTest {
 protected:
  void SetUp() override {
    Build({.Retention = 1h});
    Answer posted = Upload(ID(1), testing::RampPng(30, 30));
    ASSERT_EQ(posted.status, 201);
    // Skips the stored record at the head of the file, leaving just the re-encoded image that is
    // served.
    image_ = testing::ReadFile(Path(ID(1))).substr(kHeaderBytes);
  }

  // Every answer of the serve route must carry these, error and empty answers included (416, 304,
  // 412, HEAD).
  void expectSecurityHeaders(const Answer& a) {
    EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.header.Get("Content-Security-Policy"), "default-src 'none'; sandbox");
    EXPECT_EQ(a.header.Get("Content-Disposition"), "inline; filename=\"image.png\"");
  }

  std::string image_;
};

TEST_F(ServeTest, WholeImageRangesHeadAndPreconditions) {
  Answer whole = Do({"GET", "/uploads/" + ID(1)});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, image_);
  EXPECT_EQ(whole.header.Get("Content-Type"), "image/png");
  EXPECT_EQ(whole.header.Get("Content-Length"), std::to_string(image_.size()));
  // With no modification time sent, If-Modified-Since has nothing to compare against, which is why
  // that case below still answers 200 with the whole image.
  EXPECT_FALSE(whole.header.Has("Last-Modified"));
  expectSecurityHeaders(whole);

  struct Case {
    const char* what;
    Call call;
    int code;
    std::string body;
  } cases[] = {
      {"first ten bytes",
       {"GET", "/uploads/" + ID(1), "", {{"Range", "bytes=0-9"}}},
       206,
       image_.substr(0, 10)},
      {"last four bytes",
       {"GET", "/uploads/" + ID(1), "", {{"Range", "bytes=-4"}}},
       206,
       image_.substr(image_.size() - 4)},
      {"range past the end",
       {"GET", "/uploads/" + ID(1), "", {{"Range", "bytes=100000-"}}},
       416,
       "invalid range: failed to overlap\n"},
      {"HEAD", {"HEAD", "/uploads/" + ID(1)}, 200, ""},
      {"If-None-Match *", {"GET", "/uploads/" + ID(1), "", {{"If-None-Match", "*"}}}, 304, ""},
      {"If-Match another tag", {"GET", "/uploads/" + ID(1), "", {{"If-Match", "\"x\""}}}, 412, ""},
      {"If-Modified-Since without a modification time",
       {"GET", "/uploads/" + ID(1), "", {{"If-Modified-Since", "Sun, 01 Mar 2026 00:00:00 GMT"}}},
       200,
       image_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = Do(c.call);
    EXPECT_EQ(a.status, c.code);
    EXPECT_EQ(a.body, c.body);
    expectSecurityHeaders(a);
  }
  Answer range = Do({"GET", "/uploads/" + ID(1), "", {{"Range", "bytes=0-9"}}});
  // The total after the slash is the image's full length, not the length of the range.
  EXPECT_EQ(range.header.Get("Content-Range"), fmt::format("bytes 0-9/{}", image_.size()));
}

// The download name follows the stored type: image.jpg for JPEG, where the PNG tests expect
// image.png.
TEST_F(ServeTest, JpegIsNamedImageJpg) {
  Answer posted =
      Upload(ID(2), testing::MakeJpeg({.width = 8, .height = 8}, testing::PhotoPixels(8, 8)),
             "image/jpeg");
  ASSERT_EQ(posted.status, 201);
  Answer a = Do({"GET", "/uploads/" + ID(2)});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(a.header.Get("Content-Disposition"), "inline; filename=\"image.jpg\"");
}

// A file copied into the directory after the store opened is unknown to it. Percent-encoded path
// segments and an id one character short also miss, and all three share the generic 404 body.
TEST_F(ServeTest, UnknownExpiredAndVanishedImagesAre404) {
  std::filesystem::copy_file(Path(ID(1)), Path(ID(3)));
  for (std::string id : {ID(3), std::string("..%2F..%2Fetc%2Fpasswd"), ID(1).substr(1)}) {
    SCOPED_TRACE(id);
    Answer a = Do({"GET", "/uploads/" + id});
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "404 page not found\n");
  }
  // With one hour of retention, an expiry equal to now already counts as expired. The file stays
  // on disk, but the serve and list routes hide it.
  clock_.Advance(1h);  // expired, not yet pruned
  EXPECT_TRUE(Exists(ID(1)));
  EXPECT_EQ(Do({"GET", "/uploads/" + ID(1)}).status, 404);
  EXPECT_EQ(Do({"GET", "/api/uploads"}).body, "{\"account\":\"42\",\"items\":[]}\n");
}

// A record whose file is gone is served as a plain 404.
TEST_F(ServeTest, FileRemovedBehindTheStoreIs404) {
  std::filesystem::remove(Path(ID(1)));
  Answer a = Do({"GET", "/uploads/" + ID(1)});
  EXPECT_EQ(a.status, 404);
}

}  // namespace
}  // namespace murlow::uploads
