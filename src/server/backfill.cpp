// Recent history of one channel, replayed when an attempt becomes ready.
//
// History is best effort: an unreachable service, a bad status, an answer too large or not
// the expected JSON, and lines that do not parse all mean no replay and no error. Only a
// failed write to the browser (or an address that cannot form a request) ends the attempt.
#include <boost/url/parse.hpp>

#include "core/json_reader.hpp"
#include "irc/message.hpp"
#include "server/server.hpp"

namespace murlow::server {

namespace {

constexpr std::size_t kHistoryBodyLimit = 2 << 20;
// An object holding a list of texts; the service's other members are flat.
constexpr std::size_t kHistoryDepth = 2;

}  // namespace

Task<core::Result<void>> Server::backfill(const core::Scope& scope, std::string channel, int limit,
                                          const EventWriter& send) {
  std::string url = cfg_.RecentURL + channel + "?limit=" + std::to_string(limit);
  if (auto parsed = boost::urls::parse_uri(url); !parsed) {
    co_return core::Error::Wrap("create backlog request",
                                core::Error::New(parsed.error().message()));
  }
  const net::ClientRequest request{.url = std::move(url), .body_limit = kHistoryBodyLimit};
  auto response = co_await client_.Do(scope, request);
  if (!response || response->status != 200) co_return core::Ok();

  auto body =
      core::ParseJson(response->body, {.max_bytes = kHistoryBodyLimit, .max_depth = kHistoryDepth});
  if (!body) co_return core::Ok();
  std::vector<std::string> lines;
  core::ObjectReader reader(*body, core::UnknownMembers::kIgnore);
  reader.Optional("messages", lines);
  if (!reader.Finish()) co_return core::Ok();

  const std::size_t first =
      lines.size() > static_cast<std::size_t>(limit) ? lines.size() - limit : 0;
  std::vector<std::string> replay;
  replay.reserve(lines.size() - first);
  for (std::size_t i = first; i < lines.size(); ++i) {
    auto parsed = irc::Parse(lines[i]);
    if (!parsed || parsed->Channel() != channel || !displayCommand(parsed->Command())) continue;
    const event line{.Type = "message", .Message = &*parsed, .Replay = true};
    replay.push_back(EncodeEvent(line));
  }
  if (replay.empty()) co_return core::Ok();
  co_return co_await send(std::move(replay));
}

}  // namespace murlow::server
