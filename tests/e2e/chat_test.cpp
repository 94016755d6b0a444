// One public chat view through the built binary, as a browser walks it: admission, the socket's
// statuses, replayed history, live lines, an upstream reconnect, release on close, and
// shutdown with a socket open. Twitch chat and the recent-message service are fakes in this
// process; the binary is pointed at them by its settings.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "core/json_reader.hpp"
#include "net/websocket_client.hpp"
#include "support/fake_recent_messages.hpp"
#include "support/fake_twitch_chat.hpp"
#include "support/http_probe.hpp"
#include "support/loop.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace murlow::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the built binary as a child process against in-process fakes of Twitch chat and the
// recent-message service, and reads its chat socket as JSON events. Seen keeps each event both as
// the raw text and as the parsed object, and readUntil gathers them until a predicate built by
// status() or text() accepts one. ChatProcessTest::start launches the binary in a temp directory
// with settings that point it at the fakes, then waits for its listening log line. Each test runs
// inside RunLoop under a 60-second scope, ends the binary with SIGTERM, closes the fakes, and
// expects exit code 0 within 15 seconds.
struct Seen {
  std::string raw;
  boost::json::object event;

  // A missing key and a non-string value both give "", so a check against a real value fails
  // instead of throwing.
  std::string Get(std::string_view key) const {
    const auto* v = event.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
  }
  // Reads message.text; the result is "" when either level is absent or has the wrong type.
  std::string Text() const {
    const auto* m = event.if_contains("message");
    if (m == nullptr || !m->is_object()) return {};
    const auto* t = m->as_object().if_contains("text");
    return t != nullptr && t->is_string() ? std::string(t->as_string()) : std::string();
  }
  // Only the key's presence counts, not its value.
  bool Replay() const { return event.contains("replay"); }
  bool Status(std::string_view state) const {
    return Get("type") == "status" && Get("state") == state;
  }
};

// Events up to and including the first that `want` accepts.
Task<core::Result<std::vector<Seen>>> readUntil(net::WebSocket& ws,
                                                std::function<bool(const Seen&)> want) {
  std::vector<Seen> seen;
  for (;;) {
    auto text = co_await ws.Read();
    // A failed read ends the call with its error, and the events gathered so far are dropped.
    if (!text) co_return text.error();
    // Payloads over 1 MiB, and anything that is not a JSON object, end the read with an error that
    // quotes the text.
    auto value = core::ParseJson(*text, {.max_bytes = 1 << 20});
    if (!value || !value->is_object()) co_return core::Error::New("not an event: " + *text);
    seen.push_back({*text, value->as_object()});
    // On success the vector is never empty and its last element is the event that matched.
    if (want(seen.back())) co_return seen;
  }
}

std::function<bool(const Seen&)> status(std::string state) {
  // The state is captured by value, so the predicate stays valid after the caller's string is
  // gone.
  return [state](const Seen& s) { return s.Status(state); };
}
std::function<bool(const Seen&)> text(std::string t) {
  return [t](const Seen& s) { return s.Text() == t; };
}

class ChatProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The binary runs with the temp directory as its working directory, so it serves this minimal
    // page from web/dist.
    fs::create_directories(dir_ / "web" / "dist");
    std::ofstream(dir_ / "web" / "dist" / "index.html") << "<!doctype html>murlow";
  }

  // Starts the binary against the fakes; its address, or "" when it did not come up.
  std::string start(const FakeTwitchChat& twitch, const FakeRecentMessages& recent) {
    // Port 0 lets the OS pick the port, so the address can only be read back from the log. The env
    // file points at a file that does not exist. Two subscriptions are exactly what a view of abc
    // and def takes, which makes the 429 below reachable.
    process_ = std::make_unique<Process>(MURLOW_BINARY, dir_.string(),
                                         std::map<std::string, std::string>{
                                             {"MURLOW_ADDR", "127.0.0.1:0"},
                                             {"MURLOW_ENV_FILE", (dir_ / "none.env").string()},
                                             {"MURLOW_CHAT_SUBSCRIPTIONS", "2"},
                                             {"MURLOW_TWITCH_IRC_URL", twitch.Url()},
                                             {"MURLOW_RECENT_MESSAGES_URL", recent.Url()},
                                         });
    auto line = process_->WaitForLine("migration preview listening", 20s);
    // If the line does not appear within 20 seconds, the result is "", and the test's CO_ASSERT
    // stops it.
    return line ? LogAttr(*line, "address") : std::string();
  }

  TempDir tmp_{"murlow-e2e-chat"};
  fs::path dir_{tmp_.path()};
  std::unique_ptr<Process> process_;
};

TEST_F(ChatProcessTest, OneViewFromAdmissionToRelease) {
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    core::Scope scope = root.WithTimeout(60s);
    FakeTwitchChat twitch(ex);
    FakeRecentMessages recent(ex);
    // History also holds a JOIN and a line from #zzz. The replay check below accepts only "from
    // history", so neither of those may be replayed to the view.
    recent.SetHistory("abc", {twitch::Privmsg("abc", "old", "from history", "h1", 1699999000000),
                              twitch::Join("abc", "old"),
                              twitch::Privmsg("zzz", "old", "elsewhere", "h2", 1699999000001)});
    const std::string addr = start(twitch, recent);
    CO_ASSERT(!addr.empty());

    auto probe = Probe(addr, "GET", "/api/chat-admission?channels=abc,def");
    CO_ASSERT(probe);
    EXPECT_EQ(probe->status, 200);
    EXPECT_EQ(probe->body,
              "{\"allowed\":true,\"detail\":\"Capacity available\",\"retryAfter\":0}\n");

    net::WebSocketDialOptions options;
    options.headers.Set("Origin", "http://" + addr);
    const std::string url = "ws://" + addr + "/api/chat?channels=abc,def&membership=1";
    auto ws = co_await net::Dial(scope, url, options);
    CO_ASSERT(ws);

    // The first upstream session is ended with RECONNECT, and the second is the binary's new
    // connection. Each must repeat the whole handshake, the history replay and a live line.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      SCOPED_TRACE(attempt);
      auto up = co_await twitch.Next(scope);
      CO_ASSERT(up);
      // Waiting for the second JOIN makes sure all five handshake lines have arrived before the
      // count is checked.
      CO_ASSERT(co_await up->WaitFor(scope, "JOIN #def"));
      const auto& sent = up->Received();
      CO_ASSERT(sent.size() == 5);
      EXPECT_EQ(sent[0], "CAP REQ :twitch.tv/tags twitch.tv/commands twitch.tv/membership");
      EXPECT_EQ(sent[1], "PASS justinfan");
      EXPECT_TRUE(std::regex_match(sent[2], std::regex("NICK justinfan[0-9]+"))) << sent[2];
      EXPECT_EQ(sent[3], "JOIN #abc");

      auto opened = co_await readUntil(*ws, text("from history"));
      CO_ASSERT(opened);
      EXPECT_EQ(opened->front().raw, "{\"type\":\"status\",\"state\":\"connecting\"}\n");
      bool connected = false;
      // Every replayed event must come after the "connected" status.
      for (const auto& e : *opened) {
        connected = connected || e.Status("connected");
        if (e.Replay()) {
          EXPECT_TRUE(connected) << e.raw;
          EXPECT_EQ(e.Text(), "from history") << e.raw;
        }
      }
      EXPECT_TRUE(opened->back().Replay());

      std::vector<std::string> live = {twitch::Join("def", "viewer"),
                                       twitch::Privmsg("def", "viewer", "live line", "l1")};
      CO_ASSERT(co_await up->SendLines(live));
      auto got = co_await readUntil(*ws, text("live line"));
      CO_ASSERT(got);
      EXPECT_FALSE(got->back().Replay());
      EXPECT_TRUE(std::any_of(got->begin(), got->end(), [](const Seen& s) {
        return s.raw.find("\"command\":\"JOIN\",\"channel\":\"def\",\"login\":\"viewer\"") !=
               std::string::npos;
      }));

      if (attempt == 1) {
        // Twitch's RECONNECT notice must reach the view as a "reconnecting" status with this
        // detail.
        CO_ASSERT(co_await up->Send(":tmi.twitch.tv RECONNECT\r\n"));
        auto ended = co_await readUntil(*ws, status("reconnecting"));
        CO_ASSERT(ended);
        EXPECT_EQ(ended->back().Get("detail"), "Twitch connection interrupted; retrying");
      } else {
        // Both joins are held while the view is open, and given back when it closes.
        auto full = Probe(addr, "GET", "/api/chat-admission?channels=x");
        CO_ASSERT(full);
        EXPECT_EQ(full->status, 429);
        (void)co_await ws->Close(net::CloseCode::kGoingAway);
        CO_ASSERT(co_await up->WaitEnded(scope));
        int status = 0;
        // The joins are released only after the upstream session ends, so the probe is retried up
        // to 1000 times. Asking for "x,y" needs both joins to be free again.
        for (int i = 0; i < 1000 && status != 200; ++i) {
          auto again = Probe(addr, "GET", "/api/chat-admission?channels=x,y");
          CO_ASSERT(again);
          status = again->status;
        }
        EXPECT_EQ(status, 200);
      }
    }
    // Four requests: one per channel in each of the two upstream sessions.
    EXPECT_EQ(recent.Requests().size(), 4u);
    // The signal is sent inside the loop, but the exit code is checked after RunLoop returns.
    process_->Signal(SIGTERM);
    co_await twitch.Close();
    co_await recent.Close();
  });
  EXPECT_EQ(process_->Wait(15s), 0);
}

TEST_F(ChatProcessTest, SigtermClosesAnOpenChatSocketAndExitsCleanly) {
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope root(ex);
    core::Scope scope = root.WithTimeout(60s);
    FakeTwitchChat twitch(ex);
    FakeRecentMessages recent(ex);
    const std::string addr = start(twitch, recent);
    CO_ASSERT(!addr.empty());
    const std::string url = "ws://" + addr + "/api/chat?channels=abc";
    const net::WebSocketDialOptions options;
    auto ws = co_await net::Dial(scope, url, options);
    CO_ASSERT(ws);
    auto up = co_await twitch.Next(scope);
    CO_ASSERT(up);
    CO_ASSERT(co_await readUntil(*ws, status("connected")));

    process_->Signal(SIGTERM);
    // This predicate never matches, so the call returns only when a read fails. The expected
    // failure shows that SIGTERM closed the socket.
    auto rest = co_await readUntil(*ws, [](const Seen&) { return false; });
    EXPECT_FALSE(rest);
    EXPECT_TRUE(co_await up->WaitEnded(scope));
    co_await twitch.Close();
    co_await recent.Close();
  });
  EXPECT_EQ(process_->Wait(15s), 0);
}

}  // namespace
}  // namespace murlow::testing
