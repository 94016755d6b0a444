/*
 * Serves Helix endpoints on a FakeTwitchApi from in-memory test state: channels, games, clips,
 * polls, predictions, bans, moderated and followed lists, and emotes. Every handler is registered
 * through handle(), which passes GETs straight to the answer and lets a test replace the reply to
 * a write once (writeAnswer) or skip applying writes (applyWrites, a bare 204). The generated
 * lists page with "after-<n>" cursors that offsetOf turns back into offsets. One counter, minted_,
 * numbers markers, clips, polls and predictions, so their IDs share a sequence.
 */
#include "support/fake_helix_broadcast.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "core/json_writer.hpp"
#include "net/http.hpp"

namespace murlow::testing {

namespace {

// The one timestamp written into every time field.
constexpr std::string_view kAt = "2026-01-01T00:00:00.5Z";

// The Helix envelope: an empty cursor gives an empty pagination object, and "total" is written
// only when `total` is zero or more.
Reply data(boost::json::array entries, std::string cursor = "", int total = -1) {
  boost::json::object o;
  o["data"] = std::move(entries);
  o["pagination"] =
      cursor.empty() ? boost::json::object{} : boost::json::object{{"cursor", std::move(cursor)}};
  if (total >= 0) o["total"] = total;
  return Reply::Json(200, core::JsonText(o));
}

Reply bad(int status) {
  // The doubled braces escape fmt, so the body is {"status":<status>}.
  return Reply::Json(status, fmt::format(R"({{"status":{}}})", status));
}

// A body that fails to parse or is not an object becomes an empty object, so handlers then read
// empty strings or nulls.
boost::json::object bodyOf(const ScriptRequest& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  return !ec && v.is_object() ? v.as_object() : boost::json::object{};
}

// A missing or non-string member reads as "".
std::string text(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The offset a generated page's cursor names.
int offsetOf(std::string_view after) {
  // "after-250" gives 250; any other cursor, or none, gives 0. std::stoi throws if the text after
  // the prefix is not a number.
  return after.starts_with("after-") ? std::stoi(std::string(after.substr(6))) : 0;
}

// A cursor is written only while entries remain: start 100 with 100 entries of 250 ends at 200 and
// gives "after-200"; start 200 with 50 entries ends at 250 and gives none.
std::string pageText(boost::json::array entries, int start, int total) {
  const int end = start + static_cast<int>(entries.size());
  boost::json::object o;
  o["data"] = std::move(entries);
  o["pagination"] = end < total ? boost::json::object{{"cursor", fmt::format("after-{}", end)}}
                                : boost::json::object{};
  o["total"] = total;
  return core::JsonText(o);
}

}  // namespace

void FakeHelixBroadcast::handle(std::string path,
                                std::function<Reply(const ScriptRequest&)> answer) {
  // Non-GET methods: a pending writeAnswer is taken and cleared by the first write, whatever its
  // path. With applyWrites set the answer still runs and changes state even when the scripted
  // reply is returned instead; with it clear, state is left untouched.
  twitch_.HandleHelix(std::move(path), [this, answer](const ScriptRequest& r) {
    if (r.method == "GET") return answer(r);
    std::optional<Reply> instead = std::exchange(writeAnswer, std::nullopt);
    Reply made = applyWrites ? answer(r) : Reply{.status = 204};
    return instead ? *instead : made;
  });
}

FakeHelixBroadcast::FakeHelixBroadcast(FakeTwitchApi& twitch) : twitch_(twitch) {
  handle("/streams", [this](const ScriptRequest& r) {
    auto it = channels_.find(std::string(net::QueryValues::Parse(r.query).Get("user_id")));
    boost::json::array out;
    // Only a known channel that is live yields an entry.
    if (it != channels_.end() && it->second.live) {
      out.push_back({{"id", it->second.streamID},
                     {"user_id", it->second.id},
                     {"user_login", it->second.login},
                     {"type", "live"},
                     {"title", it->second.title},
                     {"tags", boost::json::array{"English"}},
                     {"started_at", kAt}});
    }
    return data(std::move(out));
  });
  handle("/channels", [this](const ScriptRequest& r) { return channelsAnswer(r); });
  // Case-insensitive substring match on game names; an empty query matches every game.
  handle("/search/categories", [this](const ScriptRequest& r) {
    auto q = net::QueryValues::Parse(r.query);
    std::string want(q.Get("query"));
    boost::json::array out;
    for (const auto& [id, name] : games_) {
      std::string lower;
      for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string needle;
      for (char c : want) needle += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.find(needle) != std::string::npos) {
        out.push_back({{"id", id}, {"name", name}, {"box_art_url", "https://x/a.jpg"}});
      }
    }
    return data(std::move(out));
  });
  handle("/games", [this](const ScriptRequest& r) {
    // Looks up a single id; an unknown id gives empty data.
    auto it = games_.find(std::string(net::QueryValues::Parse(r.query).Get("id")));
    boost::json::array out;
    if (it != games_.end()) out.push_back({{"id", it->first}, {"name", it->second}});
    return data(std::move(out));
  });
  handle("/streams/markers", [this](const ScriptRequest& r) {
    auto body = bodyOf(r);
    // The ID draws on the shared counter; the description is echoed and the position is fixed.
    return data({boost::json::object{{"id", fmt::format("marker-{}", ++minted_)},
                                     {"created_at", kAt},
                                     {"description", text(body, "description")},
                                     {"position_seconds", 244}}});
  });
  handle("/channels/commercial", [this](const ScriptRequest& r) {
    auto body = bodyOf(r);
    return data({boost::json::object{
        {"length", body["length"]}, {"message", ""}, {"retry_after", commercialRetryAfter}}});
  });
  handle("/clips", [this](const ScriptRequest& r) {
    auto q = net::QueryValues::Parse(r.query);
    // A POST mints "Clip-<n>", records the query's broadcaster_id as owner and answers 202.
    if (r.method == "POST") {
      std::string id = fmt::format("Clip-{}", ++minted_);
      boost::json::object o;
      o["data"] =
          boost::json::array{{{"id", id}, {"edit_url", "https://clips.twitch.tv/" + id + "/edit"}}};
      auto owner = std::string(q.Get("broadcaster_id"));
      clips_[id] = owner;
      return Reply::Json(202, core::JsonText(o));
    }
    // The hook runs on every poll, before the lookup.
    if (onClipPoll) onClipPoll();
    auto it = clips_.find(std::string(q.Get("id")));
    // clipHiddenPolls is decremented only when the clip is known. With it at 2, the first two
    // polls get empty data and the third gets the clip.
    if (it == clips_.end() || clipHiddenPolls-- > 0) return data({});
    return data({boost::json::object{{"id", it->first},
                                     {"broadcaster_id", it->second},
                                     {"creator_id", clipCreator.empty() ? it->second : clipCreator},
                                     {"url", "https://clips.twitch.tv/" + it->first}}});
  });
  handle("/polls", [this](const ScriptRequest& r) { return pollsAnswer(r, false); });
  handle("/predictions", [this](const ScriptRequest& r) { return pollsAnswer(r, true); });
  handle("/moderation/channels", [this](const ScriptRequest& r) {
    auto q = net::QueryValues::Parse(r.query);
    const int start = offsetOf(q.Get("after"));
    // Pages of 100 over `moderated`: 250 IDs give pages starting at 0, 100 and 200, the last
    // holding 50 with no cursor.
    const int end = std::min<int>(start + 100, static_cast<int>(moderated.size()));
    std::vector<std::string> ids(moderated.begin() + start, moderated.begin() + end);
    return Reply::Json(200, ModeratedPage(ids, end < static_cast<int>(moderated.size())
                                                   ? fmt::format("after-{}", end)
                                                   : ""));
  });
  handle("/moderation/shield_mode", [this](const ScriptRequest&) {
    return data({boost::json::object{
        {"is_active", shieldActive}, {"moderator_id", ""}, {"last_activated_at", ""}}});
  });
  handle("/chat/settings", [this](const ScriptRequest& r) {
    boost::json::object o = chatSettings;
    // A copy of chatSettings, stamped with the requested broadcaster.
    o["broadcaster_id"] = net::QueryValues::Parse(r.query).Get("broadcaster_id");
    return data({std::move(o)});
  });
  handle("/moderation/banned", [this](const ScriptRequest& r) {
    auto q = net::QueryValues::Parse(r.query);
    const std::string user(q.Get("user_id"));
    boost::json::array out;
    // The ban's expires_at comes from the map; the login and reason are fixed.
    if (auto it = bans.find(user); it != bans.end()) {
      out.push_back({{"user_id", user},
                     {"user_login", "target"},
                     {"expires_at", it->second},
                     {"created_at", kAt},
                     {"reason", ""}});
    }
    return data(std::move(out));
  });
  auto paged = [this](bool live) {
    return [this, live](const ScriptRequest& r) {
      const int start = offsetOf(net::QueryValues::Parse(r.query).Get("after"));
      // With followed 230 and cursor "after-200", count is 30; past the end it clamps to 0.
      const int count = std::clamp(followed - start, 0, 100);
      return Reply::Json(
          200, live ? LivePage(start, count, followed) : FollowedPage(start, count, followed));
    };
  };
  handle("/channels/followed", paged(false));
  handle("/streams/followed", paged(true));
  // Chatters are served in the live-stream page shape.
  handle("/chat/chatters", paged(true));
  handle("/chat/emotes/user",
         [this](const ScriptRequest&) { return Reply::Json(200, EmotePage(emoteCount)); });
}

Reply FakeHelixBroadcast::channelsAnswer(const ScriptRequest& r) {
  auto it = channels_.find(std::string(net::QueryValues::Parse(r.query).Get("broadcaster_id")));
  // An unknown broadcaster gives empty data to a GET and 404 to any write.
  if (it == channels_.end()) return r.method == "GET" ? data({}) : bad(404);
  FakeChannel& c = it->second;
  if (r.method == "PATCH") {
    auto body = bodyOf(r);
    // Only fields present in the body change; a non-string value sets "".
    if (body.contains("title")) c.title = text(body, "title");
    if (body.contains("game_id")) c.gameID = text(body, "game_id");
    return Reply{.status = 204};
  }
  // A game ID with no known game gets an empty game_name.
  auto game = games_.find(c.gameID);
  return data({boost::json::object{{"broadcaster_id", c.id},
                                   {"broadcaster_login", c.login},
                                   {"title", c.title},
                                   {"game_id", c.gameID},
                                   {"game_name", game == games_.end() ? "" : game->second},
                                   {"tags", boost::json::array{}}}});
}

Reply FakeHelixBroadcast::pollsAnswer(const ScriptRequest& r, bool prediction) {
  std::vector<boost::json::object>& list = prediction ? predictions : polls;
  // A GET lists every stored item, ignoring the query.
  if (r.method == "GET") {
    boost::json::array out;
    for (const auto& item : list) out.push_back(item);
    return data(std::move(out));
  }
  auto body = bodyOf(r);
  const std::string owner = text(body, "broadcaster_id");
  if (r.method == "POST") {
    // The new item starts from the Poll or Prediction template, then its options are rebuilt below
    // from the body.
    boost::json::object item =
        prediction
            ? Prediction(fmt::format("pred-{}", ++minted_), owner, "ACTIVE", text(body, "title"))
            : Poll(fmt::format("poll-{}", ++minted_), owner, "ACTIVE", text(body, "title"));
    boost::json::array options;
    int n = 0;
    const std::string_view key = prediction ? "outcomes" : "choices";
    // body[key].as_array() throws when the body lacks an array there. Each option copies the
    // template's first one and is renumbered option-1, option-2, …; for predictions only the first
    // is BLUE.
    for (const auto& o : body[key].as_array()) {
      boost::json::object option = item[key].as_array()[0].as_object();
      option["id"] = fmt::format("option-{}", ++n);
      option["title"] = o.as_object().at("title");
      if (prediction) option["color"] = n == 1 ? "BLUE" : "PINK";
      options.push_back(std::move(option));
    }
    item[key] = std::move(options);
    if (prediction) {
      item["prediction_window"] = body["prediction_window"];
    } else {
      item["duration"] = body["duration"];
      item["channel_points_voting_enabled"] = body["channel_points_voting_enabled"];
      // A missing channel_points_per_vote is stored as 0.
      item["channel_points_per_vote"] =
          body.contains("channel_points_per_vote") ? body["channel_points_per_vote"] : 0;
    }
    list.push_back(item);
    return data({std::move(item)});
  }
  // Any other method updates the item whose id matches. LOCKED sets locked_at; every status but
  // LOCKED and ACTIVE sets ended_at; RESOLVED copies the winning outcome. No match gives 404.
  for (auto& item : list) {
    if (text(item, "id") != text(body, "id")) continue;
    const std::string status = text(body, "status");
    item["status"] = status;
    if (status == "LOCKED") item["locked_at"] = kAt;
    if (status != "LOCKED" && status != "ACTIVE") item["ended_at"] = kAt;
    if (status == "RESOLVED") item["winning_outcome_id"] = body["winning_outcome_id"];
    return data({item});
  }
  return bad(404);
}

// A template with two fixed choices and vote counts; ended_at is null only while ACTIVE.
boost::json::object FakeHelixBroadcast::Poll(std::string id, std::string broadcaster,
                                             std::string status, std::string title) {
  auto choice = [](std::string_view cid, std::string_view t) {
    return boost::json::object{
        {"id", cid}, {"title", t}, {"votes", 3}, {"channel_points_votes", 1}, {"bits_votes", 0}};
  };
  return {{"id", id},
          {"broadcaster_id", broadcaster},
          {"broadcaster_login", "streamer"},
          {"title", title},
          {"choices", boost::json::array{choice("c1", "Dust"), choice("c2", "Inferno")}},
          {"bits_voting_enabled", false},
          {"channel_points_voting_enabled", true},
          {"channel_points_per_vote", 100},
          {"status", status},
          {"duration", 300},
          {"started_at", kAt},
          {"ended_at", status == "ACTIVE" ? boost::json::value(nullptr) : boost::json::value(kAt)}};
}

boost::json::object FakeHelixBroadcast::Prediction(std::string id, std::string broadcaster,
                                                   std::string status, std::string title) {
  auto outcome = [](std::string_view oid, std::string_view t, std::string_view color) {
    return boost::json::object{
        {"id", oid},
        {"title", t},
        {"users", 2},
        {"channel_points", 500},
        {"top_predictors",
         boost::json::array{boost::json::object{{"user_id", "9"}, {"channel_points_won", 0}}}},
        {"color", color}};
  };
  // ACTIVE and LOCKED count as open and keep ended_at null; the winner is "o1" only when RESOLVED.
  const bool open = status == "ACTIVE" || status == "LOCKED";
  return {
      {"id", id},
      {"broadcaster_id", broadcaster},
      {"title", title},
      {"winning_outcome_id", status == "RESOLVED" ? boost::json::value("o1") : nullptr},
      {"outcomes", boost::json::array{outcome("o1", "Yes", "BLUE"), outcome("o2", "No", "PINK")}},
      {"prediction_window", 120},
      {"status", status},
      {"created_at", kAt},
      {"ended_at", open ? boost::json::value(nullptr) : boost::json::value(kAt)},
      {"locked_at", status == "LOCKED" ? boost::json::value(kAt) : nullptr}};
}

std::string FakeHelixBroadcast::FollowedPage(int start, int count, int total) {
  boost::json::array out;
  for (int i = start; i < start + count; ++i) {
    // Entry i is broadcaster "50000+i": i = 3 gives "50003", login "channel_3".
    out.push_back({{"broadcaster_id", std::to_string(50000 + i)},
                   {"broadcaster_login", fmt::format("channel_{}", i)},
                   {"broadcaster_name", fmt::format("Channel {}", i)},
                   {"followed_at", kAt}});
  }
  return pageText(std::move(out), start, total);
}

std::string FakeHelixBroadcast::LivePage(int start, int count, int total) {
  boost::json::array out;
  for (int i = start; i < start + count; ++i) {
    // Stream i has ID 70000+i and user 50000+i, with viewer_count 10·i, so i = 4 gives stream
    // "70004" with 40 viewers.
    out.push_back({{"id", std::to_string(70000 + i)},
                   {"user_id", std::to_string(50000 + i)},
                   {"user_login", fmt::format("channel_{}", i)},
                   {"user_name", fmt::format("Channel {}", i)},
                   {"game_id", "33214"},
                   {"game_name", "Fortnite"},
                   {"type", "live"},
                   {"title", fmt::format("Stream number {}", i)},
                   {"viewer_count", 10 * i},
                   {"started_at", kAt},
                   {"tags", boost::json::array{"English"}}});
  }
  return pageText(std::move(out), start, total);
}

std::string FakeHelixBroadcast::ModeratedPage(const std::vector<std::string>& ids,
                                              std::string cursor) {
  boost::json::array out;
  for (const std::string& id : ids) {
    // Login and name are the ID prefixed with "c" and "C".
    out.push_back(
        {{"broadcaster_id", id}, {"broadcaster_login", "c" + id}, {"broadcaster_name", "C" + id}});
  }
  boost::json::object o;
  o["data"] = std::move(out);
  o["pagination"] =
      cursor.empty() ? boost::json::object{} : boost::json::object{{"cursor", std::move(cursor)}};
  return core::JsonText(o);
}

std::string FakeHelixBroadcast::EmotePage(int count, std::string cursor) {
  boost::json::array out;
  for (int i = 0; i < count; ++i) {
    // Every third emote (i = 0, 3, 6, …) also offers the animated format.
    const bool animated = i % 3 == 0;
    // Hex, padded to eight digits: i = 10 gives "emotesv2_0000000a".
    out.push_back({{"id", fmt::format("emotesv2_{:08x}", i)},
                   {"name", fmt::format("emote{}", i)},
                   {"emote_type", "subscriptions"},
                   {"emote_set_id", "300"},
                   {"owner_id", "141981764"},
                   {"format", animated ? boost::json::array{"static", "animated"}
                                       : boost::json::array{"static"}},
                   {"scale", boost::json::array{"1.0", "2.0", "3.0"}},
                   {"theme_mode", boost::json::array{"light", "dark"}}});
  }
  boost::json::object o;
  o["data"] = std::move(out);
  o["template"] =
      "https://static-cdn.jtvnw.net/emoticons/v2/{{id}}/{{format}}/{{theme_mode}}/{{scale}}";
  o["pagination"] =
      cursor.empty() ? boost::json::object{} : boost::json::object{{"cursor", std::move(cursor)}};
  return core::JsonText(o);
}

}  // namespace murlow::testing
