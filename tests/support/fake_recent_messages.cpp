/*
 * Serves the recent-message API from one ScriptServer whose single handler under the prefix looks
 * up the rest of the path in a map of scripted replies. The map sits behind a shared_ptr that the
 * handler also holds, so SetHistory and SetReply can change answers after the server is running.
 * Requests rebuilds channel and limit from the server's own log.
 */
#include "support/fake_recent_messages.hpp"

#include "core/json_writer.hpp"
#include "net/http.hpp"

namespace murlow::testing {

namespace {

constexpr std::string_view kPrefix = "/api/v2/recent-messages/";

}  // namespace

FakeRecentMessages::FakeRecentMessages(Executor ex)
    : replies_(std::make_shared<std::map<std::string, Reply>>()), server_(std::move(ex)) {
  server_.Handle(std::string(kPrefix), [replies = replies_](const ScriptRequest& r) {
    // The key is the path after the prefix, so "/api/v2/recent-messages/foo" looks up "foo"; the
    // query is parsed separately in Requests and is not part of the key.
    auto it = replies->find(r.path.substr(kPrefix.size()));
    return it != replies->end() ? it->second : Reply::Json(200, Body({}));
  });
}

std::string FakeRecentMessages::Url() const {
  return server_.Url(kPrefix);
}

void FakeRecentMessages::SetHistory(const std::string& channel,
                                    const std::vector<std::string>& lines) {
  SetReply(channel, Reply::Json(200, Body(lines)));
}

void FakeRecentMessages::SetReply(const std::string& channel, Reply reply) {
  (*replies_)[channel] = std::move(reply);
}

std::vector<FakeRecentMessages::Asked> FakeRecentMessages::Requests() const {
  std::vector<Asked> out;
  for (const auto& r : server_.Requests()) {
    auto query = net::QueryValues::Parse(r.query);
    out.push_back(
        {r.path.substr(std::min(r.path.size(), kPrefix.size())), std::string(query.Get("limit"))});
  }
  return out;
}

std::string FakeRecentMessages::Body(const std::vector<std::string>& lines) {
  core::JsonWriter json;
  json.BeginObject().Key("messages").BeginArray();
  for (const auto& line : lines) json.String(line);
  json.EndArray().Field("error", nullptr).Field("error_code", nullptr).EndObject();
  return json.TakeBody();
}

}  // namespace murlow::testing
