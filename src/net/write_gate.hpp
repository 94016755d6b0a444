// WriteGate: what a store's write route does between its first account check and its own
// work. Browsers, the pool of write slots and the account check meet here: a write takes a
// slot without waiting (so only a few bodies are held at once), reads its body within a
// deadline, and has the account checked again, since the session may have changed while the
// body arrived. Each refusal is answered here, in the route's own words.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/scope.hpp"
#include "core/token_pool.hpp"
#include "net/http.hpp"

namespace murlow::net {

struct Refusal {
  int Status;
  std::string Message;
};

struct WriteGateConfig {
  std::size_t Slots;  // writes past Enter at once
  Refusal Busy;
  std::string RetryAfter;  // seconds, sent with Busy
  std::chrono::steady_clock::duration BodyWindow;
  Refusal BodyTooLarge;
  Refusal BodyIncomplete;
  Refusal AccountChanged;
  // When set, the second check runs in a scope that ends this long after it starts, and a
  // write whose scope has ended by then is answered with Cancelled.
  std::optional<std::chrono::steady_clock::duration> CheckWindow{};
  Refusal Cancelled{};
};

class WriteGate {
 public:
  WriteGate(WriteGateConfig config, Authorize authorize);

  // A write slot, held until the request ends; nothing when all are taken.
  std::optional<core::TokenPool::Token> Enter(ResponseWriter& w);
  // The body, at most `limit` bytes and read before the body window ends.
  Task<std::optional<std::string>> ReadBody(ResponseWriter& w, Request& r, std::size_t limit);
  // The account check once more, for a write of `account`: the scope the write then runs in.
  Task<std::optional<core::Scope>> Recheck(ResponseWriter& w, Request& r, std::string_view account);

 private:
  WriteGateConfig config_;
  Authorize authorize_;
  core::TokenPool slots_;
};

}  // namespace murlow::net
