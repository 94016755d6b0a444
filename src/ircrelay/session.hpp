// One live connection to one network, owned by the network's account. The browser's requests,
// the connection's read loop and the lease sweep meet here: requests copy the history out
// and append sends, the read loop answers PINGs, joins after the welcome and records lines,
// and whoever ends the session first closes the connection. Package-internal.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/async_mutex.hpp"
#include "core/clock.hpp"
#include "core/scope.hpp"
#include "ircrelay/connection.hpp"
#include "ircrelay/relay.hpp"

namespace murlow::ircrelay {

inline constexpr std::size_t kMaxHistory = 500;
inline constexpr std::size_t kMaxReceipts = 32;

inline constexpr std::string_view kConnecting = "connecting";
inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kUnavailable = "unavailable";

inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kSubmitted = "submitted";
inline constexpr std::string_view kUncertain = "uncertain";
inline constexpr std::string_view kObserved = "observed";

inline const core::Error ErrWireLine{"invalid IRC wire line"};

// One received line split into its parts (session.cpp).
struct parsedLine;

struct sessionTiming {
  std::chrono::milliseconds welcome;
  std::chrono::milliseconds idle;
};

class session : public std::enable_shared_from_this<session> {
 public:
  session(Network copy, core::Scope life_scope, std::string fresh_epoch, std::string connect_id,
          core::Clock wall, sessionTiming timing);

  // The connection's lines until it fails or the session ends; always ends the session.
  static Task<void> readLoop(std::shared_ptr<session> self);
  // One line and CR LF, after every writer before it, within the write window.
  Task<core::Result<void>> write(std::string line);
  // Marks the session unavailable with `detail`, ends its lifetime and closes the connection;
  // a later call replaces the detail.
  void end(std::string_view detail);

  View view() const;
  // Appends to the history, dropping the oldest beyond its bound.
  void append(Message m);
  // Sets a sent line's delivery in its receipt and history entry, unless it was observed.
  void settle(const std::string& request, std::string_view delivery);

  Network network;
  std::unique_ptr<Connection> conn;
  core::Scope scope;
  std::string epoch;
  std::string connectID;
  std::string state;
  std::string detail;
  std::deque<Message> messages;
  std::int64_t seq = 0;
  core::Clock::TimePoint lastSeen;
  std::map<std::string, Message, std::less<>> receipts;
  std::deque<core::Clock::TimePoint> sends;
  core::AsyncMutex actions;
  core::Clock clock;

 private:
  // False when the loop must stop. A PING or the welcome, which write to the network.
  Task<bool> answer(const parsedLine& p);
  // Every other line.
  bool observe(const parsedLine& p);
  void record(std::string_view prefix, std::string_view target, std::string_view text);
  bool approved(std::string_view target) const;

  core::AsyncMutex write_mu_;
  sessionTiming timing_;
  core::Scope::Clock::time_point read_deadline_;
};

}  // namespace murlow::ircrelay
