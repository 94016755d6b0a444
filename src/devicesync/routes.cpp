/*
 * Serves the sync endpoints: the configuration, a snapshot read, and the PUT and DELETE changes. A
 * change passes through a fixed chain. The chain is: a write-gate slot, the revision from
 * If-Match, a bounded body read, decoding and checking on the worker pool, a recheck of the
 * account, then Store::Save or Store::Delete. Each step writes its own error reply and ends the
 * request when it refuses. Both reads and successful writes answer through writeSnapshot.
 */
#include "devicesync/routes.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "core/json_writer.hpp"
#include "devicesync/store.hpp"
#include "devicesync/stored.hpp"
#include "net/respond.hpp"

namespace murlow::devicesync {
namespace {

using namespace std::chrono_literals;

// A DELETE body carries only its request ID, so it gets a far smaller limit than a PUT document.
constexpr std::size_t kDeleteBodyLimit = 2048;
constexpr std::size_t kPutBodyLimit = kMaxFileBytes;
// Larger replies go out in pieces of this size, so no connection buffers a whole document.
constexpr std::size_t kReplyPiece = 64 * 1024;

// Any store failure other than a conflict gets this reply, because the write may or may not have
// reached disk.
const std::string kUnavailable =
    "sync write unavailable or outcome uncertain; fetch the current revision before another "
    "attempt";

net::WriteGateConfig gateConfig() {
  return {
      .Slots = 2,
      .Busy = {429, "sync mutation capacity reached"},
      .RetryAfter = "5",
      .BodyWindow = 30s,
      .BodyTooLarge = {413, "sync body exceeds limit"},
      .BodyIncomplete = {400, "sync read incomplete"},
      .AccountChanged = {403, "sync account changed"},
      .CheckWindow = 10s,
      .Cancelled = {408, "sync request cancelled"},
  };
}

void setHeaders(net::ResponseWriter& w) {
  net::Headers& h = w.Header();
  h.Set("Content-Type", "application/json");
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Cross-Origin-Resource-Policy", "same-origin");
}

// Builds {"revision":…,"updated":…,"document":…} followed by a newline. The document comes from
// the stored canonical bytes when present, otherwise from encoding the parsed document, otherwise
// "null", as for an account with no record.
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

  // The ETag is the revision in double quotes, which is the same strong-tag form that
  // expectedRevision accepts back in If-Match.
  w.Header().Set("ETag", "\"" + s.revision + "\"");
  const std::size_t length = head.size() + document.size() + kTail.size();
  core::Result<void> sent = core::Ok();
  // A small reply is written in one go. A larger one declares Content-Length up front and flushes
  // after each piece. A 150 KiB document goes out as 65536, 65536 and 22528 bytes. A failed flush
  // stops the loop.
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
  // Finish runs only if every flush succeeded; either way the outcome is logged.
  if (sent) sent = co_await w.Finish();
  net::LogUnsent("sync snapshot response closed", sent);
}

}  // namespace

routes::routes(Store& store, core::Workers& workers, net::Authorize authorize)
    : store_(store), workers_(workers), authorize_(authorize), gate_(gateConfig(), authorize) {}

void routes::Register(net::Router& mux) {
  mux.Handle("GET /api/sync/config", net::Bind(this, &routes::serveConfig));
  const net::Handler sync = net::Bind(this, &routes::serveSync);
  mux.Handle("GET /api/sync", sync);
  mux.Handle("PUT /api/sync", sync);
  mux.Handle("DELETE /api/sync", sync);
}

Task<void> routes::serveConfig(net::ResponseWriter& w, net::Request&) {
  setHeaders(w);
  core::JsonWriter j;
  j.BeginObject()
      .Field("enabled", store_.Enabled())
      .Field("maxBytes", static_cast<std::int64_t>(kMaxDocumentBytes))
      .EndObject();
  w.WriteHeader(200);
  w.Write(j.TakeBody());
  co_await net::Finish(w, "sync configuration response closed");
}

Task<void> routes::serveSync(net::ResponseWriter& w, net::Request& r) {
  setHeaders(w);
  // A store with no directory answers 503 before any authorization is attempted.
  if (!store_.Enabled()) co_return net::Error(w, "device sync is not configured", 503);
  // A query string, or a routes object built without an authorize function, refuses the request
  // outright.
  if (!r.RawQuery().empty() || !authorize_) {
    co_return net::Error(w, "same-origin account sync unavailable", 400);
  }
  const bool read = r.Method() == "GET" || r.Method() == "HEAD";
  // The third argument tells authorize whether the request writes; a missing account means
  // authorize has already replied.
  auto account = co_await authorize_(w, r, !read);
  if (!account) co_return;
  // Reads take no write-gate slot and serve whatever the store holds at that moment.
  if (read) co_return co_await writeSnapshot(w, store_.Read(*account));
  co_await change(w, r, std::move(*account));
}

Task<void> routes::change(net::ResponseWriter& w, net::Request& r, std::string account) {
  // The slot stays in scope for the whole change, covering the body read, the check and the store
  // write.
  const auto slot = gate_.Enter(w);
  if (!slot) co_return;
  auto expected = expectedRevision(w, r);
  if (!expected) co_return;
  const bool put = r.Method() == "PUT";
  // PUT bodies may be as large as a stored file; DELETE bodies are limited to 2048 bytes.
  auto body = co_await gate_.ReadBody(w, r, put ? kPutBodyLimit : kDeleteBodyLimit);
  if (!body) co_return;
  auto checked = co_await checkBody(w, *body, put);
  if (!checked) co_return;
  // The account is checked again after the body has arrived, and the resulting scope is handed to
  // the store for the write.
  auto scope = co_await gate_.Recheck(w, r, account);
  if (!scope) co_return;
  co_await apply(w, std::move(*scope), std::move(account), std::move(*expected),
                 std::move(*checked));
}

std::optional<std::string> routes::expectedRevision(net::ResponseWriter& w, const net::Request& r) {
  // A quoted strong tag only: W/"..." and bare values are refused.
  const std::string_view tag = r.Header().Get("If-Match");
  // A tag of two characters or fewer, such as "", is refused, and so is any tag not wrapped in
  // double quotes. For example W/"abc" starts with W and gets 428.
  if (tag.size() <= 2 || tag.front() != '"' || tag.back() != '"') {
    net::Error(w, "fetch a revision before writing", 428);
    return std::nullopt;
  }
  std::string expected(tag.substr(1, tag.size() - 2));
  // "0" is the revision a client sends when it expects no record yet; store::write compares
  // against "0" for an account with no row.
  if (expected != "0" && !revisionPattern.Match(expected)) {
    net::Error(w, "invalid sync revision", 400);
    return std::nullopt;
  }
  // The media type is checked here, before any body is read.
  if (!net::JSONMediaType(r.Header().Get("Content-Type"))) {
    net::Error(w, "JSON body required", 400);
    return std::nullopt;
  }
  return expected;
}

Task<std::optional<routes::checkedChange>> routes::checkBody(net::ResponseWriter& w,
                                                             const std::string& body, bool put) {
  struct outcome {
    bool decoded = false;
    checkedChange change;
  };
  // Decoding and checking up to 2 MiB is worker-pool work.
  auto job = [&body, put] {
    outcome o;
    auto decoded = decodeChange(body, o.change.request);
    // A document too deep for its gate fails as the gate would, once the request ID is known.
    o.decoded = decoded || (decoded.error().Is(errDeepDocument) &&
                            requestPattern.Match(o.change.request.requestID));
    // Only a decoded PUT that carries a document gets ParseDocument. When it fails,
    // change.document stays empty and is refused below.
    if (decoded && put && o.change.request.hasDocument) {
      if (auto d = ParseDocument(o.change.request.document)) o.change.document = std::move(*d);
    }
    return o;
  };
  outcome o = co_await workers_.Run(std::move(job));
  // The request ID must match even when decoding succeeded. A too-deep document is marked decoded,
  // but it never reaches ParseDocument, so a PUT then fails at the document check.
  if (!o.decoded || !requestPattern.Match(o.change.request.requestID)) {
    net::Error(w, "invalid sync request", 400);
    co_return std::nullopt;
  }
  if (put && !o.change.document) {
    net::Error(w, "invalid public sync document", 400);
    co_return std::nullopt;
  }
  // DELETE refuses any body that carries a document.
  if (!put && o.change.request.hasDocument) {
    net::Error(w, "delete body must contain only its request ID", 400);
    co_return std::nullopt;
  }
  co_return std::move(o.change);
}

Task<void> routes::apply(net::ResponseWriter& w, core::Scope scope, std::string account,
                         std::string expected, checkedChange c) {
  std::string request = std::move(c.request.requestID);
  // ErrDisabled is only a starting value; both branches overwrite it.
  core::Result<Snapshot> result = ErrDisabled;
  // Only PUT bodies ever get a document, so its presence chooses between Save and Delete.
  if (c.document) {
    result = co_await store_.Save(std::move(scope), std::move(account), std::move(expected),
                                  std::move(request), std::move(*c.document));
  } else {
    result = co_await store_.Delete(std::move(scope), std::move(account), std::move(expected),
                                    std::move(request));
  }
  if (!result) {
    // A conflict answers 409 with the conflict's own message; every other store error becomes 503
    // with kUncertain's advice to refetch.
    if (result.error().Is(ErrConflict)) co_return net::Error(w, ErrConflict.Message(), 409);
    co_return net::Error(w, kUnavailable, 503);
  }
  co_await writeSnapshot(w, *result);
}

}  // namespace murlow::devicesync
