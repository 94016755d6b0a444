/*
 * Writes server-sent events on an open response: each event or comment is framed as text, given a
 * fresh write deadline and flushed at once. Frame is static so that one framed event can be shared
 * among streams through SendFrame.
 */
#include "net/event_stream.hpp"

#include <algorithm>
#include <string>

namespace murlow::net {

namespace {

// A line break would start a field of its own.
void appendLine(std::string& out, std::string_view text) {
  // Dropping CR and LF keeps a name or comment on one line.
  for (char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
  out += '\n';
}

}  // namespace

EventStream::EventStream(ResponseWriter& w, Clock::duration write_limit)
    : w_(w), limit_(write_limit) {
  w_.Header().Set("Content-Type", "text/event-stream");
  w_.Header().Set("Cache-Control", "no-store");
  // Proxies that buffer responses would hold events back.
  w_.Header().Set("X-Accel-Buffering", "no");
}

Task<core::Result<void>> EventStream::Send(std::string_view name, std::string_view data) {
  const std::string out = Frame(name, data);
  co_return co_await flush(out);
}

std::string EventStream::Frame(std::string_view name, std::string_view data) {
  std::string out;
  out.reserve(name.size() + data.size() + 16);
  out += "event: ";
  appendLine(out, name);
  // Each line of data gets its own "data: " field: "a\r\nb" gives "data: a\ndata: b\n". Empty data
  // still gives one empty field, and so does a trailing line break.
  while (true) {
    // find_first_of would call memchr once per byte.
    const auto brk =
        std::find_if(data.begin(), data.end(), [](char c) { return c == '\r' || c == '\n'; });
    const std::size_t end =
        brk == data.end() ? std::string_view::npos : static_cast<std::size_t>(brk - data.begin());
    out += "data: ";
    out += data.substr(0, end);
    out += '\n';
    if (end == std::string_view::npos) break;
    std::size_t next =
        end + (data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n' ? 2 : 1);
    data.remove_prefix(next);
  }
  // The blank line ends the event.
  out += '\n';
  return out;
}

Task<core::Result<void>> EventStream::SendFrame(std::shared_ptr<const std::string> frame) {
  // Each write gets a deadline of limit_ from now.
  w_.SetWriteDeadline(Clock::now() + limit_);
  const std::string_view bytes = *frame;
  // The view stays valid because the shared frame travels with it into WriteShared.
  w_.WriteShared(std::move(frame), bytes);
  co_return co_await w_.Flush();
}

Task<core::Result<void>> EventStream::Comment(std::string_view text) {
  std::string out = ": ";
  appendLine(out, text);
  out += '\n';
  co_return co_await flush(out);
}

Task<core::Result<void>> EventStream::flush(const std::string& out) {
  w_.SetWriteDeadline(Clock::now() + limit_);
  w_.Write(out);
  co_return co_await w_.Flush();
}

}  // namespace murlow::net
