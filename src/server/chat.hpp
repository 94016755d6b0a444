// The public chat socket's vocabulary: read options, the channel list of a view, which chat
// commands a browser is shown, and the event objects written on the socket.
//
// The handlers (chat.cpp), one upstream attempt (relay.cpp) and the history replay
// (backfill.cpp) all speak through an EventWriter: any of them may write at once, and the
// socket's writer queue keeps each event whole.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.hpp"
#include "core/error.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"

namespace murlow::irc {
class Message;
}

namespace murlow::server {

// The channel a view reads when it names none.
inline constexpr std::string_view kDefaultChannel = "twitch";

struct readOptions {
  bool membership = false;
  int historyLimit = 200;  // 0: no replay
};

// "membership", "history" and "historyLimit" of a chat socket's query.
core::Result<readOptions> parseReadOptions(const net::QueryValues& query);

// The channels of a view: `raw` (the default channel when empty), at most `limit` of them.
core::Result<std::vector<std::string>> workspaceChannels(std::string_view raw, int limit);

// Whether lines of `command` are shown to browsers.
bool displayCommand(std::string_view command);

// One object on the socket: a status, or a chat line.
struct event {
  std::string_view Type{};   // "status" or "message"
  std::string_view State{};  // status events only
  std::string Detail{};      // written when not empty
  const irc::Message* Message = nullptr;
  bool Replay = false;  // history lines
};

// The JSON text of `e`, ending in a line feed.
std::string EncodeEvent(const event& e);

inline event statusEvent(std::string_view state, std::string detail = {}) {
  return {.Type = "status", .State = state, .Detail = std::move(detail)};
}

// Writes events on the browser socket, one text message each, allowing 5 seconds per socket
// write; fails once the socket has failed. Several tasks may write at once: each event stays
// whole, and the events of one batch leave together.
class EventWriter {
 public:
  explicit EventWriter(std::shared_ptr<net::WebSocket> ws) : ws_(std::move(ws)) {}
  Task<core::Result<void>> operator()(const event& e) const { return ws_->Write(EncodeEvent(e)); }
  // Events made by EncodeEvent, in order.
  Task<core::Result<void>> operator()(std::vector<std::string> encoded) const {
    return ws_->WriteAll(std::move(encoded));
  }

 private:
  std::shared_ptr<net::WebSocket> ws_;
};

}  // namespace murlow::server
