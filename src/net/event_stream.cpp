#include "net/event_stream.hpp"

#include <string>

namespace murlow::net {

EventStream::EventStream(ResponseWriter& w) : w_(w) {
  w_.Header().Set("Content-Type", "text/event-stream");
  w_.Header().Set("Cache-Control", "no-store");
}

Task<core::Result<void>> EventStream::Send(std::string_view name, std::string_view data) {
  std::string out = "event: ";
  // A line break in the name would start a field of its own.
  for (char c : name) {
    if (c != '\r' && c != '\n') out += c;
  }
  out += '\n';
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
  w_.Write(out);
  co_return co_await w_.Flush();
}

}  // namespace murlow::net
