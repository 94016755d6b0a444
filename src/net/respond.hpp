// The response forms every route shares: the plain-text error, JSON answers, redirects, and
// the wrapper that puts the two common headers on every response.
#pragma once

#include <string_view>

#include "core/json_writer.hpp"
#include "net/http.hpp"

namespace murlow::net {

// A refusal: status `status` with `message` and a line feed as the body, Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff".
void Error(ResponseWriter& w, std::string_view message, int status);

// Ends the response; a client that has gone is logged at Debug as `what` ("health response
// closed") with the error. Every handler ends its answer through this or its own Finish.
Task<void> Finish(ResponseWriter& w, std::string_view what);
// The Debug line of Finish for an answer ended some other way.
void LogUnsent(std::string_view what, const core::Result<void>& sent);

// Content-Type "application/json" and Cache-Control "no-store".
void SetJSONHeaders(ResponseWriter& w);
// SetJSONHeaders, the status, and `body` as given (JsonWriter::TakeBody ends it with a line
// feed; exact texts are passed without one).
void WriteJSON(ResponseWriter& w, int status, std::string_view body);
// The writer's finished text and a line feed.
void WriteJSON(ResponseWriter& w, int status, core::JsonWriter& json);

// Location `location` (used as given) and the status; a GET gets a short HTML body.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

// Sets X-Content-Type-Options "nosniff" and Referrer-Policy "strict-origin-when-cross-origin"
// before calling `next`, which may replace them.
Handler WithCommonHeaders(Handler next);

}  // namespace murlow::net
