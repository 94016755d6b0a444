// Link previews through the built binary: the fake sites are public names to it, answered by
// a resolver preloaded into the process; the binary's guard is the shipped one.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/fake_sites.hpp"
#include "support/process.hpp"
#include "support/signed_in.hpp"
#include "support/temp_dir.hpp"

namespace murlow::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback listener that only counts: no test connection may ever reach it.
struct tripwire {
  // Binding port 0 lets the kernel pick the port, and getsockname reads it back. The socket is
  // non-blocking, so touched() never waits.
  tripwire() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~tripwire() { ::close(fd); }
  // A connection completes into the backlog even if nobody accepts it. When none is waiting,
  // accept fails at once instead of blocking, and this returns false.
  bool touched() const {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }
  int fd = -1;
  int port = 0;
};

// The fake sites answer on a plain port, reached through the shim's route for the public address.
// The private and loopback addresses route to the tripwire, so any dial that got past the binary's
// guard would be seen there.
TEST(Preview, PageAndProviderCardsFromTheBinaryPrivateNamesNeverDialled) {
  TempDir tmp("murlow-e2e-preview");
  const fs::path dir = tmp.path();
  fs::create_directories(dir / "web" / "dist");
  std::ofstream(dir / "web" / "dist" / "index.html") << "<!doctype html>murlow";

  asio::io_context ctx;
  auto sites = std::make_unique<FakeSites>(ctx.get_executor());
  // The relative og:image is expected back resolved against the page's URL.
  sites->Page("news.example.com", "/story",
              "<title>Fake story</title><meta property=og:image content=/cover.png>");
  sites->Serve(
      "api.github.com", "/repos/owner/tool",
      Reply::Json(200,
                  R"({"full_name":"owner/tool","description":"A tool","stargazers_count":3})"));
  tripwire wire;
  const std::string pub(FakeSites::kPublicAddress);
  // The guard keeps ctx.run() from returning while the fakes are idle. It is reset only after the
  // sites have closed.
  auto work = asio::make_work_guard(ctx);
  std::thread loop([&] { ctx.run(); });

  const std::string address = "127.0.0.1:" + std::to_string(FreePort());
  Process p(MURLOW_BINARY, dir.string(),
            {{"MURLOW_ADDR", address},
             {"MURLOW_ENV_FILE", (dir / "no.env").string()},
             {"MURLOW_GITHUB_API_URL", "http://api.github.com"},
             {"LD_PRELOAD", MURLOW_NET_SHIM},
             {"ASAN_OPTIONS", "verify_asan_link_order=0"},
             {"PREVIEW_SHIM_HOSTS", "news.example.com=" + pub + ";github.com=" + pub +
                                        ";api.github.com=" + pub + ";inside.example.com=" + pub +
                                        ",10.1.2.3;loop.example.com=127.0.0.1"},
             {"PREVIEW_SHIM_ROUTES", pub + "=" + std::to_string(sites->PlainPort()) +
                                         ";10.1.2.3=" + std::to_string(wire.port) +
                                         ";127.0.0.1=" + std::to_string(wire.port)}});
  ASSERT_TRUE(p.WaitForLine("migration preview listening", 20s));

  auto page = Send(address, "GET", "/api/preview?url=http%3A%2F%2Fnews.example.com%2Fstory", "");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200) << page->body;
  EXPECT_EQ(page->header.Get("Cache-Control"), "private, max-age=60");
  EXPECT_NE(page->body.find(R"("title":"Fake story")"), std::string::npos) << page->body;
  EXPECT_NE(page->body.find(R"("image":"http://news.example.com/cover.png")"), std::string::npos);

  // The GitHub link is answered from the fake API's repository data, with stargazers_count joined
  // into the description.
  auto repo = Send(address, "GET", "/api/preview?url=http://github.com/owner/tool", "");
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->status, 200) << repo->body;
  EXPECT_NE(repo->body.find(R"("description":"A tool · 3 stars")"), std::string::npos)
      << repo->body;
  EXPECT_NE(repo->body.find(R"("site":"GitHub")"), std::string::npos);

  for (auto target : {"/api/preview?url=http://inside.example.com/",
                      "/api/preview?url=http://loop.example.com/"}) {
    auto refused = Send(address, "GET", target, "");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 502) << target;
    EXPECT_EQ(refused->body, "preview unavailable\n");
  }
  // A host written as a numeric literal is refused with 400 rather than reaching the 502 path.
  auto literal = Send(address, "GET", "/api/preview?url=http://0x7f.1/", "");
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->status, 400);
  // This check runs after every request, so a connection from any of them would be waiting in the
  // tripwire's backlog.
  EXPECT_FALSE(wire.touched());

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(15s), 0);
  // The sites close inside a coroutine on ctx. Resetting the guard afterwards lets run() return,
  // so the join below completes.
  asio::post(ctx, [&] {
    asio::co_spawn(
        ctx,
        [&]() -> Task<void> {
          co_await sites->Close();
          work.reset();
        },
        asio::detached);
  });
  loop.join();
}

}  // namespace
}  // namespace murlow::testing
