// An AutoMod decision as the browser asked for it, and the receipt that answers a repeated
// request ID with the first outcome instead of a second call to Twitch.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/receipt.hpp"

namespace murlow::auth {

// The body of "POST /api/auth/automod/decision"; members are named as its JSON keys.
struct autoModInput {
  std::string account;
  std::string channel;
  std::string broadcasterID;
  std::string userID;
  std::string messageID;
  std::string eventID;
  std::string epoch;
  std::string action;
  std::string requestID;

  bool operator==(const autoModInput&) const = default;
};

// The body as the browser sent it: exactly one object of the listed texts (8192 bytes at
// most), each identifier well formed and the action "ALLOW" or "DENY"; none otherwise.
std::optional<autoModInput> decodeDecision(std::string_view body);

struct autoModReceipt {
  autoModInput input;
  sendResult result;
  int status = 0;
};

}  // namespace murlow::auth
