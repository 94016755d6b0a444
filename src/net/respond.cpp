/*
 * Implements the response forms shared by the routes. Each one sets its headers before calling
 * WriteHeader and Write, because the writers keep the headers as they were at WriteHeader. Finish
 * and LogUnsent turn a failed send into a Debug log line instead of returning an error.
 * WithCommonHeaders wraps a handler in a coroutine that sets two headers and then awaits it.
 */
#include "net/respond.hpp"

#include "core/log.hpp"

namespace murlow::net {

void Error(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.Header();
  // A Content-Length left by the handler would not match the message plus its line feed, so it is
  // removed.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(message);
  w.Write("\n");
}

Task<void> Finish(ResponseWriter& w, std::string_view what) {
  LogUnsent(what, co_await w.Finish());
}

void LogUnsent(std::string_view what, const core::Result<void>& sent) {
  if (!sent) core::log::Debug(what, {{"error", sent.error()}});
}

void SetJSONHeaders(ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
}

void WriteJSON(ResponseWriter& w, int status, std::string_view body) {
  SetJSONHeaders(w);
  w.WriteHeader(status);
  w.Write(body);
}

void WriteJSON(ResponseWriter& w, int status, core::JsonWriter& json) {
  WriteJSON(w, status, json.TakeBody());
}

namespace {

// Quotes become numeric references, so the escaped location can sit inside the double-quoted href
// below.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// `next` is borrowed from the lambda in WithCommonHeaders, which stays alive while this coroutine
// awaits it.
Task<void> commonHeaders(const Handler& next, ResponseWriter& w, Request& r) {
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Referrer-Policy", "strict-origin-when-cross-origin");
  co_await next(w, r);
}

}  // namespace

void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  w.Header().Set("Location", location);
  // HEAD gets the same Content-Type as GET, but only GET writes the body below.
  if (r.Method() == "GET" || r.Method() == "HEAD") {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (r.Method() == "GET") {
    w.Write("<a href=\"" + htmlEscape(location) + "\">" + std::string(StatusText(status)) +
            "</a>.\n");
  }
}

Handler WithCommonHeaders(Handler next) {
  // The returned handler owns `next`; each call borrows it for the request's duration.
  return
      [next = std::move(next)](ResponseWriter& w, Request& r) { return commonHeaders(next, w, r); };
}

}  // namespace murlow::net
