// One upstream attempt of a public chat socket: an anonymous Twitch chat connection that logs
// in, joins the view's channels and forwards their lines.
//
// Three actors share an attempt: the read loop (this coroutine), the joiner, and one history
// task per channel once the attempt is ready. They meet in attemptState; every one of them
// ends the attempt's scope when it fails, which closes the upstream socket and so ends the
// read loop. The ready step runs once, after both Twitch's welcome and the last JOIN.
#include <algorithm>
#include <chrono>
#include <utility>

#include "irc/lines.hpp"
#include "irc/message.hpp"
#include "net/websocket_client.hpp"
#include "server/server.hpp"

namespace murlow::server {

namespace {

using namespace std::chrono_literals;
using chatlimits::Duration;

constexpr auto kDialLimit = 10s;
constexpr auto kCommandLimit = 5s;
constexpr std::string_view kPublicKey = "public";
constexpr std::string_view kLoginWait = "Waiting for IRC login capacity; retrying in {} seconds";
constexpr std::string_view kJoinWait = "Waiting for channel join capacity; retrying in {} seconds";

// One channel's replay, under the attempt's scope.
using HistoryFetch =
    std::function<Task<core::Result<void>>(const core::Scope& scope, const std::string& channel)>;

struct attemptState {
  attemptState(const core::Scope& parent, const std::vector<std::string>& channels,
               readOptions options, const EventWriter& send, HistoryFetch history,
               const core::Clock& clock)
      : scope(parent.Child()),
        clock(clock),
        channels(channels),
        options(options),
        send(send),
        history(std::move(history)),
        tasks(scope) {}

  core::Scope scope;
  const core::Clock& clock;
  std::shared_ptr<net::WebSocket> upstream;
  const std::vector<std::string>& channels;
  readOptions options;
  const EventWriter& send;
  HistoryFetch history;
  core::TaskGroup tasks;  // the joiner and the history tasks
  bool welcomed = false;
  bool joined = false;
  bool readied = false;
};

// Tells the browser once per wait how long pacing holds this attempt back.
chatlimits::Budget::Blocked waitingDetail(const EventWriter& send, std::string_view format) {
  return [&send, format](Duration delay) -> Task<core::Result<void>> {
    const event waiting = statusEvent(
        "connecting", fmt::format(fmt::runtime(format), chatlimits::WholeSecondsUp(delay)));
    co_return co_await send(waiting);
  };
}

Task<core::Result<void>> command(attemptState& a, std::string_view text) {
  std::string line(text);
  line += "\r\n";
  co_return co_await a.upstream->Write(std::move(line));
}

Task<void> fetchHistory(attemptState& a, std::string channel) {
  if (auto done = co_await a.history(a.scope, channel); !done) a.scope.Cancel();
}

Task<void> ready(attemptState& a) {
  if (a.readied || !a.welcomed || !a.joined || a.scope.Done()) co_return;
  a.readied = true;
  const event connected = statusEvent("connected");
  if (!co_await a.send(connected)) {
    a.scope.Cancel();
    co_return;
  }
  if (a.options.historyLimit <= 0) co_return;
  for (const std::string& channel : a.channels) a.tasks.Spawn(fetchHistory(a, channel));
}

Task<void> joiner(attemptState& a, chatlimits::Budget& budget) {
  const std::string key(kPublicKey);
  for (const std::string& channel : a.channels) {
    const chatlimits::Budget::Blocked blocked = waitingDetail(a.send, kJoinWait);
    auto waited = co_await budget.Wait(a.scope, key, chatlimits::Kind::Join, blocked);
    if (!waited) {
      a.scope.Cancel();
      co_return;
    }
    const std::string join = "JOIN #" + channel;
    if (!co_await command(a, join)) {
      a.scope.Cancel();
      co_return;
    }
  }
  a.joined = true;
  co_await ready(a);
}

bool forwarded(const attemptState& a, const irc::Message& m) {
  const std::string_view cmd = m.Command();
  const bool shown =
      displayCommand(cmd) || (a.options.membership && (cmd == "JOIN" || cmd == "PART"));
  return shown && std::find(a.channels.begin(), a.channels.end(), m.Channel()) != a.channels.end();
}

// Sends the lines gathered so far and starts a new batch.
Task<core::Result<void>> flush(attemptState& a, std::vector<std::string>& lines) {
  if (lines.empty()) co_return core::Ok();
  std::vector<std::string> batch = std::exchange(lines, {});
  co_return co_await a.send(std::move(batch));
}

// Login, the joiner, then the read loop until the attempt ends; why it ended.
Task<core::Result<void>> converse(attemptState& a, chatlimits::Budget& budget) {
  const std::string key(kPublicKey);
  const chatlimits::Budget::Blocked blocked = waitingDetail(a.send, kLoginWait);
  if (auto waited = co_await budget.Wait(a.scope, key, chatlimits::Kind::Login, blocked); !waited) {
    co_return waited.error();
  }
  std::string caps = "CAP REQ :twitch.tv/tags twitch.tv/commands";
  if (a.options.membership) caps += " twitch.tv/membership";
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(a.clock.Now().time_since_epoch())
          .count();
  const std::string nick = fmt::format("NICK justinfan{}", nanos % 99999);
  for (std::string_view login :
       {std::string_view(caps), std::string_view("PASS justinfan"), std::string_view(nick)}) {
    if (auto sent = co_await command(a, login); !sent) {
      co_return core::Error::Wrap("authenticate IRC", sent.error());
    }
  }
  a.tasks.Spawn(joiner(a, budget));

  std::vector<std::string> lines;  // forwarded lines of one upstream message, sent together
  for (;;) {
    auto message = co_await a.upstream->Read();
    if (!message) co_return core::Error::Wrap("read IRC", message.error());
    for (const std::string_view line : irc::Lines(*message)) {
      auto parsed = irc::Parse(line);
      if (!parsed) continue;
      irc::Message& m = *parsed;
      const std::string_view cmd = m.Command();
      if (cmd == "PING") {
        const std::string pong = "PONG :" + std::string(m.Text());
        if (auto sent = co_await command(a, pong); !sent) {
          co_return core::Error::Wrap("IRC pong", sent.error());
        }
      } else if (cmd == "RECONNECT") {
        if (auto sent = co_await flush(a, lines); !sent) co_return sent.error();
        co_return core::Error("IRC requested reconnect");
      } else if (cmd == "001") {
        // Lines before the welcome stay before "connected".
        if (auto sent = co_await flush(a, lines); !sent) co_return sent.error();
        a.welcomed = true;
        co_await ready(a);
      } else if (forwarded(a, m)) {
        if (m.Timestamp() == 0) m.SetTimestamp(a.clock.NowMillis());
        const event shown{.Type = "message", .Message = &m};
        lines.push_back(EncodeEvent(shown));
      }
    }
    if (auto sent = co_await flush(a, lines); !sent) co_return sent.error();
  }
}

}  // namespace

Task<core::Result<void>> Server::relay(const core::Scope& scope,
                                       const std::vector<std::string>& channels,
                                       readOptions options, const EventWriter& send) {
  attemptState a(
      scope, channels, options, send,
      [this, &send, limit = options.historyLimit](const core::Scope& scope,
                                                  const std::string& channel) {
        return backfill(scope, channel, limit, send);
      },
      clock_);
  const net::WebSocketDialOptions dial{
      .timeout = kDialLimit, .read_limit = irc::kMaxMessageBytes, .write_timeout = kCommandLimit};
  const std::string url = cfg_.IRCURL;
  auto dialed = co_await net::Dial(a.scope, url, dial);
  if (!dialed) {
    a.scope.Cancel();
    co_return core::Error::Wrap("connect IRC", dialed.error());
  }
  a.upstream = std::make_shared<net::WebSocket>(std::move(*dialed));

  core::Result<void> ended = co_await converse(a, budget_);
  a.upstream->CloseNow();
  a.scope.Cancel();
  co_await a.tasks.Close();
  co_return ended;
}

}  // namespace murlow::server
