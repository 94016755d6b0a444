// The public lookups of channel catalogs, profiles and VOD checks. They share one pool of 16
// work slots, taken without waiting, and each runs for at most 20 seconds.
#include <algorithm>

#include "core/json_writer.hpp"
#include "metadata/service.hpp"
#include "net/compression.hpp"
#include "net/respond.hpp"
#include "server/server.hpp"

namespace murlow::server {
namespace {

using namespace std::chrono_literals;

// The clock starts when lookupWork is built, which is after the handler holds its slot.
constexpr auto kLookupLimit = 20s;

// Lowercases ASCII only, so "SomeChannel" is validated and looked up as "somechannel". Other bytes
// pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

// Ends `lookup_scope` once `request_scope` ends.
Task<void> endWith(core::Scope request_scope, core::Scope lookup_scope) {
  co_await request_scope.Wait();
  lookup_scope.Cancel();
}

// The working scope of one lookup: the server's, limited in time from the moment the lookup
// holds its slot, and also ended when the browser goes away. end() must be awaited.
class lookupWork {
 public:
  // scope_ is a child of the server scope with the 20-second limit. watch_ runs one task on the
  // request scope that cancels scope_ when the request ends. scope_ is declared before watch_, so
  // it already exists when the constructor spawns that task.
  lookupWork(const core::Scope& server_scope, const core::Scope& request_scope)
      : scope_(server_scope.WithTimeout(kLookupLimit)), watch_(request_scope) {
    watch_.Spawn(endWith(watch_.GetScope(), scope_));
  }
  const core::Scope& scope() const { return scope_; }
  // Each handler awaits this right after its metadata call, success or failure, before writing any
  // answer.
  Task<void> end() { co_await watch_.Close(); }

 private:
  core::Scope scope_;
  core::TaskGroup watch_;
};

}  // namespace

// The query and the login are checked before track and the slot, so a bad request never holds a
// slot.
Task<void> Server::channelMetadata(net::ResponseWriter& w, net::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  std::vector<providerservices::Provider> selection;
  if (r.Query().Has("refresh")) {
    const auto& values = r.Query().Values("refresh");
    // Several refresh parameters get the same 400 as a malformed list. "refresh=" parses to an
    // empty list and is also refused rather than treated as a plain load.
    auto parsed = values.size() == 1 ? providerservices::Parse(values.front())
                                     : core::Result<std::vector<providerservices::Provider>>(
                                           core::Error("several refresh values"));
    if (!parsed || parsed->empty()) {
      co_return net::Error(w, "invalid provider refresh selection", 400);
    }
    for (const auto& p : *parsed) {
      // A provider that is valid but not enabled in cfg_.ProviderServices gets 403, not 400.
      if (!providerservices::Allows(cfg_.ProviderServices, p)) {
        co_return net::Error(w, "optional provider service is not configured", 403);
      }
    }
    selection = std::move(*parsed);
  }
  std::string channel = lower(r.PathValue("channel"));
  if (!metadata::ValidLogin(channel)) co_return net::Error(w, "invalid channel", 400);
  auto work = track(w);
  if (!work) co_return;
  auto slot = metadataSlots_.TryTake();
  if (!slot) co_return net::Error(w, "metadata capacity reached", 503);
  if (cfg_.Metadata == nullptr) co_return net::Error(w, "metadata temporarily unavailable", 503);

  lookupWork lookup(wg_.GetScope(), r.Scope());
  // Starts as an error so the Result holds something before either branch assigns it.
  core::Result<metadata::Channel> got = metadata::ErrInvalidChannel;
  // Without a selection this is a plain Load; with one, Refresh is asked for exactly those
  // providers.
  if (selection.empty()) {
    got = co_await cfg_.Metadata->Load(lookup.scope(), std::move(channel));
  } else {
    got = co_await cfg_.Metadata->Refresh(lookup.scope(), std::move(channel), std::move(selection));
  }
  co_await lookup.end();
  // Every failure, a timeout or a gone browser included, gets the same 503.
  if (!got) co_return net::Error(w, "metadata temporarily unavailable", 503);
  net::SetJSONHeaders(w);
  // Public catalogs only: nothing secret sits beside the channel name the request chose.
  net::CompressOptions large = net::kLargeJSON;
  large.workers = &compressor_;
  co_await net::WriteCompressed(w, r, 200, metadata::ChannelAnswer(*got), large);
  co_await net::Finish(w, "metadata response closed");
}

Task<void> Server::userProfile(net::ResponseWriter& w, net::Request& r) {
  std::string login = lower(r.PathValue("login"));
  if (!metadata::ValidLogin(login)) co_return net::Error(w, "invalid channel", 400);
  auto work = track(w);
  if (!work) co_return;
  auto slot = metadataSlots_.TryTake();
  if (!slot) co_return net::Error(w, "metadata capacity reached", 503);
  if (cfg_.Metadata == nullptr) co_return net::Error(w, "metadata temporarily unavailable", 503);

  lookupWork lookup(wg_.GetScope(), r.Scope());
  auto got = co_await cfg_.Metadata->Profile(lookup.scope(), std::move(login));
  co_await lookup.end();
  if (!got) co_return net::Error(w, "metadata temporarily unavailable", 503);
  core::JsonWriter json;
  metadata::WriteProfile(json, *got);
  net::WriteJSON(w, 200, json);
  co_await net::Finish(w, "metadata response closed");
}

Task<void> Server::verifyVod(net::ResponseWriter& w, net::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  std::string channel = lower(r.PathValue("channel"));
  std::string id(r.PathValue("id"));
  if (!metadata::ValidLogin(channel) || !metadata::ValidVideoID(id)) {
    co_return net::Error(w, "invalid VOD channel or ID", 400);
  }
  auto work = track(w);
  if (!work) co_return;
  auto slot = metadataSlots_.TryTake();
  if (!slot) co_return net::Error(w, "metadata capacity reached", 503);
  if (cfg_.Metadata == nullptr) {
    co_return net::Error(w, "VOD verification temporarily unavailable", 503);
  }

  lookupWork lookup(wg_.GetScope(), r.Scope());
  auto got = co_await cfg_.Metadata->VerifyVod(lookup.scope(), std::move(channel), std::move(id));
  co_await lookup.end();
  if (!got) co_return net::Error(w, "VOD verification temporarily unavailable", 503);
  // A lookup that succeeds but finds no video gets 404, kept apart from a failed lookup's 503.
  if (!*got) co_return net::Error(w, "VOD missing or no longer public", 404);
  core::JsonWriter json;
  metadata::WriteVod(json, **got);
  net::WriteJSON(w, 200, json);
  co_await net::Finish(w, "metadata response closed");
}

}  // namespace murlow::server
