// A chat send as the browser asked for it, what the service answered, and the receipt that
// answers a repeated request ID without sending again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "net/http.hpp"

namespace murlow::auth {

// The body of "POST /api/chat/send"; members are named as its JSON keys.
struct sendInput {
  std::string channel;
  std::string message;
  std::string replyID;
  std::string requestID;
  // What the browser reviewed: an action is refused when Twitch reports otherwise.
  std::string expectedStreamID;
  std::string expectedBroadcastRevision;
  std::string expectedBroadcasterID;
  std::string expectedTargetID;

  bool operator==(const sendInput&) const = default;
};

// The answer of a send, a command or an action. `uncertain`: Twitch may have acted although
// nothing confirmed it, so the browser must look before trying again.
struct sendResult {
  std::string resourceID{};
  std::string url{};
  std::string editURL{};
  std::string detail{};
  std::optional<std::int64_t> retryAfter{};
  bool whisper = false;
  std::string recipient{};
  bool action = false;
  bool command = false;
  bool sent = false;
  std::string messageID{};
  std::string error{};
  bool uncertain = false;
};

struct receipt {
  sendInput input;
  sendResult result;
  int status = 0;
};

// Keeps `entry` under `id`, its ID last in `order`, and forgets the oldest beyond `max`.
template <class Entry>
void keepReceipt(std::unordered_map<std::string, Entry>& book, std::deque<std::string>& order,
                 const std::string& id, Entry entry, std::size_t max) {
  book[id] = std::move(entry);
  order.push_back(id);
  if (order.size() > max) {
    book.erase(order.front());
    order.pop_front();
  }
}

// The result as JSON: every member but "sent" left out when empty, false or absent.
std::string sendResultBody(const sendResult& result);
// Content-Type "application/json", the status and the result.
void writeSend(net::ResponseWriter& w, int status, const sendResult& result);

}  // namespace murlow::auth
