/*
 * Binds five HTTP routes to one store. List, post and delete first call account, which answers 503
 * when the store or the authorizer is missing; config and image serving ask for no account. A post
 * passes the write gate in order: a slot, the body read up to MaxBytes, a recheck of the same
 * account, and only then Store::Put under the scope the recheck returns.
 */
#include "uploads/routes.hpp"

#include <chrono>

#include "core/json_writer.hpp"
#include "net/respond.hpp"
#include "uploads/record.hpp"
#include "uploads/store.hpp"

namespace murlow::uploads {
namespace {

using namespace std::chrono_literals;

// Two uploads run at once; one more gets 429 with a 30-second Retry-After. An oversized body and
// an interrupted one share one 413.
net::WriteGateConfig gateConfig() {
  const net::Refusal body{413, "image body exceeds limit or upload interrupted"};
  return {
      .Slots = 2,
      .Busy = {429, "upload service busy; retry later"},
      .RetryAfter = "30",
      .BodyWindow = 30s,
      .BodyTooLarge = body,
      .BodyIncomplete = body,
      .AccountChanged = {401, "account changed"},
  };
}

}  // namespace

// Members initialise in declaration order (store_, authorize_, gate_), so authorize_ copies the
// function before gate_ moves it; reordering the fields would leave authorize_ holding a
// moved-from value.
routes::routes(Store& store, net::Authorize authorize)
    : store_(store), authorize_(authorize), gate_(gateConfig(), std::move(authorize)) {}

void routes::Register(net::Router& mux) {
  mux.Handle("GET /api/uploads/config", net::Bind(this, &routes::handleConfig));
  mux.Handle("GET /api/uploads", net::Bind(this, &routes::handleList));
  mux.Handle("POST /api/uploads/{id}", net::Bind(this, &routes::handlePost));
  mux.Handle("DELETE /api/uploads/{id}", net::Bind(this, &routes::handleDelete));
  mux.Handle("GET /uploads/{id}", net::Bind(this, &routes::handleImage));
}

Task<std::optional<std::string>> routes::account(net::ResponseWriter& w, net::Request& r,
                                                 bool write) {
  if (!store_.Enabled() || !authorize_) {
    net::Error(w, "uploads are not configured", 503);
    co_return std::nullopt;
  }
  co_return co_await authorize_(w, r, write);
}

Task<void> routes::handleConfig(net::ResponseWriter& w, net::Request&) {
  const Config& limits = store_.Limits();
  core::JsonWriter json;
  json.BeginObject()
      .Field("enabled", store_.Enabled() && authorize_ != nullptr)
      .Field("maxBytes", limits.MaxBytes)
      .Field("maxPixels", limits.MaxPixels)
      .Field("retentionSeconds",
             std::chrono::duration_cast<std::chrono::seconds>(limits.Retention).count())
      .EndObject();
  net::WriteJSON(w, 200, json);
  co_return;
}

Task<void> routes::handleList(net::ResponseWriter& w, net::Request& r) {
  auto owner = co_await account(w, r, false);
  if (!owner) co_return;
  core::JsonWriter json;
  json.BeginObject().Field("account", *owner).Key("items").BeginArray();
  for (const Item& item : store_.List(*owner)) writeItem(json, item);
  json.EndArray().EndObject();
  net::WriteJSON(w, 200, json);
}

Task<void> routes::handlePost(net::ResponseWriter& w, net::Request& r) {
  auto owner = co_await account(w, r, true);
  if (!owner) co_return;
  // Kept in a local so the slot lasts until the handler returns, across the body read and the
  // re-encoding.
  const auto slot = gate_.Enter(w);
  if (!slot) co_return;
  auto body = co_await gate_.ReadBody(w, r, static_cast<std::size_t>(store_.Limits().MaxBytes));
  if (!body) co_return;
  auto scope = co_await gate_.Recheck(w, r, *owner);
  if (!scope) co_return;
  auto item = co_await store_.Put(*scope, *owner, std::string(r.PathValue("id")),
                                  std::string(r.Header().Get("Content-Type")), std::move(*body));
  // Every failure of Put, from a bad type to a full quota or a disk error, gives this one 400.
  if (!item) {
    co_return net::Error(
        w, "image upload rejected; check image limits, quota or storage availability", 400);
  }
  core::JsonWriter json;
  json.BeginObject().Field("account", *owner).Key("item");
  writeItem(json, *item);
  json.EndObject();
  net::WriteJSON(w, 201, json);
}

Task<void> routes::handleDelete(net::ResponseWriter& w, net::Request& r) {
  auto owner = co_await account(w, r, true);
  if (!owner) co_return;
  auto deleted = co_await store_.Delete(r.Scope(), *owner, std::string(r.PathValue("id")));
  // Any failure answers 404: a missing id, another account's id or a disk error.
  if (!deleted) co_return net::Error(w, "404 page not found", 404);
  w.WriteHeader(204);
}

Task<void> routes::handleImage(net::ResponseWriter& w, net::Request& r) {
  co_await store_.Serve(w, r, std::string(r.PathValue("id")));
}

}  // namespace murlow::uploads
