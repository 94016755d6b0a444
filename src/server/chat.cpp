// The public chat socket and its admission probe.
//
// A socket holds a slot of the server's pool, a lease of one join per channel from the public
// budget and a tracked-work token for its whole life, across every upstream attempt; the
// refusals for all three come before the upgrade, in plain text. After the upgrade, upstream
// trouble is never an error for the browser: it sees "reconnecting", a pause that doubles up
// to 30 seconds and is never reset, and a new attempt.
#include <algorithm>
#include <memory>

#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "net/respond.hpp"
#include "net/websocket.hpp"
#include "server/server.hpp"

namespace murlow::server {

namespace {

using namespace std::chrono_literals;

constexpr auto kEventWriteLimit = 5s;
constexpr chatlimits::Duration kFirstPause = 1s;
constexpr chatlimits::Duration kLongestPause = 30s;
constexpr int kRetryAfterSeconds = 5;
constexpr std::string_view kPublicKey = "public";

// The browser only listens: this drops what it sends (closing with 1008 on a data message)
// and ends the socket's scope once it has gone.
Task<void> discardBrowser(std::shared_ptr<net::WebSocket> ws, core::Scope scope) {
  co_await ws->ReadDiscard();
  scope.Cancel();
}

void refuseForCapacity(net::ResponseWriter& w, std::string_view message, int status) {
  w.Header().Set("Retry-After", std::to_string(kRetryAfterSeconds));
  net::Error(w, message, status);
}

}  // namespace

Task<void> Server::chat(net::ResponseWriter& w, net::Request& r) {
  auto channels = workspaceChannels(r.Query().Get("channels"), cfg_.WorkspaceChannels);
  if (!channels) co_return net::Error(w, channels.error().Text(), 400);
  auto options = parseReadOptions(r.Query());
  if (!options) co_return net::Error(w, options.error().Text(), 400);
  std::optional<core::TaskGroup::Token> tracked = track(w);
  if (!tracked) co_return;
  std::optional<core::TokenPool::Token> slot = slots_.TryTake();
  if (!slot) {
    co_return refuseForCapacity(w, "chat capacity reached; close another view and retry", 503);
  }
  auto lease = budget_.Acquire(kPublicKey, static_cast<int>(channels->size()));
  if (!lease) co_return refuseForCapacity(w, lease.error().Text(), 429);

  // The server's scope, not the request's: Close of the server ends every socket.
  core::Scope socket = wg_.GetScope().Child();
  net::AcceptOptions accept{.socket = {.write_timeout = kEventWriteLimit}, .scope = socket};
  auto accepted = co_await net::Accept(w, r, std::move(accept));
  if (!accepted) {
    socket.Cancel();
    co_return;
  }
  auto ws = std::make_shared<net::WebSocket>(std::move(*accepted));
  wg_.Spawn(discardBrowser(ws, socket));
  const EventWriter send(ws);

  chatlimits::Duration pause = kFirstPause;
  for (;;) {
    if (socket.Done()) break;
    const event connecting = statusEvent("connecting");
    if (!co_await send(connecting)) break;
    const core::Result<void> ended = co_await relay(socket, *channels, *options, send);
    if (socket.Done()) break;
    if (!ended) core::log::Debug("upstream disconnected", {{"error", ended.error()}});
    const event reconnecting =
        statusEvent("reconnecting", "Twitch connection interrupted; retrying");
    if (!co_await send(reconnecting)) break;
    if (!co_await timing_.sleep(socket, pause)) break;
    pause = std::min(pause * 2, kLongestPause);
  }

  ws->CloseNow();
  socket.Cancel();
  lease->Release();
  slot.reset();
  tracked.reset();
}

Task<void> Server::admission(net::ResponseWriter& w, net::Request& r) {
  int status = 200;
  bool allowed = false;
  std::string detail;
  int retryAfter = 0;
  auto channels = workspaceChannels(r.Query().Get("channels"), cfg_.WorkspaceChannels);
  if (!channels) {
    status = 400;
    detail = channels.error().Text();
  } else if (closing_) {
    status = 503;
    detail = "Service shutting down";
    retryAfter = kRetryAfterSeconds;
  } else if (slots_.Available() == 0 || !budget_.Available(static_cast<int>(channels->size()))) {
    status = 429;
    detail = "Chat capacity reached; close another view and retry";
    retryAfter = kRetryAfterSeconds;
  } else {
    allowed = true;
    detail = "Capacity available";
  }
  if (retryAfter != 0) w.Header().Set("Retry-After", std::to_string(retryAfter));
  core::JsonWriter json;
  json.BeginObject()
      .Field("allowed", allowed)
      .Field("detail", detail)
      .Field("retryAfter", retryAfter)
      .EndObject();
  net::WriteJSON(w, status, json);
  co_await net::Finish(w, "admission response closed");
}

}  // namespace murlow::server
