// Server-sent events: one response that stays open and carries named events, each flushed as
// it is sent so the browser sees it at once.
//
// Every write must reach the client within the stream's write limit: a browser that stops
// reading fails the write that follows, so its handler ends and releases what it holds.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace murlow::net {

class EventStream {
 public:
  using Clock = ResponseWriter::Clock;

  // Sets Content-Type "text/event-stream", Cache-Control "no-store" and X-Accel-Buffering "no"
  // (the status is sent with the first event, or by the handler). Each later write must finish
  // within `write_limit`.
  EventStream(ResponseWriter& w, Clock::duration write_limit);

  // Writes "event: <name>\ndata: <line>\n...\n" (one data line per line of `data`; "\r\n",
  // "\r" and "\n" all end a line) and flushes it. Fails when the client is gone or does not
  // take it within the write limit.
  Task<core::Result<void>> Send(std::string_view name, std::string_view data);
  // The bytes Send writes for one event, so that one event can go to many streams.
  static std::string Frame(std::string_view name, std::string_view data);
  // Writes an event framed by Frame and flushes it; the bytes are lent, not copied.
  Task<core::Result<void>> SendFrame(std::shared_ptr<const std::string> frame);
  // A keep-alive: ": <text>\n\n", which browsers ignore. Line breaks in `text` are dropped.
  Task<core::Result<void>> Comment(std::string_view text);

 private:
  Task<core::Result<void>> flush(const std::string& out);

  ResponseWriter& w_;
  Clock::duration limit_;
};

}  // namespace murlow::net
