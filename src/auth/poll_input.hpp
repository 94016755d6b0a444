// A poll or prediction action as the browser asked for it, and the receipt that answers a
// repeated request ID with the first outcome instead of a second write.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace murlow::auth {

// Polls and predictions share one request shape; each kind names its members in its own JSON
// keys (choices or outcomes, duration or window) and leaves the other kind's members unset.
struct pollInput {
  std::string account;
  std::string channel;
  std::string broadcasterID;
  std::string requestID;
  std::string action;
  std::string id;
  std::string title;
  // Absent and empty differ: a repeat must match the first request exactly.
  std::optional<std::vector<std::string>> options;
  std::int64_t duration = 0;
  bool pointsEnabled = false;
  std::int64_t points = 0;
  std::string winnerID;

  bool operator==(const pollInput&) const = default;
};

struct pollReceipt {
  pollInput input;
  std::string result;  // the JSON body answered
  int status = 0;
};

// One kind's receipts by request ID, and their IDs oldest first.
struct pollReceiptBook {
  std::unordered_map<std::string, pollReceipt> byID;
  std::deque<std::string> order;
};

}  // namespace murlow::auth
