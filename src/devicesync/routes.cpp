// The sync routes: browsers read their account's snapshot and replace or delete its document
// with optimistic concurrency (ETag and If-Match) and a request ID on every change.
#include <algorithm>
#include <chrono>
#include <string>

#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/token_pool.hpp"
#include "devicesync/record.hpp"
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

// The body of PUT and DELETE. `document` points into the body it was decoded from.
struct changeRequest {
  std::string requestID;
  bool hasDocument = false;
  std::string_view document;
};

// Decodes a change request strictly without building the document: only its position is
// kept, for the document's own gate.
class changeVisitor final : public core::JsonVisitor {
 public:
  explicit changeVisitor(changeRequest& out) : out_(out) {}

  core::Result<void> OnObjectBegin() override { return value(kind::kContainer, true); }
  core::Result<void> OnArrayBegin() override { return value(kind::kContainer, false); }
  core::Result<void> OnObjectEnd(std::size_t) override { return end(); }
  core::Result<void> OnArrayEnd(std::size_t) override { return end(); }
  core::Result<void> OnKey(std::string_view key) override {
    if (depth_ != 1) return core::Ok();
    if (key != "requestID" && key != "document") {
      return memberError(key, core::ErrJsonUnknownMember);
    }
    key_ = key;
    return core::Ok();
  }
  core::Result<void> OnString(std::string_view s) override {
    if (depth_ == 1 && key_ == "requestID") out_.requestID = s;
    return value(kind::kString, false);
  }
  core::Result<void> OnNumber(std::string_view) override { return value(kind::kOther, false); }
  core::Result<void> OnBool(bool) override { return value(kind::kOther, false); }
  core::Result<void> OnNull() override { return value(kind::kNull, false); }

  bool complete() const { return complete_; }
  // Which member of the object holds the (last) document.
  std::size_t documentMember() const { return document_member_; }

 private:
  enum class kind { kContainer, kString, kNull, kOther };

  core::Result<void> value(kind k, bool object) {
    if (depth_ == 0 && !(k == kind::kNull || (k == kind::kContainer && object))) {
      return core::ErrJsonType;
    }
    if (depth_ == 1) {
      if (key_ == "document") {
        out_.hasDocument = true;
        document_member_ = member_;
      } else if (k != kind::kString && k != kind::kNull) {
        return memberError(key_, core::ErrJsonType);
      }
      ++member_;
    }
    if (k == kind::kContainer) {
      ++depth_;
    } else if (depth_ == 0) {
      complete_ = true;
    }
    return core::Ok();
  }
  core::Result<void> end() {
    if (--depth_ == 0) complete_ = true;
    return core::Ok();
  }

  changeRequest& out_;
  std::size_t depth_ = 0;
  std::string key_;
  std::size_t member_ = 0;
  std::size_t document_member_ = 0;
  bool complete_ = false;
};

// Scanning helpers over text already known to be valid JSON.
std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

std::size_t skipString(std::string_view s, std::size_t i) {
  for (++i; s[i] != '"'; ++i) {
    if (s[i] == '\\') ++i;
  }
  return i + 1;
}

std::size_t skipValue(std::string_view s, std::size_t i) {
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    std::size_t depth = 0;
    do {
      if (s[i] == '"') {
        i = skipString(s, i);
        continue;
      }
      if (s[i] == '{' || s[i] == '[') ++depth;
      if (s[i] == '}' || s[i] == ']') --depth;
      ++i;
    } while (depth > 0);
    return i;
  }
  while (i < s.size() && std::string_view(",}] \t\n\r").find(s[i]) == std::string_view::npos) {
    ++i;
  }
  return i;
}

// The bytes of the value of member `index` of the object `json`.
std::string_view memberValue(std::string_view json, std::size_t index) {
  std::size_t i = skipSpace(json, 0) + 1;  // "{"
  for (std::size_t m = 0;; ++m) {
    i = skipSpace(json, skipString(json, skipSpace(json, i)));
    i = skipSpace(json, i + 1);  // ":"
    const std::size_t start = i;
    i = skipValue(json, i);
    if (m == index) return json.substr(start, i - start);
    i = skipSpace(json, i) + 1;  // ","
  }
}

core::Result<void> decode(std::string_view data, changeRequest& target) {
  target = changeRequest{};
  changeVisitor v(target);
  // No depth limit of its own: the document's gate answers for the document.
  const core::JsonLimits limits{.max_bytes = data.size(), .max_depth = data.size() + 1};
  if (auto r = core::VisitJson(data, limits, v); !r) {
    if (v.complete() && r.error().Is(core::ErrJsonSyntax)) return ErrOneValue;
    return r.error();
  }
  if (target.hasDocument) target.document = memberValue(data, v.documentMember());
  return core::Ok();
}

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
    c.decoded = static_cast<bool>(decode(body, c.request));
    if (c.decoded && put && c.request.hasDocument) c.document = ParseDocument(c.request.document);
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
