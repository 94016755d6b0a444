// Calls a router (or any handler) as the server would, without a socket, and keeps the answer.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/scope.hpp"
#include "net/http.hpp"
#include "net/recorder.hpp"
#include "support/loop.hpp"

namespace murlow::testing {

struct Call {
  std::string method;
  std::string target;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> header{};
};

struct Answer {
  int status = 0;
  net::Headers header;
  std::string body;
};

// One request through `handler` on the caller's loop and scope.
inline Task<Answer> Serve(const net::Handler& handler, const core::Scope& scope, Call call) {
  net::Request r = net::NewRequest(scope, call.method, call.target, std::move(call.body));
  for (const auto& [k, v] : call.header) r.Header().Set(k, v);
  net::ResponseRecorder w;
  co_await handler(w, r);
  (void)co_await w.Finish();
  co_return Answer{w.Code(), w.SentHeader(), w.Body()};
}

// One request on a fresh loop of its own, for tests whose handler needs no other task.
inline Answer ServeOnce(const net::Handler& handler, Call call) {
  Answer out;
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope scope(ex);
    out = co_await Serve(handler, scope, std::move(call));
  });
  return out;
}

}  // namespace murlow::testing
