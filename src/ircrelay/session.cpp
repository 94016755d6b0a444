/*
 * Runs one session's side of the IRC connection. The read loop collects bytes into lines and
 * splits each one with parseLine. It hands PINGs and the welcome to answer, which writes replies,
 * and every other line to observe. Received PRIVMSG and NOTICE lines pass through record into the
 * bounded history; a line from our own nick is first matched against recent sends and marks them,
 * and their receipts, observed instead of being added. Writes go one at a time through write_mu_,
 * and whatever stops the read loop ends the session.
 */
#include "ircrelay/session.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "core/utf8.hpp"
#include "ircrelay/names.hpp"

namespace murlow::ircrelay {

// One line split as the relay reads it: command, parameters after it, trailing text.
struct parsedLine {
  // The source without its leading colon; empty when the line has none.
  std::string_view prefix;
  std::string_view command;
  // Only two slots are kept while count keeps counting past them, so a check such as count >= 1 is
  // what guards reading params[0].
  std::array<std::string_view, 2> params{};  // the first two after the command
  std::size_t count = 0;                     // parameters after the command
  // Everything after the first space-colon, spaces included; hasTrailing tells an empty trailing
  // text apart from none.
  std::string_view trailing;
  bool hasTrailing = false;
};

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReadBuffer = 4096;
// Measured before the CR is stripped. A 4095-byte line plus its LF exactly fills the 4096-byte
// buffer, so it is found and rejected; anything longer fills the buffer with no LF and ends the
// loop there.
constexpr std::size_t kMaxLine = 4095;  // this long or longer ends the connection
// Body limit before CR LF is appended, so a written line is at most 512 bytes.
constexpr std::size_t kMaxWire = 510;
constexpr std::size_t kMaxReceivedText = 1024;
constexpr std::size_t kMaxPingToken = 256;
// An echo of our own send is matched only among the 32 newest history entries, and only within
// 10000 ms of that entry's time.
constexpr std::size_t kEchoWindow = 32;
constexpr std::int64_t kEchoMillis = 10'000;
constexpr auto kWriteWindow = 5s;
constexpr auto kGather = 10ms;

constexpr std::string_view kConnectingDetail = "TLS registration pending";
constexpr std::string_view kConnectedDetail =
    "TLS IRC connected; identity is the configured IRC nick";
constexpr std::string_view kEndedDetail =
    "Connection ended; reconnect explicitly (no automatic resend)";

// False when the line is to be ignored.
bool parseLine(std::string_view line, parsedLine& out) {
  // A tags section is skipped whole; a line that is only tags is ignored.
  if (line.starts_with('@')) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return false;
    line.remove_prefix(space + 1);
  }
  if (line.starts_with(':')) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return false;
    out.prefix = line.substr(1, space - 1);
    line.remove_prefix(space + 1);
  }
  std::string_view params = line;
  // Example: ":n!u@h PRIVMSG #c :hi there" gives prefix "n!u@h", command "PRIVMSG", params[0]
  // "#c", count 1 and trailing "hi there".
  if (const auto colon = line.find(" :"); colon != std::string_view::npos) {
    params = line.substr(0, colon);
    out.trailing = line.substr(colon + 2);
    out.hasTrailing = true;
  }
  bool first = true;
  while (!params.empty()) {
    const auto space = params.find(' ');
    const std::string_view field = params.substr(0, space);
    params.remove_prefix(space == std::string_view::npos ? params.size() : space + 1);
    // Runs of spaces yield empty fields, which are skipped rather than counted.
    if (field.empty()) continue;
    if (first) {
      out.command = field;
      first = false;
    } else {
      if (out.count < out.params.size()) out.params[out.count] = field;
      ++out.count;
    }
  }
  return !first;
}

// The text as the history shows it; nothing for a CTCP request other than an action.
std::optional<std::string> shownText(std::string_view text) {
  constexpr std::string_view kAction =
      "\x01"
      "ACTION ";
  std::string shown;
  // The size test needs the opening marker plus the closing byte, so "\x01ACTION waves\x01"
  // becomes "* waves".
  if (text.size() > kAction.size() && text.starts_with(kAction) && text.ends_with('\x01')) {
    text = text.substr(kAction.size(), text.size() - kAction.size() - 1);
    if (text.find('\x01') != std::string_view::npos) return std::nullopt;
    shown = "* ";
  } else if (text.find('\x01') != std::string_view::npos) {
    return std::nullopt;
  }
  shown.reserve(shown.size() + text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Drops only C0 control bytes and DEL; bytes of 0x80 and above are kept, so UTF-8 that the
    // read loop has already validated passes through intact.
    if (b >= 0x20 && b != 0x7f) shown.push_back(c);
  }
  return shown;
}

}  // namespace

// lastSeen reads wall before clock moves from it; this holds only because lastSeen is declared
// before clock in the header.
session::session(Network copy, core::Scope life_scope, std::string fresh_epoch,
                 std::string connect_id, core::Clock wall, sessionTiming timing)
    : network(std::move(copy)),
      scope(std::move(life_scope)),
      epoch(std::move(fresh_epoch)),
      connectID(std::move(connect_id)),
      state(kConnecting),
      detail(kConnectingDetail),
      lastSeen(wall.Now()),
      clock(std::move(wall)),
      timing_(timing) {}

View session::view() const {
  View v{.network = network.id,
         .epoch = epoch,
         .nick = network.nick,
         .state = state,
         .detail = detail,
         .channels = network.channels,
         .messages = {messages.begin(), messages.end()}};
  return v;
}

void session::append(Message m) {
  messages.push_back(std::move(m));
  while (messages.size() > kMaxHistory) messages.pop_front();
}

void session::settle(const std::string& request, std::string_view delivery) {
  auto receipt = receipts.find(request);
  // An observed delivery is final: a write result arriving after the echo does not overwrite it.
  if (receipt == receipts.end() || receipt->second.delivery == kObserved) return;
  receipt->second.delivery = delivery;
  // If the entry has already aged out of the history, only the receipt changes.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->id == receipt->second.id) {
      it->delivery = delivery;
      break;
    }
  }
}

// May run more than once, each call replacing detail; conn is null-checked because it may not be
// attached yet.
void session::end(std::string_view why) {
  state = kUnavailable;
  detail = why;
  scope.Cancel();
  if (conn) conn->Close();
}

Task<core::Result<void>> session::write(std::string line) {
  // The explicit length 3 keeps the NUL in the set, which a plain literal would cut off.
  if (line.size() > kMaxWire ||
      line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    co_return ErrWireLine;
  }
  if (!conn) co_return ErrWireLine;
  // Keeps the session alive while this coroutine is suspended.
  auto self = shared_from_this();
  auto guard = co_await write_mu_.Lock(scope);
  // The lock wait is bound to the session scope, so ending the session makes queued writers return
  // an error.
  if (!guard) co_return guard.error();
  line += "\r\n";
  // The window starts after the lock is held, so time queued behind earlier writers does not count
  // against it.
  const core::Scope window = scope.WithTimeout(kWriteWindow);
  co_return co_await conn->Write(window, line);
}

bool session::approved(std::string_view target) const {
  return std::any_of(network.channels.begin(), network.channels.end(),
                     [&](const std::string& c) { return sameName(c, target); });
}

Task<void> session::readLoop(std::shared_ptr<session> self) {
  std::array<char, kReadBuffer> buf;
  std::size_t used = 0;
  std::size_t scanned = 0;
  // Only an answered PING or a received PONG moves this deadline to now plus idle; the welcome and
  // ordinary traffic do not.
  self->read_deadline_ = core::Scope::Clock::now() + self->timing_.welcome;
  std::optional<core::Scope> window;
  core::Scope::Clock::time_point windowEnds{};
  bool caughtUp = false;
  for (bool running = true; running;) {
    // Every whole line in the buffer first.
    std::size_t start = 0;
    // scanned marks how far the buffer has already been searched for LF; start marks where the
    // next unconsumed line begins.
    for (std::size_t lf;
         running && (lf = std::string_view(buf.data() + scanned, used - scanned).find('\n')) !=
                        std::string_view::npos;) {
      const std::size_t end = scanned + lf;
      std::string_view line(buf.data() + start, end - start);
      // Example: with "PING :a\r\nPRIV" buffered (used 13), the LF is at 8, the line is bytes 0 to
      // 7, and start and scanned become 9; the four bytes of "PRIV" then move to the front and
      // used becomes 4.
      start = scanned = end + 1;
      // An overlong line, an embedded NUL or invalid UTF-8 ends the connection instead of skipping
      // the line.
      if (line.size() >= kMaxLine || line.find('\0') != std::string_view::npos ||
          !core::ValidUtf8(line)) {
        running = false;
        break;
      }
      if (line.ends_with('\r')) line.remove_suffix(1);
      parsedLine p;
      if (!parseLine(line, p)) continue;
      // Only the lines that answer the network wait for a write.
      if (p.command == "PING" || p.command == "001") {
        // Reading pauses until the PONG or the JOINs are written.
        running = co_await self->answer(p);
      } else {
        running = self->observe(p);
      }
    }
    if (!running) break;
    if (start > 0) {
      std::copy(buf.begin() + static_cast<std::ptrdiff_t>(start),
                buf.begin() + static_cast<std::ptrdiff_t>(used), buf.begin());
      used -= start;
    }
    scanned = used;
    if (used == buf.size()) break;  // a line longer than the buffer
    // One deadline timer per deadline, not per read: a busy channel reads often.
    if (!window || windowEnds != self->read_deadline_) {
      window = self->scope.WithDeadline(self->read_deadline_);
      windowEnds = self->read_deadline_;
    }
    // A read that left room took all there was: the next one waits a moment first, so a busy
    // channel's lines arrive several to a wake-up, and a wake-up finds them ready instead of
    // waiting for the network again.
    if (caughtUp && !co_await self->scope.Sleep(kGather)) break;
    const std::size_t room = buf.size() - used;
    auto n = co_await self->conn->ReadSome(*window, std::span<char>(buf.data() + used, room));
    // A read error, the deadline passing, or end of stream all end the loop.
    if (!n || *n == 0) break;
    caughtUp = *n < room;
    used += *n;
  }
  // Reached on every exit path, so the session is always marked unavailable once reading stops.
  self->end(kEndedDetail);
}

Task<bool> session::answer(const parsedLine& p) {
  if (p.command == "PING") {
    const std::string_view token = p.hasTrailing ? p.trailing : (p.count > 0 ? p.params[0] : "");
    // A PING with no token, or with one over 256 bytes, ends the session.
    if (token.empty() || token.size() > kMaxPingToken) co_return false;
    if (!co_await write("PONG :" + std::string(token))) co_return false;
    read_deadline_ = core::Scope::Clock::now() + timing_.idle;
    co_return true;
  }
  // Reached only for 001: a welcome addressed to a nick other than the configured one ends the
  // session.
  if (p.count < 1 || !sameName(p.params[0], network.nick)) co_return false;
  state = kConnected;
  detail = kConnectedDetail;
  // Channels are joined one write at a time; any failed JOIN ends the session.
  for (const auto& c : network.channels) {
    if (!co_await write("JOIN " + c)) co_return false;
  }
  co_return true;
}

bool session::observe(const parsedLine& p) {
  const std::string_view cmd = p.command;
  // readLoop then records only the generic ended detail, not which of these lines it was.
  if (cmd == "ERROR" || cmd == "433" || cmd == "464") return false;
  if (cmd == "PONG") {
    read_deadline_ = core::Scope::Clock::now() + timing_.idle;
    return true;
  }
  // Lines without a target or trailing text, or with text over 1024 bytes, are dropped.
  if ((cmd == "PRIVMSG" || cmd == "NOTICE") && p.count >= 1 && p.hasTrailing &&
      p.trailing.size() <= kMaxReceivedText) {
    record(p.prefix, p.params[0], p.trailing);
  }
  return true;
}

void session::record(std::string_view prefix, std::string_view target, std::string_view text) {
  const auto bang = prefix.find('!');
  // Only prefixes of the nick!user@host form count; server-sourced lines are dropped.
  if (bang == std::string_view::npos) return;
  const std::string_view sender = prefix.substr(0, bang);
  if (!nickname(sender)) return;
  // A message addressed to our nick is filed under the sender, so both sides of a private
  // conversation share one target.
  if (sameName(target, network.nick)) {
    target = sender;
  } else if (!approved(target)) {
    return;
  }
  auto shown = shownText(text);
  if (!shown) return;
  const std::int64_t now = clock.NowMillis();
  if (sameName(sender, network.nick)) {
    std::size_t looked = 0;
    for (auto it = messages.rbegin(); it != messages.rend() && looked < kEchoWindow;
         ++it, ++looked) {
      // Example: a send of "hi" to #c stamped 1000 ms matches an echo at 5000 ms (4000 < 10000),
      // but not one at 11000 ms, which is recorded as a new line.
      if (it->delivery == kObserved || !sameName(it->target, target) || it->text != *shown ||
          now - it->time >= kEchoMillis) {
        continue;
      }
      it->delivery = kObserved;
      const std::string_view id = it->id;
      // An id of the form epoch:key leads back to the receipt under key; any other id leaves
      // receipts untouched.
      if (id.size() > epoch.size() && id.starts_with(epoch) && id[epoch.size()] == ':') {
        auto receipt = receipts.find(id.substr(epoch.size() + 1));
        if (receipt != receipts.end()) receipt->second.delivery = kObserved;
      }
      return;
    }
  }
  append(Message{.id = epoch + ":incoming:" + std::to_string(++seq),
                 .target = std::string(target),
                 .nick = std::string(sender),
                 .text = std::move(*shown),
                 .time = now,
                 .delivery = std::string(kObserved)});
}

}  // namespace murlow::ircrelay
