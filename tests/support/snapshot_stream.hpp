// A browser's private moderation view: one GET of an event-stream route on a raw connection,
// read as its snapshot events arrive.
#pragma once

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "support/raw_client.hpp"

namespace murlow::testing {

struct SnapshotStream {
  RawClient client;
  std::string seen{};
  std::size_t at = 0;

  // Sends the request: `target` on `host` with the extra header lines given.
  Task<bool> Open(std::string_view target, std::string_view host, std::string_view headers) {
    std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) +
                          "\r\n" + std::string(headers) + "\r\n";
    co_return (co_await client.Send(request)).has_value();
  }
  // The response's status, once its head has arrived; 0 when the connection ended first.
  Task<int> Status() {
    while (seen.find("\r\n\r\n") == std::string::npos) {
      auto more = co_await client.ReadSome();
      if (!more) co_return 0;
      seen += *more;
    }
    co_return std::stoi(seen.substr(9, 3));
  }
  // The next snapshot; null once the stream has ended.
  Task<boost::json::value> Next() {
    constexpr std::string_view kEvent = "event: snapshot\ndata: ";
    for (;;) {
      std::size_t start = seen.find(kEvent, at);
      std::size_t end = start == std::string::npos ? start : seen.find("\n\n", start);
      if (end != std::string::npos) {
        at = end;
        start += kEvent.size();
        co_return boost::json::parse(seen.substr(start, end - start));
      }
      // The last chunk: the server ended the stream but keeps the connection.
      if (seen.find("\r\n0\r\n\r\n", at) != std::string::npos) co_return nullptr;
      auto more = co_await client.ReadSome();
      if (!more) co_return nullptr;
      seen += *more;
    }
  }
  // Snapshots until one satisfies `want`; null when the stream ended first. A plain function:
  // GCC 12 destroys a coroutine's temporary argument twice when it owns memory.
  Task<boost::json::value> Until(bool (*want)(const boost::json::object&)) {
    for (;;) {
      boost::json::value v = co_await Next();
      if (!v.is_object() || want(v.as_object())) co_return v;
    }
  }
  Task<boost::json::value> UntilState(std::string state) {
    for (;;) {
      boost::json::value v = co_await Next();
      if (!v.is_object() || v.at("state").as_string() == state) co_return v;
    }
  }
  Task<boost::json::value> UntilRows(std::size_t rows) {
    for (;;) {
      boost::json::value v = co_await Next();
      if (!v.is_object() || v.at("rows").as_array().size() == rows) co_return v;
    }
  }
};

}  // namespace murlow::testing
