// The sync routes through the router with an account check of the tests' own: every refusal
// with its status and text in the order the checks run, and the ETag / If-Match protocol.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "devicesync/fixtures.hpp"
#include "devicesync/store.hpp"
#include "devicesync/stored.hpp"
#include "net/recorder.hpp"
#include "net/respond.hpp"
#include "net/router.hpp"
#include "net/write_gate.hpp"
#include "support/fake_authorize.hpp"
#include "support/loop.hpp"
#include "support/route_call.hpp"
#include "support/temp_dir.hpp"

namespace murlow::devicesync {
namespace {

using murlow::testing::RunLoop;
using murlow::testing::Yield;
using testing::kMinimal;

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using Reply = murlow::testing::Answer;

std::string change(std::string_view request_id, std::string_view document = kMinimal) {
  return fmt::format(R"({{"requestID":"{}","document":{}}})", request_id, document);
}

std::string quote(std::string_view s) {
  return fmt::format("\"{}\"", s);
}

class SyncRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    auto s = Store::New(Config{dir_}, workers_);
    ASSERT_TRUE(s);
    store_ = std::move(*s);
    store_->Register(mux_, accounts_.authorize());
  }

  // A request as a signed-in browser sends it, with `extra` headers set over the defaults.
  Reply call(std::string method, std::string target, std::string body = {},
             const HeaderList& extra = {}, const net::Router* router = nullptr) {
    HeaderList headers = {
        {"X-Test-Account", "42"}, {"X-CSRF-Token", "token"}, {"Content-Type", "application/json"}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return murlow::testing::ServeOnce(
        router ? *router : mux_,
        {std::move(method), std::move(target), std::move(body), std::move(headers)});
  }
  Reply put(std::string body, std::string_view tag, const HeaderList& extra = {}) {
    HeaderList headers = {{"If-Match", std::string(tag)}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return call("PUT", "/api/sync", std::move(body), headers);
  }

  murlow::testing::TempDir tmp_;
  core::Workers workers_{2};
  std::string dir_ = tmp_ / "sync";
  std::unique_ptr<Store> store_;
  murlow::testing::FakeAuthorize accounts_;
  net::Router mux_;
};

// The headers every answer of these routes carries, refusals included.
void expectCommonHeaders(const Reply& r, std::string_view content_type) {
  EXPECT_EQ(r.header.Get("Content-Type"), content_type);
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header.Get("Cross-Origin-Resource-Policy"), "same-origin");
}

TEST_F(SyncRoutes, ConfigurationNeedsNoSignIn) {
  const Reply on = call("GET", "/api/sync/config", {}, {{"X-Test-Account", ""}});
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body, "{\"enabled\":true,\"maxBytes\":2097152}\n");
  expectCommonHeaders(on, "application/json");

  RunLoop([&](Executor ex) -> Task<void> { EXPECT_TRUE(co_await store_->Close(core::Scope(ex))); });
  EXPECT_EQ(call("GET", "/api/sync/config").body, "{\"enabled\":false,\"maxBytes\":2097152}\n");
  const Reply closed = call("GET", "/api/sync");
  EXPECT_EQ(closed.status, 503);
  EXPECT_EQ(closed.body, "device sync is not configured\n");
  expectCommonHeaders(closed, "text/plain; charset=utf-8");
}

TEST_F(SyncRoutes, StoreOffAnswersUnavailable) {
  auto off = Store::New(Config{}, workers_);
  ASSERT_TRUE(off);
  net::Router router;
  (*off)->Register(router, accounts_.authorize());
  EXPECT_EQ(call("GET", "/api/sync/config", {}, {}, &router).body,
            "{\"enabled\":false,\"maxBytes\":2097152}\n");
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    const Reply r = call(method, "/api/sync", {}, {}, &router);
    EXPECT_EQ(r.status, 503) << method;
    EXPECT_EQ(r.body, "device sync is not configured\n");
  }
  EXPECT_TRUE(accounts_.writes.empty());
}

TEST_F(SyncRoutes, NeverWrittenAccountReadsRevisionZero) {
  const Reply r = call("GET", "/api/sync");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("ETag"), "\"0\"");
  EXPECT_EQ(r.body, "{\"revision\":\"0\",\"updated\":0,\"document\":null}\n");
  expectCommonHeaders(r, "application/json");
  EXPECT_EQ(accounts_.writes, std::vector<bool>{false});
}

TEST_F(SyncRoutes, ReadChangeDeleteWithTags) {
  const Reply first = put(change("r1"), "\"0\"");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(accounts_.writes, (std::vector<bool>{true, true}));
  const auto reply = boost::json::parse(first.body).as_object();
  const std::string revision(reply.at("revision").as_string());
  EXPECT_TRUE(revisionPattern.Match(revision));
  EXPECT_EQ(first.header.Get("ETag"), quote(revision));
  EXPECT_EQ(first.body, fmt::format("{{\"revision\":\"{}\",\"updated\":{},\"document\":{}}}\n",
                                    revision, reply.at("updated").as_int64(), kMinimal));

  const Reply read = call("GET", "/api/sync");
  EXPECT_EQ(read.body, first.body);
  EXPECT_EQ(read.header.Get("ETag"), quote(revision));
  // Another account sees nothing of it.
  EXPECT_EQ(call("GET", "/api/sync", {}, {{"X-Test-Account", "43"}}).header.Get("ETag"), "\"0\"");

  // The same change again (a lost answer) gets the same answer; another document under the
  // same request ID, or a stale tag, is a conflict.
  const Reply repeated = put(change("r1"), "\"0\"");
  EXPECT_EQ(repeated.status, 200);
  EXPECT_EQ(repeated.body, first.body);
  const std::string other = R"({"format":"tavvik-device-sync","version":1,"bookmarks":[],)"
                            R"("preferences":null})";
  const std::string conflict = "sync revision changed; fetch and review before retrying\n";
  const Reply reused =
      put(change("r1", R"({"format":"tavvik-device-sync","version":1,)"
                       R"("workspaces":[{"id":"w","name":"n","channels":["c"],)"
                       R"("target":"c","focus":"log","settings":{"version":1}}]})"),
          "\"0\"");
  EXPECT_EQ(reused.status, 409);
  EXPECT_EQ(reused.body, conflict);
  const Reply stale = put(change("r2", other), "\"0\"");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, conflict);

  const Reply deleted =
      call("DELETE", "/api/sync", R"({"requestID":"r3"})", {{"If-Match", quote(revision)}});
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  const auto gone = boost::json::parse(deleted.body).as_object();
  EXPECT_NE(gone.at("revision").as_string(), revision);
  EXPECT_TRUE(gone.at("document").is_null());
  EXPECT_EQ(call("GET", "/api/sync").body, deleted.body);
}

TEST_F(SyncRoutes, RefusalsInOrder) {
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
    HeaderList headers;
    int status;
    std::string message;
  };
  const std::string tag0 = "\"0\"";
  const std::string valid = change("r1");
  const std::vector<Case> cases = {
      {"query string", "GET", "/api/sync?x=1", "", {}, 400, "same-origin account sync unavailable"},
      {"query before account",
       "PUT",
       "/api/sync?x",
       "",
       {{"X-Test-Account", ""}},
       400,
       "same-origin account sync unavailable"},
      {"not signed in", "GET", "/api/sync", "", {{"X-Test-Account", ""}}, 401, "login required"},
      {"no If-Match", "PUT", "/api/sync", valid, {}, 428, "fetch a revision before writing"},
      {"bare tag",
       "PUT",
       "/api/sync",
       valid,
       {{"If-Match", "0"}},
       428,
       "fetch a revision before writing"},
      {"weak tag",
       "PUT",
       "/api/sync",
       valid,
       {{"If-Match", "W/\"0\""}},
       428,
       "fetch a revision before writing"},
      {"empty quotes",
       "PUT",
       "/api/sync",
       valid,
       {{"If-Match", "\"\""}},
       428,
       "fetch a revision before writing"},
      {"tag not a revision",
       "PUT",
       "/api/sync",
       valid,
       {{"If-Match", "\"xyz\""}},
       400,
       "invalid sync revision"},
      {"tag in capitals",
       "PUT",
       "/api/sync",
       valid,
       {{"If-Match", quote(std::string(32, 'A'))}},
       400,
       "invalid sync revision"},
      {"tag before media type",
       "DELETE",
       "/api/sync",
       "",
       {{"Content-Type", "text/plain"}},
       428,
       "fetch a revision before writing"},
      {"text body",
       "PUT",
       "/api/sync",
       valid,
       {{"If-Match", tag0}, {"Content-Type", "text/plain"}},
       400,
       "JSON body required"},
      {"no media type",
       "PUT",
       "/api/sync",
       valid,
       {{"If-Match", tag0}, {"Content-Type", ""}},
       400,
       "JSON body required"},
      {"JSON suffix type",
       "PUT",
       "/api/sync",
       valid,
       {{"If-Match", tag0}, {"Content-Type", "application/jsonp"}},
       400,
       "JSON body required"},
      {"PUT body over its cap",
       "PUT",
       "/api/sync",
       std::string(kMaxFileBytes + 1, ' '),
       {{"If-Match", tag0}},
       413,
       "sync body exceeds limit"},
      {"DELETE body over its cap",
       "DELETE",
       "/api/sync",
       std::string(2049, ' '),
       {{"If-Match", tag0}},
       413,
       "sync body exceeds limit"},
      {"not JSON", "PUT", "/api/sync", "{", {{"If-Match", tag0}}, 400, "invalid sync request"},
      {"empty body", "PUT", "/api/sync", "", {{"If-Match", tag0}}, 400, "invalid sync request"},
      {"second value",
       "PUT",
       "/api/sync",
       valid + " {}",
       {{"If-Match", tag0}},
       400,
       "invalid sync request"},
      {"unknown member",
       "PUT",
       "/api/sync",
       R"({"requestID":"r","document":{},"force":true})",
       {{"If-Match", tag0}},
       400,
       "invalid sync request"},
      {"array body", "PUT", "/api/sync", "[]", {{"If-Match", tag0}}, 400, "invalid sync request"},
      {"no request ID",
       "PUT",
       "/api/sync",
       fmt::format(R"({{"document":{}}})", kMinimal),
       {{"If-Match", tag0}},
       400,
       "invalid sync request"},
      {"request ID not text",
       "PUT",
       "/api/sync",
       fmt::format(R"({{"requestID":7,"document":{}}})", kMinimal),
       {{"If-Match", tag0}},
       400,
       "invalid sync request"},
      {"request ID pattern",
       "PUT",
       "/api/sync",
       change("a b"),
       {{"If-Match", tag0}},
       400,
       "invalid sync request"},
      {"request before document",
       "PUT",
       "/api/sync",
       change("a b", "5"),
       {{"If-Match", tag0}},
       400,
       "invalid sync request"},
      {"no document",
       "PUT",
       "/api/sync",
       R"({"requestID":"r"})",
       {{"If-Match", tag0}},
       400,
       "invalid public sync document"},
      {"null document",
       "PUT",
       "/api/sync",
       change("r", "null"),
       {{"If-Match", tag0}},
       400,
       "invalid public sync document"},
      {"invalid document",
       "PUT",
       "/api/sync",
       change("r", R"({"format":"tavvik-device-sync","version":1})"),
       {{"If-Match", tag0}},
       400,
       "invalid public sync document"},
      {"document too deep",
       "PUT",
       "/api/sync",
       change("r", std::string(100, '[') + std::string(100, ']')),
       {{"If-Match", tag0}},
       400,
       "invalid public sync document"},
      {"delete with a document",
       "DELETE",
       "/api/sync",
       R"({"requestID":"r","document":null})",
       {{"If-Match", tag0}},
       400,
       "delete body must contain only its request ID"},
      {"delete without request ID",
       "DELETE",
       "/api/sync",
       "{}",
       {{"If-Match", tag0}},
       400,
       "invalid sync request"},
      // The store refuses an account ID the check should never have answered.
      {"store error",
       "PUT",
       "/api/sync",
       valid,
       {{"If-Match", tag0}, {"X-Test-Account", "042"}},
       503,
       "sync write unavailable or outcome uncertain; fetch the current revision before another "
       "attempt"},
  };
  for (const Case& c : cases) {
    const Reply r = call(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.message + "\n") << c.name;
    EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(r.header.Get("Cross-Origin-Resource-Policy"), "same-origin") << c.name;
  }
  EXPECT_EQ(store_->Read("42").revision, "0");
}

// Hostile JSON as the whole body and as the document member: refused with a 4xx, nothing
// stored, and no reader descends past its bound (100,000 open arrays used to overflow the
// stack of the change decoder).
TEST_F(SyncRoutes, MalformedAndDeepJSONIsRefused) {
  std::vector<std::pair<std::string, std::string>> texts = {
      {"100000 arrays", std::string(100'000, '[') + std::string(100'000, ']')},
      {"100000 open arrays", std::string(100'000, '[')},
      {"50000 objects",
       [] {
         std::string s;
         for (int i = 0; i < 50'000; ++i) s += "{\"a\":";
         return s + "1" + std::string(50'000, '}');
       }()},
      {"17 levels", std::string(17, '[') + std::string(17, ']')},
  };
  const auto suite = std::filesystem::path(MURLOW_CORPORA_DIR) / "json" / "test_parsing";
  if (std::filesystem::is_directory(suite)) {
    for (const auto& e : std::filesystem::directory_iterator(suite)) {
      const std::string name = e.path().filename().string();
      if (name[0] == 'n' || name[0] == 'i') {
        texts.emplace_back(name, testing::readFile(e.path().string()));
      }
    }
  }
  for (const auto& [name, text] : texts) {
    for (const char* method : {"PUT", "DELETE"}) {
      for (const std::string& body : {text, change("r1", text)}) {
        const Reply r = call(method, "/api/sync", body, {{"If-Match", "\"0\""}});
        EXPECT_GE(r.status, 400) << method << " " << name;
        EXPECT_LT(r.status, 500) << method << " " << name;
      }
    }
  }
  // A document too deep for its gate fails as the gate would.
  const std::string deep = change("r1", std::string(100'000, '[') + std::string(100'000, ']'));
  const Reply put_deep = put(deep, "\"0\"");
  EXPECT_EQ(put_deep.body, "invalid public sync document\n");
  const Reply delete_deep =
      call("DELETE", "/api/sync", change("r1", std::string(900, '[') + std::string(900, ']')),
           {{"If-Match", "\"0\""}});
  EXPECT_EQ(delete_deep.body, "delete body must contain only its request ID\n");
  EXPECT_EQ(store_->Read("42").revision, "0");
}

TEST_F(SyncRoutes, MediaTypeParametersAndCaseAreIgnored) {
  EXPECT_EQ(
      put(change("r1"), "\"0\"", {{"Content-Type", "application/json; charset=utf-8"}}).status,
      200);
  const std::string tag = quote(store_->Read("42").revision);
  EXPECT_EQ(call("DELETE", "/api/sync", R"({"requestID":"r2"})",
                 {{"If-Match", tag}, {"Content-Type", " Application/JSON ;x=1"}})
                .status,
            200);
}

TEST_F(SyncRoutes, BodyCapsAndTheDocumentGate) {
  // A body at its cap is read; the document inside it is over 2 MiB.
  std::string document(kMinimal);
  document.insert(document.size() - 1, std::string(kMaxDocumentBytes, ' '));
  std::string body = change("r1", document);
  ASSERT_LE(body.size(), kMaxFileBytes);
  body.append(kMaxFileBytes - body.size(), ' ');
  const Reply r = put(body, "\"0\"");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "invalid public sync document\n");

  // A DELETE body of exactly 2048 bytes is read.
  std::string small = R"({"requestID":"r2"})";
  small.append(2048 - small.size(), ' ');
  EXPECT_EQ(call("DELETE", "/api/sync", small, {{"If-Match", "\"0\""}}).status, 200);
}

// Canonical encoding writes out what the body left out: a document at the token limit grows
// past it, and must still be kept rather than answered as an uncertain write.
TEST_F(SyncRoutes, DocumentAtTheTokenLimitIsKept) {
  const std::string document = testing::documentAtTokenLimit();
  ASSERT_EQ(testing::countTokens(document), 50'000u);
  const auto parsed = ParseDocument(document);
  ASSERT_TRUE(parsed);
  const auto canonical = CanonicalDocument(*parsed);
  ASSERT_TRUE(canonical);
  ASSERT_GT(testing::countTokens(*canonical), 50'000u);

  const Reply r = put(change("r1", document), "\"0\"");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(store_->Read("42").canonical ? *store_->Read("42").canonical : "", *canonical);
}

TEST_F(SyncRoutes, SecondAccountCheck) {
  accounts_.tamper = [](std::size_t n, net::Request&, std::string& account) {
    if (n == 2) account = "43";
  };
  Reply r = put(change("r1"), "\"0\"");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "sync account changed\n");

  accounts_.tamper = [](std::size_t n, net::Request& r, std::string&) {
    if (n % 2 == 0) r.Scope().Cancel();
  };
  r = put(change("r1"), "\"0\"");
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.body, "sync request cancelled\n");
  EXPECT_EQ(store_->Read("42").revision, "0");
}

// The second check of a change runs in a scope that ends ten seconds after it starts; the
// first runs in the request's own.
TEST_F(SyncRoutes, SecondCheckRunsWithinTenSeconds) {
  std::vector<std::optional<core::Scope::Clock::time_point>> deadlines;
  accounts_.tamper = [&](std::size_t, net::Request& r, std::string&) {
    deadlines.push_back(r.Scope().Deadline());
  };
  const auto before = core::Scope::Clock::now();
  ASSERT_EQ(put(change("r1"), "\"0\"").status, 200);
  const auto after = core::Scope::Clock::now();
  ASSERT_EQ(deadlines.size(), 2u);
  EXPECT_FALSE(deadlines[0]);
  ASSERT_TRUE(deadlines[1]);
  EXPECT_GE(*deadlines[1], before + std::chrono::seconds(10));
  EXPECT_LE(*deadlines[1], after + std::chrono::seconds(10));
}

// A check still waiting when its window ends is cut off there, and the write goes no further.
TEST(WriteGate, CheckOutlivingItsWindowIsCancelled) {
  bool waited = false;
  net::Authorize slow = [&](net::ResponseWriter&, net::Request& r,
                            bool) -> Task<std::optional<std::string>> {
    co_await r.Scope().Wait();
    waited = true;
    co_return "42";
  };
  net::WriteGate gate({.Slots = 1,
                       .Busy = {429, "busy"},
                       .RetryAfter = "1",
                       .BodyWindow = std::chrono::seconds(1),
                       .BodyTooLarge = {413, "large"},
                       .BodyIncomplete = {400, "incomplete"},
                       .AccountChanged = {403, "sync account changed"},
                       .CheckWindow = std::chrono::milliseconds(1),
                       .Cancelled = {408, "sync request cancelled"}},
                      slow);
  bool passed = false;
  const net::Handler write = [&](net::ResponseWriter& w, net::Request& r) -> Task<void> {
    passed = (co_await gate.Recheck(w, r, "42")).has_value();
  };
  const Reply r = murlow::testing::ServeOnce(write, {"PUT", "/api/sync"});
  EXPECT_TRUE(waited);
  EXPECT_FALSE(passed);
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.body, "sync request cancelled\n");
}

TEST_F(SyncRoutes, WithoutAccountCheckNothingIsServed) {
  net::Router router;
  store_->Register(router, net::Authorize{});
  const Reply r = call("GET", "/api/sync", {}, {}, &router);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "same-origin account sync unavailable\n");
  EXPECT_EQ(call("GET", "/api/sync/config", {}, {}, &router).status, 200);
}

// A body that arrives only when the test says so.
class HeldBody final : public net::Request::Body {
 public:
  HeldBody(asio::steady_timer& gate, std::string data) : gate_(gate), data_(std::move(data)) {}
  Task<core::Result<std::string>> ReadAll(std::size_t,
                                          std::optional<net::Request::Clock::time_point>) override {
    co_await gate_.async_wait(kAwaitTuple);
    co_return data_;
  }

 private:
  asio::steady_timer& gate_;
  std::string data_;
};

TEST_F(SyncRoutes, AtMostTwoChangesAtOnce) {
  RunLoop([&](Executor ex) -> Task<void> {
    asio::steady_timer gate(ex, asio::steady_timer::time_point::max());
    const core::Scope scope(ex);
    std::vector<std::unique_ptr<net::ResponseRecorder>> replies;
    int done = 0;
    auto send = [&](std::string account, std::unique_ptr<net::Request::Body> body) -> Task<void> {
      net::Headers h;
      h.Set("X-Test-Account", account);
      h.Set("X-CSRF-Token", "token");
      h.Set("Content-Type", "application/json");
      h.Set("If-Match", "\"0\"");
      auto r = net::Request::New(scope, "PUT", "/api/sync", std::move(h), std::move(body));
      replies.push_back(std::make_unique<net::ResponseRecorder>());
      net::ResponseRecorder& w = *replies.back();
      co_await mux_(w, *r);
      ++done;
    };
    asio::co_spawn(ex, send("1", std::make_unique<HeldBody>(gate, change("a"))), asio::detached);
    asio::co_spawn(ex, send("2", std::make_unique<HeldBody>(gate, change("b"))), asio::detached);
    co_await Yield();
    co_await send("3", std::make_unique<HeldBody>(gate, change("c")));
    CO_ASSERT(done == 1);
    EXPECT_EQ(replies[2]->Code(), 429);
    EXPECT_EQ(replies[2]->SentHeader().Get("Retry-After"), "5");
    EXPECT_EQ(replies[2]->Body(), "sync mutation capacity reached\n");

    gate.expires_at(asio::steady_timer::time_point::min());  // opens it for good
    while (done < 3) co_await Yield(1);
    EXPECT_EQ(replies[0]->Code(), 200);
    EXPECT_EQ(replies[1]->Code(), 200);
    // Both slots are free again.
    co_await send("4", std::make_unique<HeldBody>(gate, change("d")));
  });
  EXPECT_NE(store_->Read("4").revision, "0");
}

TEST_F(SyncRoutes, LargeDocumentIsSentInPieces) {
  // Texts that take six bytes each once escaped make a 1.5 MB reply from a small body.
  std::string bookmarks;
  for (int b = 0; b < 200; ++b) {
    bookmarks += fmt::format(
        R"({}{{"id":"b{}","kind":"message","message":{{"channel":"c","command":"NOTICE",)"
        R"("text":"{}"}},"created":0,"updated":0}})",
        b ? "," : "", b, std::string(1000, '<'));
  }
  const Reply saved = put(
      change("r1", fmt::format(R"({{"format":"tavvik-device-sync","version":1,"bookmarks":[{}]}})",
                               bookmarks)),
      "\"0\"");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_GT(saved.body.size(), 1'000'000u);
  EXPECT_EQ(saved.header.Get("Content-Length"), std::to_string(saved.body.size()));
  const auto parsed = boost::json::parse(saved.body);
  EXPECT_EQ(parsed.at("document").at("bookmarks").as_array().size(), 200u);
  EXPECT_EQ(call("GET", "/api/sync").body, saved.body);
}

}  // namespace
}  // namespace murlow::devicesync
