// The sync routes: browsers read their account's snapshot and replace or delete its document
// with optimistic concurrency (ETag and If-Match) and a request ID on every change.
#include <algorithm>
#include <chrono>
#include <string>

#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/token_pool.hpp"
#include "devicesync/change_request.hpp"
#include "devicesync/store.hpp"
#include "net/respond.hpp"

namespace murlow::devicesync {

struct Store::api {
  Store* store;
  Authorize authorize;
  core::TokenPool slots;  // changes in progress, process-wide
};

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMutationSlots = 2;
constexpr std::size_t kDeleteBodyLimit = 2048;
constexpr std::size_t kPutBodyLimit = kMaxDocumentBytes + 4096;
constexpr auto kReadWindow = 30s;
constexpr auto kCheckWindow = 10s;
// Larger replies go out in pieces of this size, so no connection buffers a whole document.
constexpr std::size_t kReplyPiece = 64 * 1024;

const std::string kUnavailable =
    "sync write unavailable or outcome uncertain; fetch the current revision before another "
    "attempt";

void setHeaders(net::ResponseWriter& w) {
  net::Headers& h = w.Header();
  h.Set("Content-Type", "application/json");
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Cross-Origin-Resource-Policy", "same-origin");
}

// The media type of a Content-Type, parameters ignored, compared without case.
bool jsonMediaType(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  constexpr std::string_view kJSON = "application/json";
  return std::equal(value.begin(), value.end(), kJSON.begin(), kJSON.end(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

Task<void> writeSnapshot(net::ResponseWriter& w, const Snapshot& s) {
  std::string head = "{\"revision\":";
  core::AppendJsonString(head, s.revision);
  head += ",\"updated\":" + std::to_string(s.updated) + ",\"document\":";
  std::string_view document = "null";
  std::string encoded;
  if (s.canonical) {
    document = *s.canonical;
  } else if (s.document) {
    core::JsonWriter j;
    writeDocument(j, *s.document);
    encoded = j.TakeText();
    document = encoded;
  }
  constexpr std::string_view kTail = "}\n";

  w.Header().Set("ETag", "\"" + s.revision + "\"");
  const std::size_t length = head.size() + document.size() + kTail.size();
  core::Result<void> sent = core::Ok();
  if (length <= kReplyPiece) {
    w.WriteHeader(200);
    w.Write(head);
    w.Write(document);
    w.Write(kTail);
  } else {
    w.Header().Set("Content-Length", std::to_string(length));
    w.WriteHeader(200);
    w.Write(head);
    for (std::size_t at = 0; sent && at < document.size(); at += kReplyPiece) {
      w.Write(document.substr(at, kReplyPiece));
      sent = co_await w.Flush();
    }
    w.Write(kTail);
  }
  if (sent) sent = co_await w.Finish();
  if (!sent) core::log::Debug("sync snapshot response closed", {{"error", sent.error()}});
}

// What the worker pool makes of a change body.
struct checkedChange {
  bool decoded = false;
  changeRequest request;
  std::optional<core::Result<Document>> document;  // PUT only
};

}  // namespace

void Store::Register(net::Router& mux, Authorize authorize) {
  auto a = std::make_shared<api>(api{this, std::move(authorize), core::TokenPool(kMutationSlots)});
  mux.Handle("GET /api/sync/config",
             [a](net::ResponseWriter& w, net::Request&) { return serveConfig(a, w); });
  const net::Handler sync = [a](net::ResponseWriter& w, net::Request& r) {
    return serveSync(a, w, r);
  };
  mux.Handle("GET /api/sync", sync);
  mux.Handle("PUT /api/sync", sync);
  mux.Handle("DELETE /api/sync", sync);
}

Task<void> Store::serveConfig(std::shared_ptr<api> a, net::ResponseWriter& w) {
  setHeaders(w);
  core::JsonWriter j;
  j.BeginObject()
      .Field("enabled", a->store->Enabled())
      .Field("maxBytes", static_cast<std::int64_t>(kMaxDocumentBytes))
      .EndObject();
  w.WriteHeader(200);
  w.Write(j.TakeBody());
  if (auto sent = co_await w.Finish(); !sent) {
    core::log::Debug("sync configuration response closed", {{"error", sent.error()}});
  }
}

Task<void> Store::serveSync(std::shared_ptr<api> a, net::ResponseWriter& w, net::Request& r) {
  setHeaders(w);
  if (!a->store->Enabled()) {
    net::Error(w, "device sync is not configured", 503);
    co_return;
  }
  if (!r.RawQuery().empty() || !a->authorize) {
    net::Error(w, "same-origin account sync unavailable", 400);
    co_return;
  }
  const bool read = r.Method() == "GET" || r.Method() == "HEAD";
  auto account = co_await a->authorize(w, r, !read);
  if (!account) co_return;
  if (read) {
    co_await writeSnapshot(w, a->store->Read(*account));
    co_return;
  }
  co_await change(std::move(a), w, r, std::move(*account));
}

Task<void> Store::change(std::shared_ptr<api> a, net::ResponseWriter& w, net::Request& r,
                         std::string account) {
  // Held until the request ends, whatever its outcome.
  const auto slot = a->slots.TryTake();
  if (!slot) {
    w.Header().Set("Retry-After", "5");
    net::Error(w, "sync mutation capacity reached", 429);
    co_return;
  }
  // A quoted strong tag only: W/"..." and bare values are refused.
  const std::string_view tag = r.Header().Get("If-Match");
  if (tag.size() <= 2 || tag.front() != '"' || tag.back() != '"') {
    net::Error(w, "fetch a revision before writing", 428);
    co_return;
  }
  const std::string expected(tag.substr(1, tag.size() - 2));
  if (expected != "0" && !revisionPattern.Match(expected)) {
    net::Error(w, "invalid sync revision", 400);
    co_return;
  }
  if (!jsonMediaType(r.Header().Get("Content-Type"))) {
    net::Error(w, "JSON body required", 400);
    co_return;
  }

  const bool put = r.Method() == "PUT";
  r.SetReadDeadline(net::Request::Clock::now() + kReadWindow);
  auto body = co_await r.ReadBody(put ? kPutBodyLimit : kDeleteBodyLimit);
  if (!body) {
    if (body.error().Is(net::ErrBodyTooLarge)) {
      net::Error(w, "sync body exceeds limit", 413);
    } else {
      net::Error(w, "sync read incomplete", 400);
    }
    co_return;
  }

  // Decoding and checking up to 2 MiB is worker-pool work.
  auto job = [body = std::move(*body), put]() {
    checkedChange c;
    auto decoded = decodeChange(body, c.request);
    // A document too deep for its gate fails as the gate would, once the request ID is known.
    c.decoded = decoded ||
                (decoded.error().Is(errDeepDocument) && requestPattern.Match(c.request.requestID));
    if (!decoded) {
      c.document = decoded.error();
    } else if (put && c.request.hasDocument) {
      c.document = ParseDocument(c.request.document);
    }
    return c;
  };
  checkedChange c = co_await a->store->workers_.Run(std::move(job));
  if (!c.decoded || !requestPattern.Match(c.request.requestID)) {
    net::Error(w, "invalid sync request", 400);
    co_return;
  }
  if (put && !(c.document && *c.document)) {
    net::Error(w, "invalid public sync document", 400);
    co_return;
  }
  if (!put && c.request.hasDocument) {
    net::Error(w, "delete body must contain only its request ID", 400);
    co_return;
  }

  // The session may have changed while the body arrived: check again, within bounds.
  const core::Scope scope = r.Scope().WithTimeout(kCheckWindow);
  auto again = co_await a->authorize(w, r, true);
  if (!again) co_return;
  if (*again != account) {
    net::Error(w, "sync account changed", 403);
    co_return;
  }
  if (scope.Done()) {
    net::Error(w, "sync request cancelled", 408);
    co_return;
  }

  core::Result<Snapshot> result = ErrDisabled;
  if (put) {
    result = co_await a->store->Save(scope, std::move(account), expected,
                                     std::move(c.request.requestID), std::move(**c.document));
  } else {
    result = co_await a->store->Delete(scope, std::move(account), expected,
                                       std::move(c.request.requestID));
  }
  if (!result) {
    if (result.error().Is(ErrConflict)) {
      net::Error(w, ErrConflict.Message(), 409);
    } else {
      net::Error(w, kUnavailable, 503);
    }
    co_return;
  }
  co_await writeSnapshot(w, *result);
}

}  // namespace murlow::devicesync
