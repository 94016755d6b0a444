// The upload routes and image serving.
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "net/respond.hpp"
#include "net/static_files.hpp"
#include "uploads/record.hpp"
#include "uploads/store.hpp"

namespace murlow::uploads {
namespace {

using namespace std::chrono_literals;

constexpr auto kBodyDeadline = 30s;

}  // namespace

void Store::Register(net::Router& mux, Authorize authorize) {
  authorize_ = std::move(authorize);
  mux.Handle("GET /api/uploads/config",
             [this](net::ResponseWriter& w, net::Request& r) { return handleConfig(w, r); });
  mux.Handle("GET /api/uploads",
             [this](net::ResponseWriter& w, net::Request& r) { return handleList(w, r); });
  mux.Handle("POST /api/uploads/{id}",
             [this](net::ResponseWriter& w, net::Request& r) { return handlePost(w, r); });
  mux.Handle("DELETE /api/uploads/{id}",
             [this](net::ResponseWriter& w, net::Request& r) { return handleDelete(w, r); });
  mux.Handle("GET /uploads/{id}", [this](net::ResponseWriter& w, net::Request& r) {
    return Serve(w, r, std::string(r.PathValue("id")));
  });
}

Task<std::optional<std::string>> Store::account(net::ResponseWriter& w, net::Request& r,
                                                bool write) {
  if (!Enabled() || !authorize_) {
    net::Error(w, "uploads are not configured", 503);
    co_return std::nullopt;
  }
  co_return co_await authorize_(w, r, write);
}

Task<void> Store::handleConfig(net::ResponseWriter& w, net::Request&) {
  core::JsonWriter json;
  json.BeginObject()
      .Field("enabled", Enabled() && authorize_ != nullptr)
      .Field("maxBytes", cfg_.MaxBytes)
      .Field("maxPixels", cfg_.MaxPixels)
      .Field("retentionSeconds",
             std::chrono::duration_cast<std::chrono::seconds>(cfg_.Retention).count())
      .EndObject();
  net::WriteJSON(w, 200, json);
  co_return;
}

Task<void> Store::handleList(net::ResponseWriter& w, net::Request& r) {
  auto owner = co_await account(w, r, false);
  if (!owner) co_return;
  core::JsonWriter json;
  json.BeginObject().Field("account", *owner).Key("items").BeginArray();
  for (const Item& item : List(*owner)) writeItem(json, item);
  json.EndArray().EndObject();
  net::WriteJSON(w, 200, json);
}

Task<void> Store::handlePost(net::ResponseWriter& w, net::Request& r) {
  auto owner = co_await account(w, r, true);
  if (!owner) co_return;
  // At most two bodies of up to MaxBytes are held at once.
  auto slot = slots_.TryTake();
  if (!slot) {
    w.Header().Set("Retry-After", "30");
    net::Error(w, "upload service busy; retry later", 429);
    co_return;
  }
  // The deadline bounds this request's body only: the next request of the connection starts
  // without it.
  r.SetReadDeadline(net::Request::Clock::now() + kBodyDeadline);
  auto body = co_await r.ReadBody(static_cast<std::size_t>(cfg_.MaxBytes));
  if (!body) {
    net::Error(w, "image body exceeds limit or upload interrupted", 413);
    co_return;
  }
  // The session may have changed while the body arrived.
  auto again = co_await authorize_(w, r, true);
  if (!again) co_return;
  if (*again != *owner) {
    net::Error(w, "account changed", 401);
    co_return;
  }
  auto item = co_await Put(r.Scope(), *owner, std::string(r.PathValue("id")),
                           std::string(r.Header().Get("Content-Type")), std::move(*body));
  if (!item) {
    net::Error(w, "image upload rejected; check image limits, quota or storage availability", 400);
    co_return;
  }
  core::JsonWriter json;
  json.BeginObject().Field("account", *owner).Key("item");
  writeItem(json, *item);
  json.EndObject();
  net::WriteJSON(w, 201, json);
}

Task<void> Store::handleDelete(net::ResponseWriter& w, net::Request& r) {
  auto owner = co_await account(w, r, true);
  if (!owner) co_return;
  auto deleted = co_await Delete(r.Scope(), *owner, std::string(r.PathValue("id")));
  if (!deleted) {
    net::Error(w, "404 page not found", 404);
    co_return;
  }
  w.WriteHeader(204);
}

Task<void> Store::Serve(net::ResponseWriter& w, net::Request& r, std::string id) {
  auto guard = co_await mu_.Lock(r.Scope());
  if (!guard) co_return;  // the client has gone
  auto it = rows_.find(id);
  if (!Enabled() || it == rows_.end() || nowMillis() >= it->second.item.expires) {
    guard->Unlock();
    net::Error(w, "404 page not found", 404);
    co_return;
  }
  Item item = it->second.item;
  // Opened under the lock, so a removal cannot come between the lookup and the open.
  auto open = [root = root_.get(), &id] { return openAt(root, id, kHeaderBytes); };
  openedFile file = co_await workers_.Run(std::move(open));
  guard->Unlock();
  if (file.failure == openFailure::kOpen) {
    net::Error(w, "404 page not found", 404);
    co_return;
  }
  if (file.failure == openFailure::kSeek) {
    net::Error(w, "image unavailable", 503);
    co_return;
  }
  net::Headers& h = w.Header();
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Security-Policy", "default-src 'none'; sandbox");
  h.Set("Content-Disposition", item.type == "image/png" ? "inline; filename=\"image.png\""
                                                        : "inline; filename=\"image.jpg\"");
  net::Content content;
  content.fd = file.file.get();
  content.offset = kHeaderBytes;
  content.size = static_cast<std::uint64_t>(item.bytes);
  content.content_type = item.type;
  if (auto served = co_await net::ServeContent(w, r, content, &workers_); !served) {
    core::log::Debug("image response closed", {{"error", served.error()}});
  }
  if (auto closed = file.file.Close(); !closed) {
    core::log::Debug("image read closed", {{"error", closed.error()}});
  }
}

}  // namespace murlow::uploads
