/*
 * Tests the server's setup and its own routes: how Normalize clamps and defaults its settings, New
 * failing on unusable TLS roots, and the handler's answers for API endpoints, readiness, unknown
 * routes, overlay redirects and static files. ServerTest writes index.html and overlay.html into a
 * scratch asset directory before each test. Its serve builds a fresh server for every request,
 * optionally closes it first, runs one call through the handler and then closes it. The checked
 * answers, errors included, carry nosniff and, where asserted, the strict-origin-when-cross-origin
 * referrer policy.
 */
#include "server/server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/loop.hpp"
#include "support/route_call.hpp"
#include "support/temp_dir.hpp"

namespace murlow::server {
namespace {

namespace fs = std::filesystem;

// Traced cases: zero gives the defaults 96 subscriptions and 12 workspace channels; 200 and 30 are
// capped to 96 and 24; workspace 12 with subscriptions 4 comes out as 4; negative values are
// raised to 1.
TEST(NormalizeTest, ClampsAndDefaults) {
  struct Case {
    int subscriptions, workspace, wantSubscriptions, wantWorkspace;
  };
  for (auto c :
       std::vector<Case>{{0, 0, 96, 12}, {200, 30, 96, 24}, {4, 12, 4, 4}, {-5, -5, 1, 1}}) {
    Config cfg = Normalize({.WorkspaceChannels = c.workspace, .Subscriptions = c.subscriptions});
    EXPECT_EQ(cfg.Subscriptions, c.wantSubscriptions) << c.subscriptions;
    EXPECT_EQ(cfg.WorkspaceChannels, c.wantWorkspace) << c.workspace;
  }
}

TEST(ServerNewTest, AnHTTPClientThatCannotBeBuiltIsAnError) {
  testing::RunLoop([](Executor ex) -> Task<void> {
    core::Scope root(ex);
    // The third argument carries TLS settings; an unparsable PEM with system roots ignored makes
    // the HTTP client fail to build, and New returns that as an error instead of a server.
    auto built = Server::New(
        root, {},
        {.TLS = {.roots_pem = "not a certificate", .system_roots = net::SystemRoots::kIgnore}});
    CO_ASSERT(!built);
    EXPECT_TRUE(built.error().Text().starts_with("HTTP client: TLS roots")) << built.error().Text();
  });
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both pages exist for every test; the readiness test then empties and removes index.html to
    // make /api/ready fail.
    writeFile("index.html", "<!doctype html><title>murlow</title>");
    writeFile("overlay.html", "<!doctype html><title>overlay</title>");
  }

  void writeFile(const std::string& name, const std::string& text) {
    // Binary mode writes the text byte for byte; the temporary stream flushes and closes at the
    // end of the statement.
    std::ofstream(assets_ / name, std::ios::binary) << text;
  }

  // Serves one request through a fresh server's full handler.
  testing::Answer serve(std::string method, std::string target, bool closeFirst = false,
                        Config cfg = {}) {
    testing::Answer out;
    // Assets is always overridden, so every server reads the scratch directory whatever config the
    // caller passes.
    cfg.Assets = assets_.path();
    testing::RunLoop([&](Executor ex) -> Task<void> {
      core::Scope root(ex);
      auto srv = Server::New(root, cfg);
      CO_ASSERT(srv);
      net::Handler h = (*srv)->Handler();
      // With closeFirst, the request reaches a handler whose server is already closed, and the
      // later Close must still succeed.
      if (closeFirst) CO_ASSERT(co_await (*srv)->Close(root));
      testing::Call call{.method = method, .target = target};
      out = co_await testing::Serve(h, root, std::move(call));
      CO_ASSERT(co_await (*srv)->Close(root));
    });
    // out is filled inside the loop task and returned after RunLoop.
    return out;
  }

  testing::TempDir assets_{"murlow-server"};
};

TEST_F(ServerTest, OwnEndpointsAnswerExactly) {
  struct Case {
    std::string target, body, contentType, cacheControl;
  };
  // Traced numbers: WorkspaceChannels 24 with Subscriptions 5 comes out as workspaceChannels 5,
  // matching Normalize's clamp, while maxChannels stays 24. Health carries no Cache-Control, and
  // its body has no trailing newline, unlike the config bodies.
  std::vector<Case> cases = {
      {"/api/health", R"({"status":"ok"})", "application/json", ""},
      {"/api/ready", R"({"status":"ready"})", "application/json", "no-store"},
      {"/api/public-config",
       "{\"giphyApiKey\":\"k\",\"paneChannels\":6,\"workspaceChannels\":5,\"subscriptions\":5}\n",
       "application/json", "no-store"},
      {"/api/provider-services/config",
       "{\"providers\":[],\"maxChannels\":24,\"maxSockets\":3,\"refreshSeconds\":30}\n",
       "application/json", "no-store"},
      {"/api/irc/config", "{\"enabled\":false,\"maxMessages\":500,\"protocol\":\"irc-tls\"}\n",
       "application/json", "no-store"},
  };
  for (const auto& c : cases) {
    testing::Answer a = serve("GET", c.target, false,
                              {.WorkspaceChannels = 24, .Subscriptions = 5, .GiphyAPIKey = "k"});
    EXPECT_EQ(a.status, 200) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
    EXPECT_EQ(a.header.Get("Content-Type"), c.contentType) << c.target;
    EXPECT_EQ(a.header.Get("Cache-Control"), c.cacheControl) << c.target;
    EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff") << c.target;
    EXPECT_EQ(a.header.Get("Referrer-Policy"), "strict-origin-when-cross-origin") << c.target;
  }
}

TEST_F(ServerTest, ProvidersAreListedInOrder) {
  testing::Answer a =
      serve("GET", "/api/provider-services/config", false, {.ProviderServices = {"7TV", "BTTV"}});
  // The first 27 characters are exactly the providers array, so only their order is compared and
  // the fields after it do not matter.
  EXPECT_EQ(a.body.substr(0, 27), R"({"providers":["7TV","BTTV"])");
}

// Readiness fails in three states: a closed server, an empty index.html and a missing one. The
// failure body is JSON text but typed text/plain.
TEST_F(ServerTest, NotReadyWhenClosingOrIndexEmpty) {
  testing::Answer closing = serve("GET", "/api/ready", true);
  EXPECT_EQ(closing.status, 503);
  EXPECT_EQ(closing.body, "{\"status\":\"unavailable\"}\n");
  EXPECT_EQ(closing.header.Get("Content-Type"), "text/plain; charset=utf-8");

  writeFile("index.html", "");
  EXPECT_EQ(serve("GET", "/api/ready").status, 503);
  fs::remove(assets_ / "index.html");
  EXPECT_EQ(serve("GET", "/api/ready").status, 503);
}

TEST_F(ServerTest, UnknownApiRoutesAndWrongMethodsGet404) {
  // A known API path with the wrong method gets the same 404 and body as an unknown or deeper
  // path.
  for (auto [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/unknown"},
                                                        {"POST", "/api/health"},
                                                        {"DELETE", "/api/ready"},
                                                        {"PUT", "/api/deeper/still"}}) {
    testing::Answer a = serve(method, target);
    EXPECT_EQ(a.status, 404) << method << " " << target;
    EXPECT_EQ(a.body, "unknown API route\n");
    EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.header.Get("Referrer-Policy"), "strict-origin-when-cross-origin");
  }
}

TEST_F(ServerTest, OverlayRedirectOnlyForRootWithOverlay) {
  struct Case {
    std::string method, target;
    int code;
    std::string location;
  };
  // Only GET or HEAD on "/" with an overlay parameter is redirected, even when it is empty;
  // overlay=0 and other paths are not. The query is copied verbatim into Location, and code 0
  // means only "not 307".
  std::vector<Case> cases = {
      {"GET", "/?overlay=1&channel=a", 307, "/overlay.html?overlay=1&channel=a"},
      {"HEAD", "/?overlay=", 307, "/overlay.html?overlay="},
      {"GET", "/?overlay=0", 200, ""},
      {"GET", "/overlay.html?overlay=1", 200, ""},
      {"POST", "/?overlay=1", 0, ""},  // left to the file handler, never redirected
  };
  for (const auto& c : cases) {
    testing::Answer a = serve(c.method, c.target);
    if (c.code != 0) {
      EXPECT_EQ(a.status, c.code) << c.method << " " << c.target;
    } else {
      EXPECT_NE(a.status, 307) << c.method << " " << c.target;
    }
    EXPECT_EQ(a.header.Get("Location"), c.location) << c.target;
    EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.header.Get("Referrer-Policy"), "strict-origin-when-cross-origin");
    // Redirects are marked no-store.
    if (c.code == 307) {
      EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
    }
  }
}

// "/" serves index.html as UTF-8 HTML, and a missing file still gets a 404 with nosniff.
TEST_F(ServerTest, StaticFilesAndMissingFiles) {
  testing::Answer index = serve("GET", "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<!doctype html><title>murlow</title>");
  EXPECT_EQ(index.header.Get("Content-Type"), "text/html; charset=utf-8");
  testing::Answer missing = serve("GET", "/no-such-page");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header.Get("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace murlow::server
