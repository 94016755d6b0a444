#include "net/event_stream.hpp"

#include <string>

namespace murlow::net {

namespace {

// A line break would start a field of its own.
void appendLine(std::string& out, std::string_view text) {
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
  std::string out = "event: ";
  appendLine(out, name);
  while (true) {
    std::size_t end = data.find_first_of("\r\n");
    out += "data: ";
    out += data.substr(0, end);
    out += '\n';
    if (end == std::string_view::npos) break;
    std::size_t next =
        end + (data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n' ? 2 : 1);
    data.remove_prefix(next);
  }
  out += '\n';
  co_return co_await flush(out);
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
