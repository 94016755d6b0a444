// Server-sent events: one response that stays open and carries named events, each flushed as
// it is sent so the browser sees it at once.
#pragma once

#include <string_view>

#include "net/http.hpp"

namespace murlow::net {

class EventStream {
 public:
  // Sets Content-Type "text/event-stream" and Cache-Control "no-store" (the status is sent
  // with the first event, or by the handler).
  explicit EventStream(ResponseWriter& w);

  // Writes "event: <name>\ndata: <line>\n...\n" (one data line per line of `data`; "\r\n",
  // "\r" and "\n" all end a line) and flushes it. Fails when the client is gone.
  Task<core::Result<void>> Send(std::string_view name, std::string_view data);

 private:
  ResponseWriter& w_;
};

}  // namespace murlow::net
