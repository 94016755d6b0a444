// The built binary, started as a user would start it.
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/http_probe.hpp"
#include "support/temp_dir.hpp"

namespace murlow::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a fresh temporary directory. Under its work folder sit two pages in web/dist, and
// work is the directory handed to Process for the run. The default start serves these pages, as
// the body checks in the first test show.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "work" / "web" / "dist");
    // The first test compares this body byte for byte. The overlay page only needs to exist,
    // because the 307 redirect points at it.
    std::ofstream(dir_ / "work" / "web" / "dist" / "index.html") << "<!doctype html>murlow";
    std::ofstream(dir_ / "work" / "web" / "dist" / "overlay.html") << "<!doctype html>overlay";
  }

  // Environment of a fresh start: a free port, and no environment file.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    // Port 0 lets the system pick a free port, so the real address has to be read from the log
    // (see startServing). The environment file named here is never created, so a fresh start reads
    // none.
    std::map<std::string, std::string> e = {{"MURLOW_ADDR", "127.0.0.1:0"},
                                            {"MURLOW_ENV_FILE", (dir_ / "no.env").string()}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  std::unique_ptr<Process> start(std::map<std::string, std::string> e) {
    // The pointer lets startServing and StoresOnDiskAreBuiltFromTheirSettings replace a process in
    // place.
    return std::make_unique<Process>(MURLOW_BINARY, (dir_ / "work").string(), e);
  }

  // Starts the server and returns its address.
  std::string startServing(std::unique_ptr<Process>& p, std::map<std::string, std::string> e) {
    p = start(std::move(e));
    // Waits up to 20s for the listening line. On a timeout the address comes back empty, and every
    // caller asserts it is not.
    auto line = p->WaitForLine("migration preview listening", 20s);
    if (!line) return {};
    // The address attribute of the log line holds the port the system actually bound.
    return LogAttr(*line, "address");
  }

  // tmp_ is declared before dir_ because members are built in declaration order, and dir_ reads
  // tmp_.path().
  TempDir tmp_{"murlow-e2e"};
  fs::path dir_{tmp_.path()};
};

TEST_F(ProcessTest, DefaultStartServesFrontEndAndApi) {
  std::unique_ptr<Process> p;
  std::string addr = startServing(p, env());
  ASSERT_FALSE(addr.empty());

  auto index = Probe(addr, "GET", "/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, "<!doctype html>murlow");

  auto config = Probe(addr, "GET", "/api/public-config");
  ASSERT_TRUE(config);
  // With no settings the public config reports an empty key, 6 pane channels, 12 workspace
  // channels and 96 subscriptions.
  EXPECT_EQ(config->body,
            "{\"giphyApiKey\":\"\",\"paneChannels\":6,\"workspaceChannels\":12,"
            "\"subscriptions\":96}\n");

  // Every response carries the two common headers: files, API answers, errors, redirects.
  for (auto [method, target, status] : std::vector<std::tuple<std::string, std::string, int>>{
           {"GET", "/", 200},
           {"GET", "/api/health", 200},
           {"GET", "/api/unknown", 404},
           {"DELETE", "/api/health", 404},
           {"GET", "/missing.js", 404},
           {"GET", "/?overlay=1&channel=a", 307}}) {
    // The table covers a static file, an API answer, an unknown API route, a wrong method on a
    // known route, a missing file and a redirect.
    auto a = Probe(addr, method, target);
    ASSERT_TRUE(a) << target;
    EXPECT_EQ(a->status, status) << method << " " << target;
    EXPECT_EQ(a->header.Get("X-Content-Type-Options"), "nosniff") << target;
    EXPECT_EQ(a->header.Get("Referrer-Policy"), "strict-origin-when-cross-origin") << target;
    // rfind with position 0 is a prefix test. Only API 404s are checked for the text body; the
    // missing .js file is not.
    if (status == 404 && target.rfind("/api/", 0) == 0) {
      EXPECT_EQ(a->body, "unknown API route\n");
    }
    if (status == 307) {
      // The redirect keeps the query unchanged and sends it on to overlay.html.
      EXPECT_EQ(a->header.Get("Location"), "/overlay.html?overlay=1&channel=a");
    }
  }

  p->Signal(SIGTERM);
  // SIGTERM must lead to a graceful exit with status 0 within 15 seconds.
  EXPECT_EQ(p->Wait(15s), 0);
}

TEST_F(ProcessTest, SmallerSubscriptionCountLimitsWorkspaceChannels) {
  std::unique_ptr<Process> p;
  // 24 workspace channels are asked for, but 5 subscriptions bring the reported workspace channels
  // down to 5 as well.
  std::string addr = startServing(
      p, env({{"MURLOW_WORKSPACE_CHANNELS", "24"}, {"MURLOW_CHAT_SUBSCRIPTIONS", "5"}}));
  ASSERT_FALSE(addr.empty());
  auto config = Probe(addr, "GET", "/api/public-config");
  ASSERT_TRUE(config);
  EXPECT_NE(config->body.find("\"workspaceChannels\":5,\"subscriptions\":5"), std::string::npos)
      << config->body;
  // SIGINT must give the same clean exit as SIGTERM.
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(15s), 0);
}

TEST_F(ProcessTest, BadSettingsStopStartUp) {
  struct Case {
    std::map<std::string, std::string> settings;
    std::string message;
  };
  // Each case sets one bad value. An empty message, as for the unparsable port, means only the
  // ERROR level of the stop line is checked.
  std::vector<Case> cases = {
      {{{"MURLOW_WORKSPACE_CHANNELS", "0"}},
       "MURLOW_WORKSPACE_CHANNELS must be an integer from 1 to 24"},
      {{{"MURLOW_WORKSPACE_CHANNELS", "25"}},
       "MURLOW_WORKSPACE_CHANNELS must be an integer from 1 to 24"},
      {{{"MURLOW_WORKSPACE_CHANNELS", "abc"}},
       "MURLOW_WORKSPACE_CHANNELS must be an integer from 1 to 24"},
      {{{"MURLOW_CHAT_SUBSCRIPTIONS", "97"}},
       "MURLOW_CHAT_SUBSCRIPTIONS must be an integer from 1 to 96"},
      {{{"MURLOW_PROVIDER_SERVICES", "bttv"}},
       "invalid optional provider services; use unique BTTV and/or 7TV"},
      {{{"MURLOW_ASSETS", "nowhere"}},
       "frontend build missing; run npm ci && npm run build in rebuild/web"},
      {{{"MURLOW_ADDR", "127.0.0.1:notaport"}}, ""},
  };
  for (const auto& c : cases) {
    auto p = start(env(c.settings));
    // The process must end by itself with status 1. Its last log line was written before the exit,
    // so one second is enough to find it.
    EXPECT_EQ(p->Wait(20s), 1) << c.message;
    auto line = p->WaitForLine("service stopped", 1s);
    ASSERT_TRUE(line) << c.message;
    EXPECT_NE(line->find("level=ERROR"), std::string::npos) << *line;
    if (!c.message.empty()) {
      EXPECT_EQ(LogAttr(*line, "error"), c.message) << *line;
    }
  }
}

TEST_F(ProcessTest, EnvironmentFileCompletesSettings) {
  // The file uses an "export" prefix and a quoted value containing " # ". The expected config
  // shows the prefix is dropped and the # stays part of the value.
  std::ofstream(dir_ / "murlow.env")
      << "export MURLOW_CHAT_SUBSCRIPTIONS=7\nGIPHY_API_KEY=\"a # b\"\n";
  std::unique_ptr<Process> p;
  std::string addr = startServing(p, env({{"MURLOW_ENV_FILE", (dir_ / "murlow.env").string()}}));
  ASSERT_FALSE(addr.empty());
  auto config = Probe(addr, "GET", "/api/public-config");
  ASSERT_TRUE(config);
  // The file's 7 subscriptions also lower the workspace channels from 12 to 7.
  EXPECT_EQ(config->body,
            "{\"giphyApiKey\":\"a # b\",\"paneChannels\":6,\"workspaceChannels\":7,"
            "\"subscriptions\":7}\n");
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(15s), 0);
}

TEST_F(ProcessTest, StoresOnDiskAreBuiltFromTheirSettings) {
  // The test never creates these directories; the status check below needs the binary to have
  // created them.
  const std::string sync = (dir_ / "data" / "sync").string();
  const std::string uploads = (dir_ / "data" / "uploads").string();
  std::unique_ptr<Process> p;
  std::string addr =
      startServing(p, env({{"MURLOW_SYNC_DIR", sync}, {"MURLOW_UPLOAD_DIR", uploads}}));
  ASSERT_FALSE(addr.empty());
  auto config = Probe(addr, "GET", "/api/sync/config");
  ASSERT_TRUE(config);
  // 2097152 bytes is 2 × 1024 × 1024.
  EXPECT_EQ(config->body, "{\"enabled\":true,\"maxBytes\":2097152}\n");
  auto uploadConfig = Probe(addr, "GET", "/api/uploads/config");
  ASSERT_TRUE(uploadConfig);
  EXPECT_EQ(uploadConfig->status, 200);
  EXPECT_NE(uploadConfig->body.find("\"enabled\":true"), std::string::npos) << uploadConfig->body;
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(15s), 0);
  // Masking with perms::all drops the special bits, leaving exactly the owner-only 0700.
  EXPECT_EQ(fs::status(sync).permissions() & fs::perms::all, fs::perms::owner_all);

  // A directory others may read stops start-up with the store's own message.
  fs::permissions(sync, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  p = start(env({{"MURLOW_SYNC_DIR", sync}, {"MURLOW_UPLOAD_DIR", uploads}}));
  EXPECT_EQ(p->Wait(20s), 1);
  auto line = p->WaitForLine("service stopped", 1s);
  ASSERT_TRUE(line);
  EXPECT_EQ(LogAttr(*line, "error"), "sync requires a dedicated private 0700 directory") << *line;
}

TEST_F(ProcessTest, SigtermWithOpenConnectionsExitsCleanly) {
  std::unique_ptr<Process> p;
  std::string addr = startServing(p, env());
  ASSERT_FALSE(addr.empty());
  // An idle keep-alive connection and one that has sent half a request.
  int idle = Connect(addr);
  std::string req = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would stop
  // the test.
  ASSERT_EQ(::send(idle, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  char buf[512];
  // A positive byte count shows the answer arrived, leaving this connection idle in keep-alive.
  EXPECT_GT(::recv(idle, buf, sizeof buf, 0), 0);
  int partial = Connect(addr);
  // Eight bytes of a request line, never finished; shutdown must not wait for the rest.
  ASSERT_EQ(::send(partial, "GET / HT", 8, MSG_NOSIGNAL), 8);

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(15s), 0);
  ::close(idle);
  ::close(partial);
}

TEST_F(ProcessTest, FurtherStopSignalsDuringShutdownChangeNothing) {
  std::unique_ptr<Process> p;
  std::string addr = startServing(p, env());
  ASSERT_FALSE(addr.empty());
  // The pid is taken before signalling so the storm thread can target it directly.
  const pid_t pid = p->Pid();
  p->Signal(SIGTERM);
  // Signals without pause until the process has exited; it is not reaped meanwhile, so the
  // pid cannot be anyone else's.
  std::atomic<bool> exited = false;
  // Sends both stop signals roughly every 100 microseconds while the first SIGTERM's shutdown
  // runs.
  std::thread storm([&] {
    while (!exited) {
      ::kill(pid, SIGTERM);
      ::kill(pid, SIGINT);
      ::usleep(100);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // Polls every millisecond. With WNOHANG a still-running child makes waitid return 0 without
  // filling si_pid, so si_pid is reset to 0 each pass to tell exit apart from no news.
  for (siginfo_t info{}; std::chrono::steady_clock::now() < deadline; ::usleep(1000)) {
    info.si_pid = 0;
    if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
  }
  // The storm is stopped and joined before Wait reaps the child, so no kill can follow the
  // reaping.
  exited = true;
  storm.join();
  // However many extra signals arrived, the exit status must still be 0.
  EXPECT_EQ(p->Wait(1s), 0);
}

}  // namespace
}  // namespace murlow::testing
