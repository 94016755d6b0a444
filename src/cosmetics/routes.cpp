// The two public cosmetic routes.
#include "core/log.hpp"
#include "cosmetics/service.hpp"
#include "net/respond.hpp"

namespace murlow::cosmetics {
namespace {

using namespace std::chrono_literals;

// This bounds the whole lookup, including any catalog refresh, to 10 seconds within the request's
// own scope.
constexpr auto kLookupLimit = 10s;

// "a,b" is two IDs, "" none; empty pieces stay and fail the ID check.
std::vector<std::string> splitIDs(std::string_view list) {
  // For example, "1,,2" gives "1", "" and "2", and the empty piece then fails accountID in Load.
  std::vector<std::string> ids;
  // An empty or absent users parameter means no IDs, so Load answers with the providers and no
  // badges.
  if (list.empty()) return ids;
  for (;;) {
    const std::size_t comma = list.find(',');
    ids.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) return ids;
    list.remove_prefix(comma + 1);
  }
}

void writeNames(core::JsonWriter& json, std::string_view key,
                const std::vector<std::string>& names) {
  json.Key(key).BeginArray();
  for (const std::string& name : names) json.String(name);
  json.EndArray();
}

}  // namespace

void writeResult(core::JsonWriter& json, const Result& result) {
  json.BeginObject();
  writeNames(json, "providers", result.providers);
  json.Key("badges").BeginObject();
  // Because result.badges is a std::map, the user IDs come out in sorted order.
  for (const auto& [id, badges] : result.badges) {
    json.Key(id).BeginArray();
    // Each badge's JSON object was built when its catalog was read, so it is copied in as it is.
    for (const Badge* b : badges) json.Raw(b->json);
    json.EndArray();
  }
  json.EndObject();
  writeNames(json, "errors", result.errors);
  json.EndObject();
}

void Service::Register(net::Router& mux) {
  mux.Handle("GET /api/cosmetics/config", net::Bind(this, &Service::handleConfig));
  mux.Handle("GET /api/cosmetics", net::Bind(this, &Service::handleLookup));
}

Task<void> Service::handleConfig(net::ResponseWriter& w, net::Request&) {
  core::JsonWriter json;
  json.BeginObject();
  writeNames(json, "providers", providers_);
  json.EndObject();
  net::WriteJSON(w, 200, json);
  co_await net::Finish(w, "cosmetic configuration response closed");
}

Task<void> Service::handleLookup(net::ResponseWriter& w, net::Request& r) {
  // The raw query length is checked before any of it is split or parsed.
  if (r.RawQuery().size() > kMaxQueryBytes) co_return net::Error(w, "query exceeds limit", 400);
  std::vector<std::string> ids = splitIDs(r.Query().Get("users"));
  const core::Scope limited = r.Scope().WithTimeout(kLookupLimit);
  auto result = co_await Load(limited, std::move(ids));
  // Every failure of Load, including the ID checks, gets the same 503 with a fixed message; the
  // cause goes only to the debug log.
  if (!result) {
    core::log::Debug("cosmetic lookup failed", {{"error", result.error()}});
    co_return net::Error(w, "cosmetic badges unavailable", 503);
  }
  core::JsonWriter json;
  writeResult(json, *result);
  w.Header().Set("X-Content-Type-Options", "nosniff");
  net::WriteJSON(w, 200, json);
  co_await net::Finish(w, "cosmetic badges response closed");
}

}  // namespace murlow::cosmetics
